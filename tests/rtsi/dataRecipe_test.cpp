// Recipes and the two conversions between a recipe and a data package.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <utility>

#include "rtsi/rtsiTestSupport.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Builds a recipe from name and type pairs. The list keeps the order of the pairs, which is the
// order of the items in a package; the map finds an item by name. A name given twice would stand
// twice in the list but share one map entry.
std::shared_ptr<Rtsi::DataRecipe> recipeOf(std::uint8_t id, const Items& items) {
    Rtsi::DataRecipe::ItemMap map;
    Rtsi::DataRecipe::ItemList list;
    for (const auto& [name, type] : items) {
        list.push_back(name);
        Rtsi::DataObject item;
        item.name = name;
        item.type = type;
        map[name] = item;
    }
    auto recipe = std::make_shared<Rtsi::DataRecipe>();
    recipe->build(id, std::move(map), std::move(list));
    return recipe;
}

// A package as receiveData leaves it: in a zero-filled record, size in host order.
std::unique_ptr<RtsiMsg::DataTxRx> received(const Bytes& wire) {
    // make_unique value-initialises the record, so bytes after the copied package are zero. The
    // wire bytes must not be longer than the record.
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    std::memcpy(package.get(), wire.data(), wire.size());
    package->size = ntohs(package->size);
    return package;
}

// Writes the lowest width bytes of the value, highest first: 0x1234 with width 2 gives 12, then
// 34. The width may be at most 8, as a larger one would shift by 64 bits or more.
Bytes bigEndian(std::uint64_t value, int width) {
    Bytes bytes;
    for (int i = width - 1; i >= 0; --i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

// Takes the length from the package's own size field, which conversion leaves in network order, so
// a wrong size shows up as a wrong byte count. A refused conversion gives no bytes; pass ok to
// tell the refusal itself.
Bytes encoded(const Rtsi::DataRecipe& recipe, int bufferSize, bool* ok = nullptr) {
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    const bool result = recipe.convertToMessage(package.get(), bufferSize);
    if (ok != nullptr) {
        *ok = result;
    }
    return result ? bytesOf(package.get(), ntohs(package->size)) : Bytes{};
}

// The size 0x34 is 52: four bytes of size, command 0x55 and recipe id, then six doubles of 8
// bytes.
const Bytes kSixDoublesPackage = concat({hex("00 34 55 01"), bigEndianDoubles({1, 2, 3, 4, 5, 6})});

TEST(DataRecipeConversion, SixDoublesEncodeToThe52BytePackageAndBack) {
    auto recipe = recipeOf(1, {{"external_force_torque", "VECTOR6D"}});
    for (int i = 0; i < 6; ++i) {
        (*recipe)["external_force_torque"].set<double>(i, i + 1.0);
    }
    EXPECT_EQ(encoded(*recipe, Rtsi::kPackageBufferSize), kSixDoublesPackage);
    // Checks the helper against literal IEEE 754 bytes, so that an error in byte order cannot hide
    // in both the expected package and the conversion.
    EXPECT_EQ(bigEndianDoubles({1, 2}), hex("3F F0 00 00 00 00 00 00  40 00 00 00 00 00 00 00"));

    auto copy = recipeOf(1, {{"external_force_torque", "VECTOR6D"}});
    EXPECT_TRUE(copy->setValueFromMessage(*received(kSixDoublesPackage)));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ((*copy)["external_force_torque"].get<double>(i), i + 1.0);
    }
}

TEST(DataRecipeConversion, EveryItemTypeHasItsWireFormAndComesBack) {
    const Items items = {{"v6", "VECTOR6D"}, {"v3", "VECTOR3D"}, {"d", "DOUBLE"},   {"u32", "UINT32"},
                         {"u64", "UINT64"},  {"i32", "INT32"},   {"u8", "UINT8"},   {"b", "BOOL"},
                         {"u16", "UINT16"},  {"v6i", "VECTOR6INT32"}};
    auto recipe = recipeOf(9, items);
    auto& r = *recipe;
    const double v6[6] = {1.5, -2.25, 3e10, -4e-3, 5, 6};
    const std::int32_t v6i[6] = {-1, 2, -3, 4, -5, 6};
    // The index counts elements of the type asked for, not bytes: six doubles fill 48 bytes of the
    // value area, six 32-bit integers 24.
    for (int i = 0; i < 6; ++i) {
        r["v6"].set<double>(i, v6[i]);
        r["v6i"].set<std::int32_t>(i, v6i[i]);
    }
    for (int i = 0; i < 3; ++i) {
        r["v3"].set<double>(i, 7.0 + i);
    }
    r["d"].set<double>(0, -0.5);
    r["u32"].set<std::uint32_t>(0, 0xDEADBEEF);
    r["u64"].set<std::uint64_t>(0, 0x0102030405060708ULL);
    r["i32"].set<std::int32_t>(0, -123456);
    r["u8"].set<std::uint8_t>(0, 0xAB);
    r["b"].set<std::uint8_t>(0, 1);
    r["u16"].set<std::uint16_t>(0, 0xBEEF);

    Bytes v6iWire;
    for (std::int32_t value : v6i) {
        v6iWire = concat({v6iWire, bigEndian(static_cast<std::uint32_t>(value), 4)});
    }
    // The values follow the order of the item list, not the order of the names. The size 0x80 is
    // 128: the 4 leading bytes plus 48 + 24 + 8 + 4 + 8 + 4 + 1 + 1 + 2 + 24 for the ten items.
    const Bytes expected = concat({hex("00 80 55 09"), bigEndianDoubles({1.5, -2.25, 3e10, -4e-3, 5, 6}),
                                   bigEndianDoubles({7, 8, 9}), bigEndianDoubles({-0.5}), hex("DE AD BE EF"),
                                   hex("01 02 03 04 05 06 07 08"), bigEndian(static_cast<std::uint32_t>(-123456), 4),
                                   hex("AB 01 BE EF"), v6iWire});
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(encoded(r, Rtsi::kPackageBufferSize), expected);

    // Decodes into a fresh recipe, so the values read below can only have come from the package.
    auto back = recipeOf(9, items);
    auto& b = *back;
    EXPECT_TRUE(b.setValueFromMessage(*received(expected)));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(b["v6"].get<double>(i), v6[i]);
        EXPECT_EQ(b["v6i"].get<std::int32_t>(i), v6i[i]);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b["v3"].get<double>(i), 7.0 + i);
    }
    EXPECT_EQ(b["d"].get<double>(0), -0.5);
    EXPECT_EQ(b["u32"].get<std::uint32_t>(0), 0xDEADBEEF);
    EXPECT_EQ(b["u64"].get<std::uint64_t>(0), 0x0102030405060708ULL);
    EXPECT_EQ(b["i32"].get<std::int32_t>(0), -123456);
    EXPECT_EQ(b["u8"].get<std::uint8_t>(0), 0xAB);
    EXPECT_EQ(b["b"].get<std::uint8_t>(0), 1);
    EXPECT_EQ(b["u16"].get<std::uint16_t>(0), 0xBEEF);
}

