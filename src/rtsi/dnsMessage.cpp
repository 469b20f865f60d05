/*
 * Turns a host name into the bytes of a DNS query and picks the addresses out of the bytes that
 * come back. Both directions reduce names to one lowered wire form, so the question and the record
 * owners compare as plain strings. readAnswer matches header and question, has answerRecords
 * collect CNAME and address records, and lets addressesOf follow the aliases among them. One
 * Reader serves these steps in message order; its failure flag stays set once raised, so several
 * reads can be checked together.
 */
#include "rtsi/dnsMessage.h"

#include <algorithm>
#include <array>

namespace dns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxWireName = 255;  // length bytes and the final zero included
constexpr std::uint16_t kClassIn = 1;
// A chain of CNAMEs longer than this is a loop or an attack; real ones take one or two steps.
constexpr int kMaxAliases = 16;
// Compression pointers followed for one name: a loop of them would never end otherwise.
constexpr int kMaxPointers = 64;

// Masks for the header's second 16-bit word. In 0x8183 the response bit is set, opcode and
// truncation are zero, and the low four bits give 3, kNameError.
constexpr std::uint16_t kResponse = 0x8000;
constexpr std::uint16_t kOpcode = 0x7800;
constexpr std::uint16_t kTruncated = 0x0200;
constexpr std::uint16_t kRecursionDesired = 0x0100;
constexpr std::uint16_t kResponseCode = 0x000F;
constexpr std::uint16_t kNoError = 0;
constexpr std::uint16_t kNameError = 3;

// Names are compared in wire form with ASCII letters lowered: DNS names match in any case.
using WireName = std::string;

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each label becomes a length byte and its letters, and a zero ends the name: "Ab.com" gives 2 a b
// 3 c o m 0. An empty name, and so also ".", gives nothing.
std::optional<WireName> wireName(std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return std::nullopt;
    }
    WireName wire;
    std::size_t start = 0;
    // The bound includes name.size() so that an empty last label is seen: "a.." loses one dot,
    // then the second round starts at 2, equal to the size, and finds length 0.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::size_t length = dot - start;
        if (length == 0 || length > kMaxLabel) {
            return std::nullopt;
        }
        wire.push_back(static_cast<char>(length));
        for (std::size_t i = start; i < dot; ++i) {
            wire.push_back(lowered(name[i]));
        }
        start = dot + 1;
    }
    wire.push_back('\0');
    if (wire.size() > kMaxWireName) {
        return std::nullopt;
    }
    return wire;
}

// Reads the message from the front, every read checked against its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

    std::size_t offset() const { return offset_; }
    bool failed() const { return failed_; }

    std::uint16_t u16() {
        if (!has(2)) {
            return 0;
        }
        const std::uint16_t value = static_cast<std::uint16_t>(message_[offset_] << 8 | message_[offset_ + 1]);
        offset_ += 2;
        return value;
    }
    void skip(std::size_t bytes) {
        if (has(bytes)) {
            offset_ += bytes;
        }
    }
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (!has(count)) {
            return {};
        }
        const auto taken = message_.subspan(offset_, count);
        offset_ += count;
        return taken;
    }
    // The name at the current place, compression pointers followed; the place moves past it.
    WireName name() {
        std::size_t next = offset_;
        WireName wire = nameAt(offset_, next);
        offset_ = next;
        return wire;
    }
    // The name that starts at `at` (a CNAME's target); `next` is where its first form ends.
    WireName nameAt(std::size_t at, std::size_t& next) {
        WireName wire;
        bool jumped = false;
        int pointers = 0;
        for (;;) {
            if (at >= message_.size()) {
                return fail();
            }
            const std::uint8_t length = message_[at];
            // Both top bits set make a two-byte pointer whose other 14 bits count from the
            // message's start: 0xC0 0x0C goes on at 12, just after the header.
            if ((length & 0xC0) == 0xC0) {
                if (at + 1 >= message_.size() || ++pointers > kMaxPointers) {
                    return fail();
                }
                // The first jump alone fixes next, as the caller resumes reading right after that
                // pointer; later jumps happen elsewhere in the message.
                if (!jumped) {
                    next = at + 2;
                }
                jumped = true;
                at = static_cast<std::size_t>((length & 0x3F) << 8 | message_[at + 1]);
                continue;
            }
            if ((length & 0xC0) != 0 || at + 1 + length > message_.size() ||
                wire.size() + 1 + length + 1 > kMaxWireName) {
                return fail();
            }
            wire.push_back(static_cast<char>(length));
            for (std::size_t i = 0; i < length; ++i) {
                wire.push_back(lowered(static_cast<char>(message_[at + 1 + i])));
            }
            at += 1 + length;
            if (length == 0) {
                if (!jumped) {
                    next = at;
                }
                return wire;
            }
        }
    }

