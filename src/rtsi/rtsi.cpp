/*
 * Talks to a controller over one TCP connection in packages that start with a two-byte big-endian
 * size, which counts the whole package, and a one-byte command. connect() comes first; requests
 * then go out through sendPackage, and those with a reply wait in receivePackage, which drops
 * packages of other commands. start() must succeed before receiveData takes anything. The methods
 * share the socket, the connection state and the reply deadline, and a reply that times out ends
 * the connection, as the stream has lost its place.
 */
#include "rtsi/rtsi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "log/logger.h"

using boost::asio::ip::tcp;

namespace {

// Size (two bytes), command and one result byte, which the callers read as reply[3].
constexpr int kFixedReplySize = 4;
// Length of the kernel's TCP information that is asked for; its first byte is the TCP state.
constexpr socklen_t kTcpInfoLength = 104;
constexpr std::uint8_t kTcpEstablished = 1;

// Goes through memcpy, as a package may start at any address. A size of 5 is written as 00 05.
void writeSize(std::uint8_t* package, std::uint16_t size) {
    const std::uint16_t wire = htons(size);
    std::memcpy(package, &wire, sizeof wire);
}

// Does not swap bytes: callers apply ntohs to a size straight from the wire, but not to one in a
// buffer filled by awaitPackage, which has already turned it to host order.
std::uint16_t readHostSize(const std::uint8_t* package) {
    std::uint16_t size = 0;
    std::memcpy(&size, package, sizeof size);
    return size;
}

// A refusal of this client's own, told apart from the socket's errors by its category.
Rtsi::ErrorCode refusal(boost::system::errc::errc_t reason) { return boost::system::errc::make_error_code(reason); }

}  // namespace

// The socket is built on *ioContext_, so the context has to be declared before it: members are
// initialized in the order of their declaration.
Rtsi::Rtsi(LinkTimings linkTimings)
    : ioContext_(std::make_unique<boost::asio::io_context>(1)),
      socket_(std::make_unique<tcp::socket>(*ioContext_)),
      timings_(linkTimings) {}

Rtsi::~Rtsi() = default;

// Leaves connectState_ alone, since connect() also uses it between attempts; disconnect() sets the
// state itself.
void Rtsi::closeSocket() {
    ErrorCode ignored;
    socket_->close(ignored);
}

Rtsi::Outcome Rtsi::connect(const std::string& host, int port) {
    ErrorCode ec;
    // Fails on a socket that is already open, which keeps an existing connection as it is.
    socket_->open(tcp::v4(), ec);
    if (ec) {
        return ec;
    }
    const LookupResult found = lookUpOutside(host, timings_.lookup, whileLookingUp_);
    if (!found || found.value().empty()) {
        closeSocket();
        return !found ? found.error() : ErrorCode(boost::asio::error::host_not_found);
    }
    // The addresses in the lookup's order (IPv4 first), each attempt bounded in time
    // (rtsiLink.cpp); an IPv6 address gets a socket of its kind.
    Outcome connected = ErrorCode(boost::asio::error::not_found);
    // The kind of socket now open. A first IPv4 address uses the one opened above; after a failed
    // attempt the socket is closed, so the next address opens a fresh one of its own kind.
    tcp openedAs = tcp::v4();
    for (const boost::asio::ip::address& address : found.value()) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        if (!socket_->is_open() || endpoint.protocol() != openedAs) {
            closeSocket();
            socket_->open(endpoint.protocol(), ec);
            if (ec) {
                connected = ec;
                continue;
            }
            openedAs = endpoint.protocol();
        }
        connected = connectEndpoint(endpoint);
        if (connected) {
            break;
        }
        closeSocket();
    }
    // A connection whose options cannot be set counts as failed and is closed like any other.
    if (connected) {
        connected = applySocketOptions();
    }
    if (!connected) {
        closeSocket();
        return connected;
    }
    connectState_ = Connected;
    return {};
}

// Does nothing to the socket when the state is already Disconnected, so error paths may call it
// again after a lower method has done so.
void Rtsi::disconnect() {
    if (connectState_ != Disconnected) {
        try {
            // This overload throws, for example when the peer has already reset the connection.
            // The exception is caught so that the close below still happens.
            socket_->shutdown(tcp::socket::shutdown_both);
        } catch (const std::exception& e) {
            ERROR_LOG("RTSI shutdown has exception %s", e.what());
        }
        closeSocket();
    }
    connectState_ = Disconnected;
}

