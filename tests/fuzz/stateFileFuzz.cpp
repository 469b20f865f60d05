// The kept configuration's decoder on arbitrary file contents: it never crashes or reads past
// the bytes, and what it takes up is exactly what the encoder writes for that configuration
// (the format has one form per configuration, so a changed file is never taken for another).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/stateFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const stateFormat::Decoded decoded = stateFormat::decode(bytes);
    // Either a configuration or a reason, never both or neither.
    if (decoded.configuration.has_value() != decoded.problem.empty()) {
        std::abort();
    }
    if (decoded.configuration) {
        const auto encoded = stateFormat::encode(*decoded.configuration);
        if (!encoded || *encoded != bytes) {
            std::abort();
        }
    }
    return 0;
}