private:
    bool has(std::size_t count) {
        // offset_ never passes the message's size, so the subtraction cannot wrap, as offset_ +
        // count could for a huge count. Once failed_ is set, every later call is refused.
        if (failed_ || message_.size() - offset_ < count) {
            failed_ = true;
            return false;
        }
        return true;
    }
    WireName fail() {
        failed_ = true;
        return {};
    }

    std::span<const std::uint8_t> message_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

// A kept record carries either an alias or an address, never both; type says cname or the type
// asked for.
struct Record {
    WireName owner;
    RecordType type;
    WireName alias;  // a CNAME's target
    std::optional<boost::asio::ip::address> address;
};

// The answer section's records that can matter: CNAMEs and addresses of the type asked, of
// class IN. Stops at the first record that does not read whole (`whole` then false).
std::vector<Record> answerRecords(Reader& reader, std::uint16_t count, RecordType type, bool& whole) {
    std::vector<Record> records;
    for (std::uint16_t i = 0; i < count && !reader.failed(); ++i) {
        Record record{reader.name(), type, {}, std::nullopt};
        const std::uint16_t recordType = reader.u16();
        const std::uint16_t recordClass = reader.u16();
        reader.skip(4);  // time to live: every lookup asks anew
        const std::uint16_t length = reader.u16();
        const std::size_t dataStart = reader.offset();
        // The data is taken before any filtering, so a record that is passed over still leaves the
        // reader at the start of the next one.
        const std::span<const std::uint8_t> data = reader.bytes(length);
        if (reader.failed() || recordClass != kClassIn) {
            continue;
        }
        if (recordType == static_cast<std::uint16_t>(RecordType::cname)) {
            std::size_t end = 0;
            record.type = RecordType::cname;
            // Read from the whole message instead of from data, because the target may be
            // compressed with pointers to earlier names. The reader already stands past the
            // record, so end is not used.
            record.alias = reader.nameAt(dataStart, end);
            if (!reader.failed()) {
                records.push_back(std::move(record));
            }
        } else if (recordType == static_cast<std::uint16_t>(type) && type == RecordType::a && data.size() == 4) {
            // An address record with any other data length fails the condition above and is
            // skipped without failing the message.
            std::array<unsigned char, 4> bytes{};
            std::copy(data.begin(), data.end(), bytes.begin());
            record.address = boost::asio::ip::address_v4(bytes);
            records.push_back(std::move(record));
        } else if (recordType == static_cast<std::uint16_t>(type) && type == RecordType::aaaa && data.size() == 16) {
            std::array<unsigned char, 16> bytes{};
            std::copy(data.begin(), data.end(), bytes.begin());
            record.address = boost::asio::ip::address_v6(bytes);
            records.push_back(std::move(record));
        }
    }
    whole = !reader.failed();
    return records;
}