// The number of bytes sent comes from the package's own header; `bufferSize` is only an upper
// bound. A caller may thus pass its whole buffer: with 00 0C at the front, 12 bytes go out.
Rtsi::Outcome Rtsi::sendPackage(const std::uint8_t* package, int bufferSize) {
    const std::uint16_t size = ntohs(readHostSize(package));
    if (size > bufferSize) {
        return refusal(boost::system::errc::message_size);
    }
    // A blocking write of the whole package straight from the caller's buffer.
    ErrorCode ec;
    const std::size_t written = boost::asio::write(*socket_, boost::asio::buffer(package, size), ec);
    // Counts the bytes of a write that failed part of the way, too.
    bytesSent_ += written;
    if (ec) {
        return ec;
    }
    if (written == 0 || written != size) {
        return refusal(boost::system::errc::io_error);
    }
    return {};
}

// Succeeds only with all `length` bytes. A length of zero or less succeeds at once without
// touching the socket, which is how a package without a body is completed.
Rtsi::Outcome Rtsi::receiveBytes(std::uint8_t* buffer, int length) {
    std::size_t received = 0;
    // Each receive waits for bytes only until the reply deadline; a receive cut short (a
    // signal, or the peer closing mid-way) is followed by another, so that a closed stream
    // always shows in the error code.
    while (received < static_cast<std::size_t>(std::max(length, 0))) {
        // The deadline is the one set by receivePackage and is not renewed here, so a peer that
        // sends a byte now and then cannot stretch the wait.
        if (Outcome readable = awaitReadable(replyDeadline_); !readable) {
            return readable;
        }
        ErrorCode ec;
        const std::size_t got = socket_->receive(boost::asio::buffer(buffer + received, length - received), 0, ec);
        received += got;
        if (ec) {
            return ec;
        }
        // Without this, a receive that brings neither bytes nor an error would keep the loop
        // running.
        if (got == 0) {
            return ErrorCode(boost::asio::error::eof);
        }
    }
    return {};
}

// Reads the bytes into a scratch buffer and drops them, so that the next read starts on a header.
// The size field limits one call from awaitPackage to 65532 bytes.
void Rtsi::skipBytes(int length) {
    if (length <= 0) {
        return;
    }
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(length));
    (void)receiveBytes(scratch.data(), length);
}

Rtsi::Outcome Rtsi::receivePackage(Command command, std::uint8_t* buffer, int bufferSize) {
    // awaitPackage writes the three header bytes before it compares the package with the buffer,
    // so there must be room for at least those.
    if (bufferSize <= 2) {
        return refusal(boost::system::errc::no_buffer_space);
    }
    // One deadline for the whole wait, packages skipped on the way included.
    replyDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.replyTimeoutMs);
    Outcome received = awaitPackage(command, buffer, bufferSize);
    // Lifted again, so that an expired deadline does not outlast this call.
    replyDeadline_ = std::chrono::steady_clock::time_point::max();
    if (!received && received.error() == boost::asio::error::timed_out) {
        // Part of a package may have been taken: the stream can no longer be framed.
        disconnect();
    }
    return received;
}

// On success the buffer holds the size in host order, the command and then the body; only the size
// differs from the bytes on the wire.
Rtsi::Outcome Rtsi::awaitPackage(Command command, std::uint8_t* buffer, int bufferSize) {
    for (;;) {
        std::uint8_t header[3] = {};
        if (Outcome got = receiveBytes(header, sizeof header); !got) {
            return got;
        }
        const std::uint16_t size = ntohs(readHostSize(header));
        // The size includes the three header bytes, so a smaller one would give a negative body
        // and no way to find the next header. A size of 5 leaves a body of 2.
        if (size < 3) {
            ERROR_LOG("RTSI error packet head, will disconnect robot %d", size);
            disconnect();
            return refusal(boost::system::errc::protocol_error);
        }
        const int bodySize = size - 3;
        if (header[2] != command) {
            // Packages nobody waits for are dropped whole, so the stream stays on a header.
            skipBytes(bodySize);
            continue;
        }
        // The header is handed over even when the body does not fit, so the caller can see the
        // size it would have needed.
        std::memcpy(buffer, &size, sizeof size);
        buffer[2] = header[2];
        if (bufferSize < size) {
            ERROR_LOG("RTSI recv buff too small. Target cmd: %d, target size %d, max buff size:%d, ", header[2], size,
                      bufferSize);
            skipBytes(bodySize);
            return refusal(boost::system::errc::no_buffer_space);
        }
        return receiveBytes(buffer + 3, bodySize);
    }
}

