#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

// The one DNS exchange the daemon makes (RFC 1035): the addresses of a name, asked of a
// recursive name server. Messages are built and read as bytes; no socket is touched here.
namespace dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, aaaa = 28 };

// A query with recursion desired for `name` (labels between dots; a final dot is allowed);
// nothing for a name that cannot be asked (an empty label, one over 63 bytes, over 253 in all).
std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name, RecordType type);

struct Answer {
    enum class Kind {
        notOurs,       // not the answer to this query (another id or question, not an answer): wait on
        addresses,     // the name's addresses, CNAMEs followed
        noData,        // the name is there, with no address of this type
        noSuchName,    // the name is not there (NXDOMAIN)
        serverFailed,  // the server could not answer (SERVFAIL, REFUSED, ...): ask another
        malformed,     // cut short or wrong where it should not be: ask another
    };
    Kind kind = Kind::notOurs;
    std::vector<boost::asio::ip::address> addresses;
    bool truncated = false;  // the server said its answer did not fit (TC)
};

// Reads a message as the answer to the query of `id`, `name` and `type`: its id, the question
// it repeats (name in any case, type, class) and its being an answer must all match, else it
// is someone else's. Addresses of records whose name is the one asked or a CNAME on the way
// to it count; a truncated answer yields the whole records it holds.
Answer readAnswer(std::span<const std::uint8_t> message, std::uint16_t id, std::string_view name, RecordType type);

}  // namespace dns
