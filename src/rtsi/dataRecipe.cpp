#include "rtsi/dataRecipe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "log/logger.h"

namespace {

// How an item type lies in a package: `width` bytes made of `elements` numbers of
// `elementSize` bytes, each turned between wire and host order on its own.
struct ItemType {
    std::string_view name;
    int width;
    int elementSize;
    int elements;
};

constexpr ItemType kItemTypes[] = {
    {"VECTOR6D", 48, 8, 6}, {"VECTOR3D", 24, 8, 3}, {"DOUBLE", 8, 8, 1},     {"UINT32", 4, 4, 1},
    {"UINT64", 8, 8, 1},    {"INT32", 4, 4, 1},     {"UINT8", 1, 1, 1},      {"BOOL", 1, 1, 1},
    {"UINT16", 2, 2, 1},    {"VECTOR6INT32", 24, 4, 6},
};

const ItemType* findItemType(const std::string& name) {
    for (const ItemType& type : kItemTypes) {
        if (type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

void flipElements(std::uint8_t* bytes, const ItemType& type) {
    for (int i = 0; i < type.elements; ++i) {
        Rtsi::flipBytes(bytes + i * type.elementSize, type.elementSize);
    }
}

// The largest package a 16-bit size field can describe.
constexpr int kMaxPackageSize = 65535;

}  // namespace

Rtsi::DataObject::DataObject() : value{} {}

Rtsi::DataObject::DataObject(const DataObject& other) : name(other.name), type(other.type) {
    std::memcpy(value, other.value, sizeof value);
}

Rtsi::DataObject& Rtsi::DataObject::operator=(const DataObject& other) {
    if (this != &other) {
        std::memcpy(value, other.value, sizeof value);
        name = other.name;
        type = other.type;
    }
    return *this;
}

Rtsi::DataObject::~DataObject() = default;

Rtsi::DataRecipe::DataRecipe() = default;

Rtsi::DataRecipe::~DataRecipe() {
    items_.clear();
    itemList_.clear();
}

bool Rtsi::DataRecipe::build(std::uint8_t recipeId, ItemMap&& itemMap, ItemList&& names) {
    items_ = std::move(itemMap);
    itemList_ = std::move(names);
    id_ = recipeId;
    return true;
}

Rtsi::DataObject& Rtsi::DataRecipe::operator[](const std::string& name) { return items_[name]; }

std::uint8_t Rtsi::DataRecipe::id() const { return id_; }

const Rtsi::DataRecipe::ItemList& Rtsi::DataRecipe::itemList() const { return itemList_; }

bool Rtsi::DataRecipe::find(const std::string& name) const { return items_.find(name) != items_.end(); }

bool Rtsi::DataRecipe::hasNotFound() const {
    return std::any_of(items_.begin(), items_.end(), [](const auto& item) { return item.second.type == "NOT_FOUND"; });
}

bool Rtsi::DataRecipe::carries(const std::string& name) const {
    const auto item = items_.find(name);
    return item != items_.end() && findItemType(item->second.type) != nullptr;
}

bool Rtsi::DataRecipe::hasInUse() const {
    return std::any_of(items_.begin(), items_.end(), [](const auto& item) { return item.second.type == "IN_USE"; });
}

bool Rtsi::DataRecipe::convertToMessage(RtsiMsg::DataTxRx* package, int bufferSize) const {
    if (package == nullptr) {
        return false;
    }
    // The header alone needs four bytes, and the size field cannot describe more than 65535.
    const int bound = std::min(bufferSize, kMaxPackageSize + 1);
    if (bound < 4) {
        ERROR_LOG("Message buff is too small to save");
        return false;
    }
    int length = 0;
    for (const std::string& name : itemList_) {
        const auto item = items_.find(name);
        if (item == items_.end()) {
            continue;
        }
        const ItemType* type = findItemType(item->second.type);
        if (type == nullptr) {
            ERROR_LOG("unknown data type: %s", item->second.type);
            continue;
        }
        if (length + type->width >= bound - 4) {
            ERROR_LOG("Message buff is too small to save");
            return false;
        }
        std::uint8_t* target = package->payload + length;
        std::memcpy(target, item->second.value, type->width);
        flipElements(target, *type);
        length += type->width;
    }
    package->size = htons(static_cast<std::uint16_t>(length + 4));
    package->command = Rtsi::DataPackage;
    package->recipeId = id_;
    return true;
}

int Rtsi::DataRecipe::packageSize() const {
    int size = 4;
    for (const std::string& name : itemList_) {
        const auto item = items_.find(name);
        const ItemType* type = item == items_.end() ? nullptr : findItemType(item->second.type);
        size += type == nullptr ? 0 : type->width;
    }
    return size;
}

bool Rtsi::DataRecipe::setValueFromMessage(const RtsiMsg::DataTxRx& package) {
    // Payload bytes that may be read: those of the package, and never past the record it lies
    // in, whatever its size field claims.
    const int available = std::min<int>(package.size, sizeof(RtsiMsg::DataTxRx)) - 4;
    int position = 0;
    for (const std::string& name : itemList_) {
        const auto item = items_.find(name);
        if (item == items_.end()) {
            continue;
        }
        DataObject& object = item->second;
        const ItemType* type = findItemType(object.type);
        const int width = type == nullptr ? 0 : type->width;
        // An item the controller does not know or lets another client have takes no bytes:
        // the subscriber says so once. Any other type this client cannot read is said once.
        if (type == nullptr && object.type != "NOT_FOUND" && object.type != "IN_USE" && !unknownTypeSaid_) {
            ERROR_LOG("unknown data type: %s", object.type);
            unknownTypeSaid_ = true;
        }
        // Checked before copying, so an item that does not fit is left as it was.
        if (position + width > available) {
            ERROR_LOG("Message buff is too small to save");
            return false;
        }
        if (type == nullptr) {
            continue;
        }
        const std::uint8_t* source = package.payload + position;
        if (type->name == "BOOL") {
            object.value[0] = source[0] != 0 ? 1 : 0;
        } else {
            std::memcpy(object.value, source, width);
            flipElements(object.value, *type);
        }
        position += width;
    }
    return true;
}
