#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

#include "rtsi/rtsi.h"

namespace RtsiMsg {

// A data package as it lies in its buffer. The payload area makes the record exactly as large
// as the buffers packages are built and received in, so a record always knows where its buffer
// ends. `size` is big-endian in built packages and host order in received ones.
struct DataTxRx {
    std::uint16_t size;
    std::uint8_t command;
    std::uint8_t recipeId;
    std::uint8_t payload[Rtsi::kPackageBufferSize - 4];
};

static_assert(sizeof(DataTxRx) == Rtsi::kPackageBufferSize, "a data package record is one package buffer");
static_assert(offsetof(DataTxRx, payload) == 4, "the payload follows the four header bytes");

}  // namespace RtsiMsg

// One item of a recipe: its value in host byte order, its name and the type name the
// controller answered for it.
class Rtsi::DataObject {
public:
    static constexpr int kValueSize = 48;

    DataObject();
    DataObject(const DataObject& other);
    DataObject& operator=(const DataObject& other);
    ~DataObject();

    // Element `index` of the value area read or written as a T (six doubles for "VECTOR6D");
    // an index outside the area reads zero and writes nothing.
    template <typename T>
    T get(int index) const {
        T element{};
        if (index >= 0 && (index + 1) * static_cast<int>(sizeof(T)) <= kValueSize) {
            std::memcpy(&element, value + index * sizeof(T), sizeof(T));
        }
        return element;
    }

    template <typename T>
    void set(int index, T element) {
        if (index >= 0 && (index + 1) * static_cast<int>(sizeof(T)) <= kValueSize) {
            std::memcpy(value + index * sizeof(T), &element, sizeof(T));
        }
    }

    alignas(8) std::uint8_t value[kValueSize];
    std::string name;
    std::string type;
};

// An agreed list of items that travel together in one data package, in `itemList_` order.
class Rtsi::DataRecipe {
public:
    using ItemMap = std::unordered_map<std::string, DataObject>;
    using ItemList = std::list<std::string>;

    DataRecipe();
    ~DataRecipe();

    bool build(std::uint8_t recipeId, ItemMap&& itemMap, ItemList&& names);
    // Adds an empty item for an unknown name; such an item is never encoded or decoded.
    DataObject& operator[](const std::string& name);
    std::uint8_t id() const;
    const ItemList& itemList() const;
    bool find(const std::string& name) const;
    bool hasNotFound() const;
    bool hasInUse() const;
    // Whether the controller took the item: it has a data type, not "NOT_FOUND" or "IN_USE".
    bool carries(const std::string& name) const;

    // Encodes the items into a package; the package must be strictly smaller than bufferSize.
    bool convertToMessage(RtsiMsg::DataTxRx* package, int bufferSize) const;
    // Length of a data package that carries every item of known type: header, id and values.
    int packageSize() const;
    // Decodes a received package (size in host order) into the items.
    bool setValueFromMessage(const RtsiMsg::DataTxRx& package);

private:
    std::uint8_t id_ = 0;
    ItemMap items_;
    ItemList itemList_;
    // An item of a type this client does not know is said once, not in every package.
    bool unknownTypeSaid_ = false;
};
