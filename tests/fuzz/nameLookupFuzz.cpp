// What the name lookup reads from elsewhere, on arbitrary bytes: a name server's reply (the
// first byte chooses the question's type, the next two the query's id), resolv.conf and the
// hosts file. Nothing crashes or reads past the bytes; a reply yields addresses exactly when it
// says it does, only of the type asked, and resolv.conf's values stay within their bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "rtsi/dnsMessage.h"
#include "rtsi/resolverConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::uint16_t id = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (choice % 4) {
        case 0:
        case 1: {
            const dns::RecordType type = choice % 4 == 0 ? dns::RecordType::a : dns::RecordType::aaaa;
            const dns::Answer answer = dns::readAnswer(rest, id, "robot.plant.example", type);
            if ((answer.kind == dns::Answer::Kind::addresses) == answer.addresses.empty()) {
                std::abort();
            }
            for (const auto& address : answer.addresses) {
                if (address.is_v4() != (type == dns::RecordType::a)) {
                    std::abort();
                }
            }
            break;
        }
        case 2: {
            const ResolverConfig config = parseResolvConf(text);
            if (config.nameservers.empty() || config.nameservers.size() > 3 || config.search.size() > 6 ||
                config.ndots < 0 || config.ndots > 15 || config.timeoutS < 1 || config.timeoutS > 30 ||
                config.attempts < 1 || config.attempts > 5) {
                std::abort();
            }
            if (candidateNames("robot", config).size() != config.search.size() + 1) {
                std::abort();
            }
            break;
        }
        default:
            hostsFileAddresses(text, "controller");
            break;
    }
    return 0;
}