TEST(DataRecipeConversion, SmallIntegersArePackedWithoutPaddingAndBoolIsNormalised) {
    auto recipe = recipeOf(2, {{"a", "UINT8"}, {"b", "UINT16"}, {"c", "INT32"}});
    (*recipe)["a"].set<std::uint8_t>(0, 0x7F);
    (*recipe)["b"].set<std::uint16_t>(0, 0x1234);
    (*recipe)["c"].set<std::int32_t>(0, -2);
    // The size 0x0B is 11, that is 4 + 1 + 2 + 4. The 16-bit value starts right after the single
    // byte, at an odd offset, and -2 is sent as FF FF FF FE.
    EXPECT_EQ(encoded(*recipe, 100), hex("00 0B 55 02  7F 12 34 FF FF FF FE"));

    auto flag = recipeOf(3, {{"f", "BOOL"}});
    // The byte 07 is a true value other than 1, and must be stored as 1.
    EXPECT_TRUE(flag->setValueFromMessage(*received(hex("00 05 55 03 07"))));
    EXPECT_EQ((*flag)["f"].value[0], 1);
    EXPECT_TRUE(flag->setValueFromMessage(*received(hex("00 05 55 03 00"))));
    EXPECT_EQ((*flag)["f"].value[0], 0);
}