// Reverses the bytes in place, which on a little-endian host puts a double into network order:
// 1.0, stored as 00 00 00 00 00 00 F0 3F, becomes 3F F0 00 00 00 00 00 00. With an odd length the
// middle byte stays.
void Rtsi::flipBytes(void* value, int length) {
    auto* bytes = static_cast<std::uint8_t*>(value);
    for (int i = 0; i < length / 2; ++i) {
        std::swap(bytes[i], bytes[length - 1 - i]);
    }
}

bool Rtsi::versionCheck() {
    if (connectState_ == Disconnected) {
        ERROR_LOG("RTSI don't connect. Version check fail");
        return false;
    }
    const std::uint8_t request[5] = {0x00, 0x05, VersionCheck, 0x00, 0x01};
    std::uint8_t reply[kFixedReplySize] = {};
    // Nothing is awaited after a failed send: no reply can come for it.
    const bool exchanged = sendPackage(request, sizeof request) && receivePackage(VersionCheck, reply, sizeof reply);
    if (!exchanged) {
        disconnect();
        return false;
    }
    // A zero here means the controller said no. The connection then stays open, unlike after the
    // failed exchange above.
    return reply[3] != 0;
}

bool Rtsi::start() {
    if (connectState_ == Disconnected) {
        ERROR_LOG("RTSI don't connect. Start fail");
        return false;
    }
    const std::uint8_t request[3] = {0x00, 0x03, Start};
    std::uint8_t reply[kFixedReplySize] = {};
    if (!sendPackage(request, sizeof request) || !receivePackage(Start, reply, sizeof reply) || reply[3] == 0) {
        return false;
    }
    // Set only after a reply with a nonzero result byte; receiveData refuses to read in any other
    // state.
    connectState_ = Started;
    return true;
}

// Asks the kernel instead of trusting the stored state. A peer that has closed its side takes the
// connection out of the established state, so this shows without reading from the stream. The call
// may therefore disconnect, and bytes not yet read are then lost.
int Rtsi::state() {
    if (connectState_ == Disconnected) {
        return connectState_;
    }
    std::uint8_t info[kTcpInfoLength] = {};
    socklen_t length = sizeof info;
    if (getsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_INFO, info, &length) != 0) {
        INFO_LOG("RTSI get connect state fail");
        disconnect();
    } else if (info[0] != kTcpEstablished) {
        INFO_LOG("RTSI tcp is not established will disconnect");
        disconnect();
    }
    return connectState_;
}

bool Rtsi::sendTextMessage(const std::string& message, const std::string& source, MessageType type) {
    // Each text carries a one-byte length, which also keeps the package far below 65535 bytes.
    if (message.size() >= 255 || source.size() >= 255) {
        return false;
    }
    // The 6 is the header's three bytes, two length bytes and the type. "hello" from "arm" makes
    // 14 bytes: length 5 at offset 3, text at 4 to 8, length 3 at 9, source at 10 to 12, type at
    // 13. The longest package has 254 + 254 + 6 = 514 bytes.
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
    // True means that the bytes were handed to the socket; no reply is awaited.
    return sendPackage(package.data(), size).ok();
}

Rtsi::Subscription Rtsi::outputSubscribe(const std::string& items, double frequency) {
    return subscribe(OutputSubscribe, items, &frequency);
}

Rtsi::Subscription Rtsi::inputSubscribe(const std::string& items) { return subscribe(InputSubscribe, items, nullptr); }

// A null `frequency` marks an input subscription, whose names follow the header directly.
// Otherwise eight bytes of frequency stand between them, hence the offset 3 + 8 = 11. Output items
// "a,b" make a package of 14 bytes.
Rtsi::Subscription Rtsi::subscribe(Command command, const std::string& items, const double* frequency) {
    if (connectState_ == Disconnected) {
        ERROR_LOG("RTSI don't connect. Subscribe output items fail.");
        return refusal(boost::system::errc::not_connected);
    }
    const std::size_t namesOffset = frequency != nullptr ? 11 : 3;
    // Names that do not fit the request buffer are refused rather than cut or overrun.
    if (items.size() > kPackageBufferSize - namesOffset) {
        ERROR_LOG("RTSI subscribe item names too long: %d bytes", static_cast<int>(items.size()));
        return refusal(boost::system::errc::message_size);
    }
    std::uint8_t buffer[kPackageBufferSize] = {};
    const auto size = static_cast<std::uint16_t>(items.size() + namesOffset);
    writeSize(buffer, size);
    buffer[2] = command;
    std::memcpy(buffer + namesOffset, items.data(), items.size());
    int sendBound = kPackageBufferSize;
    if (frequency != nullptr) {
        // Written in host order first, then turned around in place; the caller's value is not
        // changed.
        std::memcpy(buffer + 3, frequency, sizeof(double));
        INFO_LOG("RTSI subscribe frequency %lf", *frequency);
        flipBytes(buffer + 3, sizeof(double));
        sendBound = size;
    }
    if (Outcome sent = sendPackage(buffer, sendBound); !sent) {
        return sent.error();
    }
    // The reply goes into the same buffer, and a short one would otherwise leave bytes of the
    // request behind its end.
    std::memset(buffer, 0, sizeof buffer);
    if (Outcome received = receivePackage(command, buffer, sizeof buffer); !received) {
        return received.error();
    }
    // The type names run to the end of the package or to a zero byte before it.
    const std::uint16_t replySize = readHostSize(buffer);
    std::string types;
    for (std::size_t i = 4; i < replySize && buffer[i] != 0; ++i) {
        types.push_back(static_cast<char>(buffer[i]));
    }
    // Byte 3 of the reply is the recipe id; the type names are matched to `items` by position.
    return buildRecipe(buffer[3], items, types.c_str());
}

