// Recipes built from subscription reply texts, and their data packages: every value of a
// known type must come back bit for bit after encoding and decoding.
//
// Input: byte 0 is the recipe id; the rest is "names", a zero byte, "type names", a zero byte,
// and value bytes that fill the items' value areas in turn (repeated when short).

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "rtsi/dataRecipe.h"
#include "rtsi/rtsi.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// Package width of each known type name; everything else has none.
int widthOf(const std::string& type) {
    static const std::map<std::string, int, std::less<>> widths = {
        {"VECTOR6D", 48}, {"VECTOR3D", 24}, {"DOUBLE", 8}, {"UINT32", 4}, {"UINT64", 8},
        {"INT32", 4},     {"UINT8", 1},     {"BOOL", 1},   {"UINT16", 2}, {"VECTOR6INT32", 24}};
    const auto found = widths.find(type);
    return found == widths.end() ? 0 : found->second;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string_view takeUntilZero(std::string_view& rest) {
    const std::size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    size = std::min(size, kMaxInput);
    const std::uint8_t id = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string names(takeUntilZero(rest));
    const std::string types(takeUntilZero(rest));
    const std::string_view valueBytes = rest;

    // Never connected: recipe building needs no link. One object for all inputs, since a
    // build depends on nothing earlier builds did.
    static Rtsi rtsi;
    const auto built = rtsi.buildRecipe(id, names, types.c_str());
    const auto builtAgain = rtsi.buildRecipe(id, names, types.c_str());
    if (id >= Rtsi::kRecipeSlots) {
        check(!built && !builtAgain);
        return 0;
    }
    check(built && builtAgain);
    const auto& sent = built.value();
    const auto& received = builtAgain.value();
    check(sent && received && sent != received);
    check(sent->id() == id);
    sent->hasNotFound();
    sent->hasInUse();

    // Fill every listed item's value area from the input.
    std::size_t next = 0;
    int width = 0;
    for (const std::string& name : sent->itemList()) {
        check(sent->find(name));
        Rtsi::DataObject& item = (*sent)[name];
        for (std::uint8_t& byte : item.value) {
            byte = valueBytes.empty() ? 0 : static_cast<std::uint8_t>(valueBytes[next++ % valueBytes.size()]);
        }
        width += widthOf(item.type);
    }

    RtsiMsg::DataTxRx package{};
    const bool encoded = sent->convertToMessage(&package, sizeof package);
    // The package must be strictly smaller than its buffer.
    check(encoded == (width + 4 < Rtsi::kPackageBufferSize));
    if (!encoded) {
        return 0;
    }
    check(ntohs(package.size) == width + 4 && package.command == Rtsi::DataPackage && package.recipeId == id);

    // As the link delivers it: size in host order, in a zero-filled package buffer.
    package.size = ntohs(package.size);
    check(received->setValueFromMessage(package));
    for (const std::string& name : sent->itemList()) {
        const Rtsi::DataObject& original = (*sent)[name];
        const Rtsi::DataObject& decoded = (*received)[name];
        const int itemWidth = widthOf(original.type);
        if (original.type == "BOOL") {
            check(decoded.value[0] == (original.value[0] != 0 ? 1 : 0));
        } else if (itemWidth > 0) {
            check(std::memcmp(decoded.value, original.value, static_cast<std::size_t>(itemWidth)) == 0);
        }
    }

    // A package cut short anywhere must fail without reading past what it claims.
    if (width > 0) {
        RtsiMsg::DataTxRx shorter = package;
        shorter.size = static_cast<std::uint16_t>(4 + (valueBytes.empty() ? 0 : static_cast<std::uint8_t>(valueBytes[0])) % width);
        check(!received->setValueFromMessage(shorter));
    }
    return 0;
}
