#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration.h"
#include "log/result.h"

// The kept configuration as bytes: text an operator can read with cat, versioned, each value
// with its length (a name may hold any byte, a newline too), and a CRC-32 of everything before
// it on the last line, so a file cut short or changed in any byte is never taken for one:
//
//   halvornd configuration 1
//   type_code 0
//   controller_host 12 192.168.1.10
//   port_name 7 ttyUSB0
//   crc32 5599b1f5
namespace stateFormat {

constexpr int kVersion = 1;
// A host name or device path is far shorter; a longer value is not kept.
constexpr std::size_t kMaxValueBytes = 4096;
// What a file of two values at their longest takes, rounded up: anything longer is refused
// before it is read.
constexpr std::size_t kMaxFileBytes = 16384;

// CRC-32 (IEEE 802.3, as zlib and Ethernet compute it).
std::uint32_t crc32(std::string_view bytes);

// Nothing when a value is longer than kMaxValueBytes.
std::optional<std::string> encode(const Configuration& configuration);

// The configuration, or why there is none, for one line: "it is truncated", "its checksum does
// not match", ...
Result<Configuration> decode(std::string_view bytes);

}  // namespace stateFormat
