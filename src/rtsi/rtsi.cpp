#include "rtsi/rtsi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "log/logger.h"

using boost::asio::ip::tcp;

namespace {

constexpr int kFixedReplySize = 4;
constexpr int kControllerVersionReplySize = 19;
// Length of the kernel's TCP information that is asked for; its first byte is the TCP state.
constexpr socklen_t kTcpInfoLength = 104;
constexpr std::uint8_t kTcpEstablished = 1;

void writeSize(std::uint8_t* package, std::uint16_t size) {
    const std::uint16_t wire = htons(size);
    std::memcpy(package, &wire, sizeof wire);
}

std::uint16_t readHostSize(const std::uint8_t* package) {
    std::uint16_t size = 0;
    std::memcpy(&size, package, sizeof size);
    return size;
}

}  // namespace

Rtsi::Rtsi(LinkTimings linkTimings)
    : ioContext(std::make_unique<boost::asio::io_context>(1)),
      socket(std::make_unique<tcp::socket>(*ioContext)),
      timings(linkTimings) {}

Rtsi::~Rtsi() = default;

void Rtsi::closeSocket() {
    ErrorCode ignored;
    socket->close(ignored);
}

bool Rtsi::connect(const std::string& host, int port, ErrorCode* error) {
    ErrorCode local;
    ErrorCode& ec = error != nullptr ? *error : local;

    // Fails on a socket that is already open, which keeps an existing connection as it is.
    socket->open(tcp::v4(), ec);
    if (ec) {
        return false;
    }
    const LookupResult found = lookUpOutside(host, timings.lookup, whileLookingUp_);
    if (found.addresses.empty()) {
        ec = found.error;
        closeSocket();
        return false;
    }
    // The addresses in the lookup's order (IPv4 first), each attempt bounded in time
    // (rtsiLink.cpp); an IPv6 address gets a socket of its kind.
    bool connected = false;
    ec = boost::asio::error::not_found;
    tcp openedAs = tcp::v4();
    for (const boost::asio::ip::address& address : found.addresses) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        if (!socket->is_open() || endpoint.protocol() != openedAs) {
            closeSocket();
            socket->open(endpoint.protocol(), ec);
            if (ec) {
                continue;
            }
            openedAs = endpoint.protocol();
        }
        if (connectEndpoint(endpoint, ec)) {
            connected = true;
            break;
        }
        closeSocket();
    }
    if (!connected || !applySocketOptions(ec)) {
        closeSocket();
        return false;
    }
    connectState = Connected;
    return true;
}

bool Rtsi::connect(const std::string& host) { return connect(host, kDefaultPort, nullptr); }

void Rtsi::disconnect() {
    if (connectState != Disconnected) {
        try {
            socket->shutdown(tcp::socket::shutdown_both);
        } catch (const std::exception& e) {
            ERROR_LOG("RTSI shutdown has exception %s", e.what());
        }
        closeSocket();
    }
    connectState = Disconnected;
}

bool Rtsi::messageSend(const std::uint8_t* package, int bufferSize, ErrorCode* error) {
    ErrorCode local;
    ErrorCode& ec = error != nullptr ? *error : local;
    const std::uint16_t size = ntohs(readHostSize(package));
    if (size > bufferSize) {
        return false;
    }
    // A blocking write of the whole package straight from the caller's buffer.
    const std::size_t written = boost::asio::write(*socket, boost::asio::buffer(package, size), ec);
    bytesSent_ += written;
    return written > 0 && written == size;
}

std::size_t Rtsi::socketRecv(std::uint8_t* buffer, int length, ErrorCode* error) {
    ErrorCode local;
    ErrorCode& ec = error != nullptr ? *error : local;
    std::size_t received = 0;
    if (length <= 0) {
        return 0;
    }
    // Each receive waits for bytes only until the reply deadline; a receive cut short (a
    // signal, or the peer closing mid-way) is followed by another, so that a closed stream
    // always shows in the error code.
    while (received < static_cast<std::size_t>(length)) {
        if (!awaitReadable(replyDeadline_, ec)) {
            break;
        }
        const std::size_t got = socket->receive(boost::asio::buffer(buffer + received, length - received), 0, ec);
        received += got;
        if (ec || got == 0) {
            break;
        }
    }
    return received;
}