Rtsi::Subscription Rtsi::buildRecipe(std::uint8_t recipeId, const std::string& items, const char* types) {
    // Ids run from 0 to kRecipeSlots - 1; any other is refused before a recipe is built.
    if (recipeId >= kRecipeSlots) {
        ERROR_LOG("RTSI recipe id %d has no slot", recipeId);
        return refusal(boost::system::errc::result_out_of_range);
    }
    // An empty part between commas is kept, so "a,,b" gives three parts and later positions still
    // match. A comma at the end adds nothing: "a," gives one part, and an empty text none.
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
    // The list keeps the order and any repeated name, while the map has one entry for each
    // distinct name.
    for (const std::string& name : names) {
        itemList.push_back(name);
        DataObject item;
        item.name = name;
        itemMap[name] = item;
    }
    // Runs to the end of the shorter list: names without a type keep the default one, and surplus
    // types are dropped.
    for (std::size_t i = 0; i < names.size() && i < typeNames.size(); ++i) {
        itemMap[names[i]].type = typeNames[i];
    }
    auto recipe = std::make_shared<DataRecipe>();
    recipe->build(recipeId, std::move(itemMap), std::move(itemList));
    return recipe;
}

Rtsi::Outcome Rtsi::receiveData(RtsiMsg::DataTxRx& package) {
    if (connectState_ != Started) {
        ERROR_LOG("RTSI not started, can't get data");
        return refusal(boost::system::errc::operation_not_permitted);
    }
    std::array<std::uint8_t, kPackageBufferSize> bytes;
    // Waits up to the reply timeout. Replies to other commands that arrive meanwhile are dropped,
    // so nothing else may be waiting for one.
    if (Outcome received = receivePackage(DataPackage, bytes.data(), bytes.size()); !received) {
        return received;
    }
    // Field by field from the bytes as received: the size in host order, then command and id.
    const std::uint16_t size = readHostSize(bytes.data());
    package.size = size;
    package.command = bytes[2];
    package.recipeId = bytes[3];
    // awaitPackage has refused sizes beyond `bytes`, so the copy reads only what was received. A
    // shorter payload leaves older bytes behind it in `package`; its size tells how many count.
    if (size > 4) {
        std::memcpy(package.payload, bytes.data() + 4, size - 4);
    }
    return {};
}

Rtsi::Outcome Rtsi::sendInputData(const std::shared_ptr<DataRecipe>& recipe) {
    if (!recipe) {
        return refusal(boost::system::errc::invalid_argument);
    }
    RtsiMsg::DataTxRx package{};
    if (!recipe->convertToMessage(&package, sizeof package)) {
        return refusal(boost::system::errc::message_size);
    }
    // The package's bytes in wire order: the size as built (big-endian), command, id, values.
    std::array<std::uint8_t, kPackageBufferSize> bytes;
    // Copied without a swap, as it is already in network order; the copy of the values below needs
    // the host's order and converts it. A size of 12 gives 8 bytes of values.
    std::memcpy(bytes.data(), &package.size, sizeof package.size);
    bytes[2] = package.command;
    bytes[3] = package.recipeId;
    const std::uint16_t size = ntohs(package.size);
    std::memcpy(bytes.data() + 4, package.payload, size - 4);
    // Passes the capacity of the buffer, but sendPackage stops at the size in the header, so the
    // unset bytes behind it are not sent.
    return sendPackage(bytes.data(), bytes.size());
}
