/*
 * Turns a configuration into a small text record and back. encode writes a magic line with the
 * format version, three named fields and a CRC-32 line over everything before it. decode walks the
 * same order with a Reader, whose offset moves forward as pieces match, and hands out a
 * configuration only after the checksum agrees. A change to the order or spelling on one side has
 * to be made on the other as well.
 */
#include "core/stateFormat.h"

#include <array>
#include <climits>
#include <cstdio>

namespace stateFormat {

namespace {

constexpr std::string_view kMagic = "halvornd configuration ";

// Entry n is the result of eight single-bit steps on the byte n, which lets crc32 take a whole
// byte per lookup. Another constant or shift direction would make files already kept fail their
// checksum.
std::array<std::uint32_t, 256> crcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < table.size(); ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

// Reads the record from the front; the first thing missing or wrong decides the problem.
class Reader {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }

    // A literal: what is there must be it, and a file ending inside it is cut short.
    bool literal(std::string_view text, const char* otherwise) {
        const std::string_view rest = bytes_.substr(offset_, text.size());
        // Compares only as many bytes as are left, so a wrong byte is told apart from a file that
        // merely ends early: "cr" at the end matches the start of "crc32 " and counts as
        // truncated.
        if (rest != text.substr(0, rest.size())) {
            return fail(otherwise);
        }
        if (rest.size() < text.size()) {
            return fail("it is truncated");
        }
        offset_ += text.size();
        return true;
    }

    // A decimal number in its one canonical form (no sign unless negative, no leading zero),
    // ended by `end`.
    bool number(char end, bool negativeAllowed, long long limit, long long& value) {
        std::size_t at = offset_;
        bool negative = false;
        if (negativeAllowed && at < bytes_.size() && bytes_[at] == '-') {
            negative = true;
            ++at;
        }
        const std::size_t digitsFrom = at;
        long long magnitude = 0;
        while (at < bytes_.size() && bytes_[at] >= '0' && bytes_[at] <= '9') {
            magnitude = magnitude * 10 + (bytes_[at] - '0');
            // Checked at each digit, so a long run of digits stops here before magnitude can
            // overflow. One above the limit still passes, because the lowest int has that
            // magnitude: with INT_MAX, 2147483648 goes on to the check after the loop, which
            // accepts it only behind a minus sign.
            if (magnitude > limit + 1) {
                return fail("it holds a number out of range");
            }
            ++at;
        }
        if (at == bytes_.size()) {
            return fail("it is truncated");
        }
        const std::size_t digits = at - digitsFrom;
        // One spelling per number: "007", "-0" and a lone "-" are all refused.
        if (bytes_[at] != end || digits == 0 || (digits > 1 && bytes_[digitsFrom] == '0') ||
            (negative && magnitude == 0)) {
            return fail("it is not in the expected form");
        }
        if (magnitude > limit + (negative ? 1 : 0)) {
            return fail("it holds a number out of range");
        }
        value = negative ? -magnitude : magnitude;
        offset_ = at + 1;
        return true;
    }

    // "<length> <bytes>\n"
    bool sized(std::string& value) {
        long long length = 0;
        if (!number(' ', false, static_cast<long long>(kMaxValueBytes), length)) {
            return false;
        }
        if (static_cast<std::size_t>(length) > kMaxValueBytes) {
            return fail("it holds a value longer than any name");
        }
        const std::size_t size = static_cast<std::size_t>(length);
        // The offset never passes the end, so the subtraction cannot wrap; the extra 1 is the
        // closing newline.
        if (bytes_.size() - offset_ < size + 1) {
            return fail("it is truncated");
        }
        if (bytes_[offset_ + size] != '\n') {
            return fail("it is not in the expected form");
        }
        value.assign(bytes_.substr(offset_, size));
        offset_ += size + 1;
        return true;
    }

    bool hex32(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 8; ++i) {
            if (offset_ == bytes_.size()) {
                return fail("it is truncated");
            }
            const char c = bytes_[offset_++];
            // Lowercase only, as encode prints it; "A" to "F" are refused.
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) {
                return fail("it is not in the expected form");
            }
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return literal("\n", "it is not in the expected form");
    }

private:
    bool fail(const char* problem) {
        // The first problem stands, and a later one does not replace it.
        if (problem_.empty()) {
            problem_ = problem;
        }
        return false;
    }

    std::string_view bytes_;
    std::size_t offset_ = 0;
    std::string problem_;
};

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
    static const std::array<std::uint32_t, 256> table = crcTable();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char byte : bytes) {
        c = table[(c ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

std::optional<std::string> encode(const Configuration& configuration) {
    // Refused here because decode would refuse such a length, leaving a file that could be written
    // but not read back.
    if (configuration.controllerHost.size() > kMaxValueBytes || configuration.portName.size() > kMaxValueBytes) {
        return std::nullopt;
    }
    std::string text(kMagic);
    text += std::to_string(kVersion) + "\n";
    text += "type_code " + std::to_string(configuration.typeCode) + "\n";
    text += "controller_host " + std::to_string(configuration.controllerHost.size()) + " ";
    text += configuration.controllerHost + "\n";
    text += "port_name " + std::to_string(configuration.portName.size()) + " ";
    text += configuration.portName + "\n";
    char checksum[16];
    // Padded to eight digits, since hex32 reads exactly eight. The sum covers the text up to and
    // including the newline after the port name.
    std::snprintf(checksum, sizeof checksum, "%08x", static_cast<unsigned>(crc32(text)));
    text += "crc32 ";
    text += checksum;
    text += "\n";
    return text;
}

Result<Configuration> decode(std::string_view bytes) {
    Reader reader(bytes);
    Configuration configuration;
    long long version = 0;
    long long typeCode = 0;
    std::uint32_t checksum = 0;
    if (!reader.literal(kMagic, "it is not a kept configuration of halvornd") ||
        !reader.number('\n', false, INT_MAX, version)) {
        return Failure{reader.problem()};
    }
    // Decided before the fields are read, so a record in another format is reported as that and
    // not as malformed.
    if (version != kVersion) {
        return Failure{"it is in format " + std::to_string(version) + ", which this version does not read"};
    }
    const bool read = reader.literal("type_code ", "it is not in the expected form") &&
                      reader.number('\n', true, INT_MAX, typeCode) &&
                      reader.literal("controller_host ", "it is not in the expected form") &&
                      reader.sized(configuration.controllerHost) &&
                      reader.literal("port_name ", "it is not in the expected form") &&
                      reader.sized(configuration.portName);
    if (!read) {
        return Failure{reader.problem()};
    }
    // Taken before the checksum line is read, so it marks the same range that encode summed.
    const std::size_t covered = reader.offset();
    if (!reader.literal("crc32 ", "it is not in the expected form") || !reader.hex32(checksum)) {
        return Failure{reader.problem()};
    }
    if (reader.offset() != bytes.size()) {
        return Failure{"it goes on after its end"};
    }
    if (crc32(bytes.substr(0, covered)) != checksum) {
        return Failure{"its checksum does not match"};
    }
    // The cast loses nothing: number has already held the value to the range of int.
    configuration.typeCode = static_cast<int>(typeCode);
    return configuration;
}

}  // namespace stateFormat