bool Rtsi::abortMessageRecv(int length) {
    if (length <= 0) {
        return true;
    }
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(length));
    ErrorCode ec;
    socketRecv(scratch.data(), length, &ec);
    return !ec;
}

bool Rtsi::messageRecv(Command command, std::uint8_t* buffer, int bufferSize, ErrorCode* error) {
    ErrorCode local;
    ErrorCode* ec = error != nullptr ? error : &local;
    if (bufferSize <= 2) {
        return false;
    }
    // One deadline for the whole wait, packages skipped on the way included.
    replyDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.replyTimeoutMs);
    const bool received = receivePackage(command, buffer, bufferSize, ec);
    replyDeadline_ = std::chrono::steady_clock::time_point::max();
    if (!received && *ec == boost::asio::error::timed_out) {
        // Part of a package may have been taken: the stream can no longer be framed.
        disconnect();
    }
    return received;
}

bool Rtsi::receivePackage(Command command, std::uint8_t* buffer, int bufferSize, ErrorCode* ec) {
    for (;;) {
        std::uint8_t header[3] = {};
        if (socketRecv(header, sizeof header, ec) < sizeof header) {
            return false;
        }
        const std::uint16_t size = ntohs(readHostSize(header));
        if (size < 3) {
            ERROR_LOG("RTSI error packet head, will disconnect robot %d", size);
            disconnect();
            return false;
        }
        const int bodySize = size - 3;
        if (header[2] != command) {
            // Packages nobody waits for are dropped whole, so the stream stays on a header.
            abortMessageRecv(bodySize);
            continue;
        }
        std::memcpy(buffer, &size, sizeof size);
        buffer[2] = header[2];
        if (bufferSize < size) {
            ERROR_LOG("RTSI recv buff too small. Target cmd: %d, target size %d, max buff size:%d, ", header[2], size,
                      bufferSize);
            abortMessageRecv(bodySize);
            return false;
        }
        if (bodySize == 0) {
            return true;
        }
        return socketRecv(buffer + 3, bodySize, ec) == static_cast<std::size_t>(bodySize);
    }
}

void Rtsi::flipBytes(void* value, int length) {
    auto* bytes = static_cast<std::uint8_t*>(value);
    for (int i = 0; i < length / 2; ++i) {
        std::swap(bytes[i], bytes[length - 1 - i]);
    }
}

bool Rtsi::versionCheck() {
    if (connectState == Disconnected) {
        ERROR_LOG("RTSI don't connect. Version check fail");
        return false;
    }
    const std::uint8_t request[5] = {0x00, 0x05, VersionCheck, 0x00, 0x01};
    std::uint8_t reply[kFixedReplySize] = {};
    ErrorCode ec;
    bool exchanged = messageSend(request, sizeof request, &ec) && !ec;
    // Nothing is awaited after a failed send: no reply can come for it.
    exchanged = exchanged && messageRecv(VersionCheck, reply, sizeof reply, &ec) && !ec;
    if (!exchanged) {
        disconnect();
        return false;
    }
    return reply[3] != 0;
}

std::array<std::uint32_t, 4> Rtsi::controllerVersionGet(bool toHostOrder) {
    std::array<std::uint32_t, 4> version = {0, 0, 0, 0};
    if (connectState == Disconnected) {
        ERROR_LOG("RTSI don't connect. Controller version get fail");
        return version;
    }
    const std::uint8_t request[3] = {0x00, 0x03, ControllerVersionGet};
    std::uint8_t reply[kControllerVersionReplySize] = {};
    ErrorCode ec;
    if (!messageSend(request, sizeof request, &ec) || !messageRecv(ControllerVersionGet, reply, sizeof reply, &ec)) {
        return version;
    }
    for (std::size_t i = 0; i < version.size(); ++i) {
        std::memcpy(&version[i], reply + 3 + 4 * i, sizeof(std::uint32_t));
        if (toHostOrder) {
            version[i] = ntohl(version[i]);
        }
    }
    return version;
}

bool Rtsi::sendControl(Command command, std::uint8_t* reply, int replySize) {
    const std::uint8_t request[3] = {0x00, 0x03, command};
    ErrorCode ec;
    return messageSend(request, sizeof request, &ec) && messageRecv(command, reply, replySize, &ec);
}