// The addresses of `name` among the records, through the CNAMEs that lead from it.
std::vector<boost::asio::ip::address> addressesOf(const WireName& name, const std::vector<Record>& records) {
    std::vector<WireName> chain = {name};
    // Records may come in any order, so each step searches them all for a CNAME owned by the
    // chain's last name. With www to a and a to b, the chain becomes www, a, b; a target already
    // in it ends the walk.
    for (int step = 0; step < kMaxAliases; ++step) {
        const auto alias = std::find_if(records.begin(), records.end(), [&](const Record& r) {
            return r.type == RecordType::cname && r.owner == chain.back();
        });
        if (alias == records.end() || std::find(chain.begin(), chain.end(), alias->alias) != chain.end()) {
            break;
        }
        chain.push_back(alias->alias);
    }
    std::vector<boost::asio::ip::address> addresses;
    // Owners anywhere in the chain count, and an address given twice is kept once, at the place of
    // its first record.
    for (const Record& record : records) {
        if (record.address && std::find(chain.begin(), chain.end(), record.owner) != chain.end() &&
            std::find(addresses.begin(), addresses.end(), *record.address) == addresses.end()) {
            addresses.push_back(*record.address);
        }
    }
    return addresses;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name, RecordType type) {
    const std::optional<WireName> wire = wireName(name);
    if (!wire) {
        return std::nullopt;
    }
    // Twelve header bytes: the id high byte first, flags 0x0100, one question and three zero
    // counts. Id 0x1234 starts the query with 0x12 0x34.
    std::vector<std::uint8_t> query = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), kRecursionDesired >> 8, 0, 0, 1, 0, 0, 0, 0,
        0, 0};
    query.insert(query.end(), wire->begin(), wire->end());
    const auto code = static_cast<std::uint16_t>(type);
    query.insert(query.end(), {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0, kClassIn});
    return query;
}

Answer readAnswer(std::span<const std::uint8_t> message, std::uint16_t id, std::string_view name, RecordType type) {
    Answer answer;
    const std::optional<WireName> asked = wireName(name);
    Reader reader(message);
    const std::uint16_t answerId = reader.u16();
    const std::uint16_t flags = reader.u16();
    const std::uint16_t questions = reader.u16();
    const std::uint16_t answers = reader.u16();
    reader.skip(4);  // authority and additional records: not needed for an address
    // One check covers the reads above, since a read past the end gives 0 and sets the flag. Until
    // the question has matched too, answer keeps its default kind, notOurs.
    if (!asked || reader.failed() || answerId != id || (flags & kResponse) == 0 || (flags & kOpcode) != 0 ||
        questions != 1) {
        return answer;  // notOurs
    }
    const WireName question = reader.name();
    const std::uint16_t questionType = reader.u16();
    const std::uint16_t questionClass = reader.u16();
    if (reader.failed() || question != *asked || questionType != static_cast<std::uint16_t>(type) ||
        questionClass != kClassIn) {
        return answer;
    }
    // Set before the response code is looked at, so the flag is also there in the kinds that
    // return early.
    answer.truncated = (flags & kTruncated) != 0;
    switch (flags & kResponseCode) {
        case kNoError:
            break;
        case kNameError:
            answer.kind = Answer::Kind::noSuchName;
            return answer;
        default:
            answer.kind = Answer::Kind::serverFailed;
            return answer;
    }
    bool whole = true;
    const std::vector<Record> records = answerRecords(reader, answers, type, whole);
    // A record cut off at the end is accepted only when the server set the truncation bit; the
    // whole records before it are then still used.
    if (!whole && !answer.truncated) {
        answer.kind = Answer::Kind::malformed;  // whatever it held is not to be trusted
        return answer;
    }
    answer.addresses = addressesOf(*asked, records);
    if (!answer.addresses.empty()) {
        answer.kind = Answer::Kind::addresses;
    } else {
        answer.kind = Answer::Kind::noData;  // truncated: the caller asks again over TCP
    }
    return answer;
}

}  // namespace dns