// Items of a type this client cannot write or read take no bytes. Sending such an item is
// logged; receiving, a type it does not know is logged once per recipe, and the controller's
// own markers for an item it does not give (NOT_FOUND, IN_USE) not at all: the subscriber says
// so once.
TEST(DataRecipeConversion, UnknownTypesAreSkippedBothWaysAndSaidOnce) {
    for (const char* marker : {"NOT_FOUND", "IN_USE", "FLOAT"}) {
        SCOPED_TRACE(marker);
        auto recipe = recipeOf(4, {{"x", "DOUBLE"}, {"gone", marker}, {"y", "DOUBLE"}});
        (*recipe)["x"].set<double>(0, 1.0);
        (*recipe)["y"].set<double>(0, 2.0);
        // The size 0x14 is 20, that is 4 + 2 * 8, so y follows x directly although an item stands
        // between them in the list.
        const Bytes wire = concat({hex("00 14 55 04"), bigEndianDoubles({1.0, 2.0})});
        const std::string log = errorLine(std::string("unknown data type: ") + marker);
        {
            StdoutCapture capture;
            EXPECT_EQ(encoded(*recipe, 100), wire);
            EXPECT_EQ(capture.finish(), log);
        }
        auto back = recipeOf(4, {{"x", "DOUBLE"}, {"gone", marker}, {"y", "DOUBLE"}});
        StdoutCapture capture;
        // Three packages go through the same recipe, so a message logged for each package would
        // appear three times and fail the comparison.
        for (int package = 0; package < 3; ++package) {
            EXPECT_TRUE(back->setValueFromMessage(*received(wire)));
        }
        const bool controllersMarker = std::string(marker) != "FLOAT";
        EXPECT_EQ(capture.finish(), controllersMarker ? "" : log);
        EXPECT_EQ((*back)["x"].get<double>(0), 1.0);
        EXPECT_EQ((*back)["y"].get<double>(0), 2.0);
        // The item is still in the list, but carries() tells that no value arrives for it.
        EXPECT_FALSE(back->carries("gone"));
        EXPECT_TRUE(back->carries("x"));
    }
}