bool Rtsi::start() { return requestState(Start, "RTSI don't connect. Start fail", Started); }

bool Rtsi::pause() { return requestState(Pause, "RTSI don't connect. Pause fail", Paused); }

bool Rtsi::requestState(Command command, const char* notConnected, ConnectState accepted) {
    if (connectState == Disconnected) {
        ERROR_LOG(notConnected);
        return false;
    }
    std::uint8_t reply[kFixedReplySize] = {};
    if (!sendControl(command, reply, sizeof reply)) {
        return false;
    }
    if (reply[3] == 0) {
        return false;
    }
    connectState = accepted;
    return true;
}

int Rtsi::state() {
    if (connectState == Disconnected) {
        return connectState;
    }
    std::uint8_t info[kTcpInfoLength] = {};
    socklen_t length = sizeof info;
    if (getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INFO, info, &length) != 0) {
        INFO_LOG("RTSI get connect state fail");
        disconnect();
    } else if (info[0] != kTcpEstablished) {
        INFO_LOG("RTSI tcp is not established will disconnect");
        disconnect();
    }
    return connectState;
}

bool Rtsi::sendTextMessage(const std::string& message, const std::string& source, MessageType type) {
    // Each text carries a one-byte length, which also keeps the package far below 65535 bytes.
    if (message.size() >= 255 || source.size() >= 255) {
        return false;
    }
    const auto size = static_cast<std::uint16_t>(message.size() + source.size() + 6);
    std::vector<std::uint8_t> package(size, 0);
    writeSize(package.data(), size);
    package[2] = TextMessage;
    std::size_t at = 3;
    package[at++] = static_cast<std::uint8_t>(message.size());
    std::memcpy(package.data() + at, message.data(), message.size());
    at += message.size();
    package[at++] = static_cast<std::uint8_t>(source.size());
    std::memcpy(package.data() + at, source.data(), source.size());
    at += source.size();
    package[at] = type;
    ErrorCode ec;
    return messageSend(package.data(), size, &ec);
}

std::shared_ptr<Rtsi::DataRecipe> Rtsi::outputSubscribe(const std::string& items, double frequency,
                                                        ErrorCode* error) {
    return subscribe(OutputSubscribe, items, &frequency, error);
}

std::shared_ptr<Rtsi::DataRecipe> Rtsi::inputSubscribe(const std::string& items, ErrorCode* error) {
    return subscribe(InputSubscribe, items, nullptr, error);
}

std::shared_ptr<Rtsi::DataRecipe> Rtsi::subscribe(Command command, const std::string& items,
                                                  const double* frequency, ErrorCode* error) {
    ErrorCode local;
    ErrorCode* ec = error != nullptr ? error : &local;
    if (connectState == Disconnected) {
        ERROR_LOG("RTSI don't connect. Subscribe output items fail.");
        return {};
    }
    const std::size_t namesOffset = frequency != nullptr ? 11 : 3;
    // Names that do not fit the request buffer are refused rather than cut or overrun.
    if (items.size() > kPackageBufferSize - namesOffset) {
        ERROR_LOG("RTSI subscribe item names too long: %d bytes", static_cast<int>(items.size()));
        return {};
    }
    std::uint8_t buffer[kPackageBufferSize] = {};
    const auto size = static_cast<std::uint16_t>(items.size() + namesOffset);
    writeSize(buffer, size);
    buffer[2] = command;
    std::memcpy(buffer + namesOffset, items.data(), items.size());
    int sendBound = kPackageBufferSize;
    if (frequency != nullptr) {
        std::memcpy(buffer + 3, frequency, sizeof(double));
        INFO_LOG("RTSI subscribe frequency %lf", *frequency);
        flipBytes(buffer + 3, sizeof(double));
        sendBound = size;
    }
    if (!messageSend(buffer, sendBound, ec)) {
        return {};
    }
    std::memset(buffer, 0, sizeof buffer);
    if (!messageRecv(command, buffer, sizeof buffer, ec)) {
        return {};
    }
    // The type names run to the end of the package or to a zero byte before it.
    const std::uint16_t replySize = readHostSize(buffer);
    std::string types;
    for (std::size_t i = 4; i < replySize && buffer[i] != 0; ++i) {
        types.push_back(static_cast<char>(buffer[i]));
    }
    return buildRecipeFromRaw(buffer[3], items, types.c_str());
}

