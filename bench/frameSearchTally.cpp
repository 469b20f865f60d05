// Wrong frames per million chunks: the plain scan (scanData) beside the phase-locked search, on the
// generated streams of every sensor type and data model, at every alignment, over several
// seeds. Prints a Markdown table (scripts/bench.sh puts it into docs/performance.md).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/sensorStreams.h"

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    const std::uint32_t seeds = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4;
    const streams::Model models[] = {streams::Model::Clean, streams::Model::Rest, streams::Model::NearPattern,
                                     streams::Model::Stray};
    std::printf("| type | frame bytes | data model | chunks | plain scan (scanData): wrong per million chunks | "
                "phase-locked search: wrong per million chunks | phase-locked search: chunks with a frame |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int code = 0;; ++code) {
        const Protocol* p = protocolForType(code);
        if (p->getType() == -1) {
            break;
        }
        const int size = p->getBuffSize();
        for (streams::Model model : models) {
            streams::Tally plain, locked;
            for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
                const streams::Stream whole = streams::Generator(*p, model, seed).generate(frames);
                for (int align = 0; align < 2 * size; ++align) {
                    const streams::Stream s = streams::Generator::cropped(whole, static_cast<std::size_t>(align));
                    const streams::Tally a = streams::tally(s, size, streams::plainScan(*p));
                    FramePhase phase(p->frameMark());
                    const streams::Tally b = streams::tally(s, size, [&phase](unsigned char* f, const unsigned char* c, int n) {
                        return phase.scan(f, c, n);
                    });
                    plain.chunks += a.chunks, plain.wrong += a.wrong, plain.taken += a.taken;
                    locked.chunks += b.chunks, locked.wrong += b.wrong, locked.taken += b.taken;
                }
            }
            const auto perMillion = [](const streams::Tally& t) { return 1e6 * static_cast<double>(t.wrong) / static_cast<double>(t.chunks); };
            std::printf("| %d | %d | %s | %llu | %.0f | %.0f | %.1f %% |\n", code, size, streams::modelName(model),
                        static_cast<unsigned long long>(plain.chunks), perMillion(plain), perMillion(locked),
                        100.0 * static_cast<double>(locked.taken) / static_cast<double>(locked.chunks));
        }
    }
    return 0;
}