TEST(DataRecipeConversion, PackageMustBeStrictlySmallerThanTheBuffer) {
    auto recipe = recipeOf(1, {{"external_force_torque", "VECTOR6D"}});
    bool ok = true;
    StdoutCapture capture;
    // The package takes 52 bytes, so a buffer of 52 is refused and 53 is the smallest that will
    // do.
    encoded(*recipe, 52, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(capture.finish(), errorLine("Message buff is too small to save"));
    EXPECT_EQ(encoded(*recipe, 53, &ok).size(), 52u);
    EXPECT_TRUE(ok);

    // No items: the header and recipe id alone; a buffer too small even for those is refused.
    auto empty = recipeOf(7, {});
    EXPECT_EQ(encoded(*empty, 5), hex("00 04 55 07"));
    StdoutCapture tiny;
    encoded(*empty, 3, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(tiny.finish(), errorLine("Message buff is too small to save"));
    // A null package is refused by the return value, even with a size that would be enough.
    EXPECT_FALSE(empty->convertToMessage(nullptr, 100));
}

TEST(DataRecipeConversion, PackageTooShortForTheRecipeStopsBeforeTheItemThatDoesNotFit) {
    struct Case {
        const char* name;
        Bytes wire;  // followed in its buffer by bytes that are not part of it
        // The values expected after the failed decoding; -7.0 is set beforehand and means that the
        // item was left untouched.
        double first, second;
    };
    // In the first case the size 0x10 is 16: the first double ends at 12 and is stored, while the
    // second would need 20. An item is thus taken whole or not at all, but those before it keep
    // their new values.
    const std::vector<Case> cases = {
        {"second double cut", concat({hex("00 10 55 01"), bigEndianDoubles({1.0}), hex("40 00 00 00")}), 1.0, -7.0},
        {"no payload at all", hex("00 04 55 01"), -7.0, -7.0},
        {"shorter than its header", hex("00 03 55"), -7.0, -7.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recipe = recipeOf(1, {{"a", "DOUBLE"}, {"b", "DOUBLE"}});
        (*recipe)["a"].set<double>(0, -7.0);
        (*recipe)["b"].set<double>(0, -7.0);
        auto package = received(c.wire);
        // With this filler, a decoder that read past the stated size would store something other
        // than -7.0. The start index is 13 for the 16-byte package and 0 for the 3-byte one, so it
        // does not go negative.
        std::memset(package->payload + c.wire.size() - 3, 0x55, 64);  // what lies beyond the package
        StdoutCapture capture;
        EXPECT_FALSE(recipe->setValueFromMessage(*package));
        EXPECT_EQ(capture.finish(), errorLine("Message buff is too small to save"));
        EXPECT_EQ((*recipe)["a"].get<double>(0), c.first);
        EXPECT_EQ((*recipe)["b"].get<double>(0), c.second);
    }
}

TEST(DataRecipeConversion, SizeFieldBeyondTheRecordIsNotFollowed) {
    // 427 six-double items need 20496 payload bytes; the record holds 20476. Only 426 fit.
    Items items;
    // 426 items take 426 * 48 = 20448 bytes, leaving 28 of the 20476, too few for the 48 of the
    // last one. The size field set below claims far more than the record, so the record's own
    // bound has to stop the decoding.
    for (int i = 0; i < 427; ++i) {
        items.emplace_back("i" + std::to_string(i), "VECTOR6D");
    }
    auto recipe = recipeOf(1, items);
    (*recipe)["i426"].set<double>(0, -1.0);
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    package->size = 65535;
    package->command = Rtsi::DataPackage;
    package->recipeId = 1;
    const double one = 1.0;
    std::uint8_t wireOne[8];
    std::memcpy(wireOne, &one, 8);
    // The double is copied in host order and then reversed, since values travel with the highest
    // byte first.
    Rtsi::flipBytes(wireOne, 8);
    // Fills the payload with whole doubles only: 2559 of them take 20472 bytes, and the last 4
    // bytes stay zero.
    for (int i = 0; i + 8 <= static_cast<int>(sizeof package->payload); i += 8) {
        std::memcpy(package->payload + i, wireOne, 8);
    }
    StdoutCapture capture;
    EXPECT_FALSE(recipe->setValueFromMessage(*package));
    EXPECT_EQ(capture.finish(), errorLine("Message buff is too small to save"));
    // The last double of the last item that fits has arrived, and the item after it keeps the
    // value set before.
    EXPECT_EQ((*recipe)["i425"].get<double>(5), 1.0);
    EXPECT_EQ((*recipe)["i426"].get<double>(0), -1.0);
}

TEST(DataRecipeItems, LookUpsAndMarkers) {
    auto recipe = recipeOf(5, {{"a", "DOUBLE"}, {"b", "NOT_FOUND"}});
    EXPECT_EQ(recipe->id(), 5);
    EXPECT_TRUE(recipe->hasNotFound());
    EXPECT_FALSE(recipe->hasInUse());
    EXPECT_TRUE(recipeOf(5, {{"a", "IN_USE"}})->hasInUse());

    // An unknown name gets an item of its own but never joins the package.
    auto single = recipeOf(1, {{"x", "DOUBLE"}});
    EXPECT_FALSE(single->find("extra"));
    // Looking up a missing name with the index operator inserts it, so find() gives a different
    // answer afterwards. Use find() first where the recipe must not grow.
    Rtsi::DataObject& extra = (*single)["extra"];
    EXPECT_TRUE(extra.name.empty());
    EXPECT_TRUE(extra.type.empty());
    EXPECT_TRUE(single->find("extra"));
    EXPECT_EQ(single->itemList(), (Rtsi::DataRecipe::ItemList{"x"}));
    // Still 4 + 8 bytes: encoding goes by the item list, which the insertion left alone.
    EXPECT_EQ(encoded(*single, 100).size(), 12u);

    // Copies carry the whole value area and both texts.
    Rtsi::DataObject original;
    original.name = "n";
    original.type = "VECTOR6D";
    original.set<double>(5, 6.5);
    Rtsi::DataObject copy(original);
    Rtsi::DataObject assigned;
    assigned = original;
    // Copy construction and assignment are checked alike. Element 5 is the last of the six
    // doubles, so a copy that stopped short of the full 48 bytes would be noticed.
    for (const Rtsi::DataObject* item : {&copy, &assigned}) {
        EXPECT_EQ(item->get<double>(5), 6.5);
        EXPECT_EQ(item->name, "n");
        EXPECT_EQ(item->type, "VECTOR6D");
    }
    EXPECT_EQ(copy.get<double>(6), 0.0);  // outside the value area
}

}  // namespace