std::shared_ptr<Rtsi::DataRecipe> Rtsi::buildRecipeFromRaw(std::uint8_t recipeId, const std::string& items,
                                                           const char* types) {
    if (recipeId >= kRecipeSlots) {
        ERROR_LOG("RTSI recipe id %d has no slot", recipeId);
        return {};
    }
    const auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t position = 0;
        while (position < text.size()) {
            const std::size_t comma = text.find(',', position);
            if (comma == std::string::npos) {
                parts.push_back(text.substr(position));
                break;
            }
            parts.push_back(text.substr(position, comma - position));
            position = comma + 1;
        }
        return parts;
    };
    const std::vector<std::string> names = split(items);
    const std::vector<std::string> typeNames = split(types != nullptr ? types : "");

    DataRecipe::ItemMap itemMap;
    DataRecipe::ItemList itemList;
    for (const std::string& name : names) {
        itemList.push_back(name);
        DataObject item;
        item.name = name;
        itemMap[name] = item;
    }
    for (std::size_t i = 0; i < names.size() && i < typeNames.size(); ++i) {
        itemMap[names[i]].type = typeNames[i];
    }

    auto tableRecipe = std::make_shared<DataRecipe>();
    tableRecipe->build(recipeId, DataRecipe::ItemMap(itemMap), DataRecipe::ItemList(itemList));
    recipes[recipeId] = tableRecipe;
    // The caller gets a recipe of its own: received data goes into the table's copy.
    auto callerRecipe = std::make_shared<DataRecipe>();
    callerRecipe->build(recipeId, std::move(itemMap), std::move(itemList));
    return callerRecipe;
}

bool Rtsi::getOutPutDataToRaw(RtsiMsg::DataTxRx& package, int bufferSize, ErrorCode* error) {
    ErrorCode local;
    ErrorCode* ec = error != nullptr ? error : &local;
    if (connectState != Started) {
        ERROR_LOG("RTSI not started, can't get data");
        return false;
    }
    return messageRecv(DataPackage, reinterpret_cast<std::uint8_t*>(&package), bufferSize, ec);
}

std::shared_ptr<Rtsi::DataRecipe>& Rtsi::getOutputDataToRecipe(ErrorCode* error) {
    RtsiMsg::DataTxRx package{};
    if (!getOutPutDataToRaw(package, sizeof package, error)) {
        return recipes[0];
    }
    // Id 255 has no slot: such a package is dropped like one of an unknown recipe.
    if (package.recipeId >= kRecipeSlots || !recipes[package.recipeId]) {
        return recipes[0];
    }
    std::shared_ptr<DataRecipe>& slot = recipes[package.recipeId];
    slot->setValueFromMessage(package);
    return slot;
}

bool Rtsi::getOutputData(const std::shared_ptr<DataRecipe>& recipe, ErrorCode* error) {
    if (!recipe) {
        return false;
    }
    RtsiMsg::DataTxRx package{};
    if (!getOutPutDataToRaw(package, sizeof package, error)) {
        return false;
    }
    return recipe->setValueFromMessage(package);
}

bool Rtsi::sendInputData(const std::shared_ptr<DataRecipe>& recipe, ErrorCode* error) {
    ErrorCode local;
    ErrorCode* ec = error != nullptr ? error : &local;
    if (!recipe) {
        return false;
    }
    RtsiMsg::DataTxRx package{};
    if (!recipe->convertToMessage(&package, sizeof package)) {
        return false;
    }
    return sendInputDataFromRawInternal(package, sizeof package, ec);
}

bool Rtsi::sendInputDataFromRaw(const RtsiMsg::DataTxRx& package, int bufferSize, ErrorCode* error) {
    ErrorCode local;
    return sendInputDataFromRawInternal(package, bufferSize, error != nullptr ? error : &local);
}

bool Rtsi::sendInputDataFromRawInternal(const RtsiMsg::DataTxRx& package, int bufferSize, ErrorCode* error) {
    return messageSend(reinterpret_cast<const std::uint8_t*>(&package), bufferSize, error);
}
