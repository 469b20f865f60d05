// The controller link's receive path fed with a peer's byte stream: package framing with
// several awaited commands and buffer sizes, control replies, subscription replies with the
// recipes built from them, and data packages decoded into those recipes.
//
// Input: byte 0 chooses the script; bytes 1-2 (big-endian) the length of an item-name text
// that follows (for the output subscription); everything after it is what the controller sends.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loopbackPeer.h"
#include "rtsi/dataRecipe.h"
#include "rtsi/rtsi.h"

namespace {

// Inputs are cut to this, so a whole stream always fits the loopback's socket buffers.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxNames = 4096;
constexpr int kMaxPackages = 64;

const Rtsi::Command kCommands[] = {Rtsi::TextMessage, Rtsi::InputSubscribe, Rtsi::OutputSubscribe,
                                   Rtsi::Pause,       Rtsi::Start,          Rtsi::DataPackage,
                                   Rtsi::VersionCheck, Rtsi::ControllerVersionGet};
// Reply buffers of the control requests, one byte either side, and the package buffer.
const int kBufferSizes[] = {3, 4, 5, 18, 19, 20, 64, Rtsi::kPackageBufferSize};

void touchValues(const std::shared_ptr<Rtsi::DataRecipe>& recipe) {
    if (!recipe) {
        return;
    }
    // As the feedback subscription reads them: six doubles of every listed item.
    for (const std::string& name : recipe->itemList()) {
        for (int i = 0; i < 6; ++i) {
            static_cast<void>((*recipe)[name].get<double>(i));
        }
    }
    // Encoding what was decoded must work in place like any input recipe.
    RtsiMsg::DataTxRx package{};
    recipe->convertToMessage(&package, sizeof package);
}

// Framing alone: one awaited command after another, each into a buffer of exactly its size,
// so that a write past the buffer shows at once.
void framingScript(Rtsi& rtsi, std::uint8_t choice) {
    for (int i = 0; i < kMaxPackages; ++i) {
        const Rtsi::Command command = kCommands[(choice + i) % std::size(kCommands)];
        const int size = kBufferSizes[(choice / 8 + i) % std::size(kBufferSizes)];
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
        // A refusal (buffer too small, skipped whole) leaves the stream on the next header;
        // any other failure means the stream has ended or the link was dropped.
        const Rtsi::Outcome received = rtsi.receivePackage(command, buffer.data(), size);
        if (received) {
            // Delivered: the awaited command, with its size in host order and within the buffer.
            std::uint16_t delivered = 0;
            std::memcpy(&delivered, buffer.data(), sizeof delivered);
            if (buffer[2] != command || delivered < 3 || delivered > size) {
                std::abort();
            }
        } else if (Rtsi::linkBroken(received.error())) {
            return;
        }
    }
}

// A session as the daemon's users run it, replies and data from the stream.
void sessionScript(Rtsi& rtsi, const std::string& names) {
    rtsi.versionCheck();
    const Rtsi::Subscription output = rtsi.outputSubscribe(names, 250.0);
    const Rtsi::Subscription input = rtsi.inputSubscribe("external_force_torque");
    if (input) {
        touchValues(input.value());
    }
    rtsi.start();
    for (int i = 0; i < kMaxPackages; ++i) {
        RtsiMsg::DataTxRx package{};
        const Rtsi::Outcome received = rtsi.receiveData(package);
        if (!received && Rtsi::linkBroken(received.error())) {
            break;
        }
        if (received && output && package.recipeId == output.value()->id()) {
            output.value()->setValueFromMessage(package);
            touchValues(output.value());
        }
    }
    rtsi.state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    size = std::min(size, kMaxInput);
    const std::uint8_t choice = data[0];
    const std::size_t namesLength = std::min<std::size_t>({static_cast<std::size_t>(data[1] << 8 | data[2]), kMaxNames, size - 3});
    std::string names(reinterpret_cast<const char*>(data + 3), namesLength);
    if (names.empty()) {
        names = "actual_TCP_force,ft_raw_wrench";
    }
    const std::uint8_t* stream = data + 3 + namesLength;
    const std::size_t streamLength = size - 3 - namesLength;

    LoopbackPeer& peer = LoopbackPeer::instance();
    {
        Rtsi rtsi;
        // Hundreds of thousands of short connections leave the loopback's connection table
        // crowded (connections in TIME_WAIT), so a connect may be refused now and then: retry.
        Rtsi::Outcome connected = rtsi.connect("127.0.0.1", peer.port());
        for (int attempt = 1; attempt < 200 && !connected; ++attempt) {
            ::usleep(5000);
            connected = rtsi.connect("127.0.0.1", peer.port());
        }
        if (!connected) {
            std::fprintf(stderr, "no loopback connection: %s\n", connected.error().message().c_str());
            std::abort();
        }
        peer.serve(stream, streamLength);
        if (choice & 1) {
            sessionScript(rtsi, names);
        } else {
            framingScript(rtsi, static_cast<std::uint8_t>(choice >> 1));
        }
        peer.drop();
        rtsi.disconnect();
    }
    return 0;
}
