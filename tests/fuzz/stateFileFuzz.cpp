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
    const Result<Configuration> decoded = stateFormat::decode(bytes);
    // A reason that says something whenever there is no configuration.
    if (!decoded && decoded.error().text.empty()) {
        std::abort();
    }
    if (decoded) {
        const auto encoded = stateFormat::encode(decoded.value());
        if (!encoded || *encoded != bytes) {
            std::abort();
        }
    }
    return 0;
}
