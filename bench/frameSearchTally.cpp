// Wrong frames per million reads: the plain scan (plain::scan) beside the phase-locked search, on the
// generated streams of every sensor type and data model read back to back (each read one to
// three frame lengths, at random), at every alignment, over several seeds; how late the frames
// taken are; and the same on streams of a faulty line, with how soon frames come again after a
// fault. Then the phase-locked search on a sensor that pauses after every frame (each write
// read whole, then the line quiet). Prints three Markdown tables (scripts/bench.sh puts them
// into docs/performance.md).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/frameTally.h"
#include "support/sensorStreams.h"

namespace {

struct Sums {
    streams::Tally plain, locked;

    void add(const streams::Tally& a, const streams::Tally& b) {
        plain.reads += a.reads, plain.wrong += a.wrong, plain.taken += a.taken;
        locked.reads += b.reads, locked.wrong += b.wrong, locked.taken += b.taken;
        plain.lateBytes.insert(plain.lateBytes.end(), a.lateBytes.begin(), a.lateBytes.end());
        locked.lateBytes.insert(locked.lateBytes.end(), b.lateBytes.begin(), b.lateBytes.end());
        locked.recoveryFrames.insert(locked.recoveryFrames.end(), b.recoveryFrames.begin(), b.recoveryFrames.end());
    }
};

// Both searches on the stream read back to back at every alignment; with pauses, each write is
// a read of its own wherever the stream begins, so one alignment.
void runAlignments(const Protocol& p, const streams::Stream& whole, Sums& sums,
                   streams::Reads reads = streams::Reads::Chunks) {
    const int size = p.getBuffSize();
    const int alignments = reads == streams::Reads::Chunks ? 2 * size : 1;
    for (int align = 0; align < alignments; ++align) {
        const streams::Stream s = streams::Generator::cropped(whole, static_cast<std::size_t>(align));
        streams::PlainSearch plain(p);
        const streams::Tally a = streams::tally(s, p.frameMark(), plain, reads);
        streams::PhaseSearch phase(p.frameMark());
        const streams::Tally b = streams::tally(s, p.frameMark(), phase, reads);
        sums.add(a, b);
    }
}

// Median / p99 / max of a search's frames taken, late by (frame lengths).
std::string lateness(const streams::Tally& t, int size) {
    char text[64];
    const auto frames = [size](std::uint32_t bytes) { return static_cast<double>(bytes) / size; };
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", frames(streams::percentile(t.lateBytes, 50)),
                  frames(streams::percentile(t.lateBytes, 99)), frames(streams::percentile(t.lateBytes, 100)));
    return text;
}

double perMillion(const streams::Tally& t) {
    return t.reads == 0 ? 0.0 : 1e6 * static_cast<double>(t.wrong) / static_cast<double>(t.reads);
}

double share(const streams::Tally& t) {
    return t.reads == 0 ? 0.0 : 100.0 * static_cast<double>(t.taken) / static_cast<double>(t.reads);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frameCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    const std::uint32_t seeds = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4;
    std::vector<const Protocol*> types;
    for (int code = 0; protocolForType(code)->getType() != -1; ++code) {
        types.push_back(protocolForType(code));
    }

    const streams::Model models[] = {streams::Model::Clean, streams::Model::Rest, streams::Model::NearPattern,
                                     streams::Model::Stray, streams::Model::MarkInData};
    std::printf("| type | frame bytes | data model | reads | plain scan (plain::scan): wrong per million reads | "
                "phase-locked search: wrong per million reads | phase-locked search: reads with a frame | "
                "frame taken, late by (frame lengths) median / p99 / max: plain scan | phase-locked search |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Protocol* p : types) {
        const int size = p->getBuffSize();
        for (streams::Model model : models) {
            Sums sums;
            for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
                runAlignments(*p, streams::Generator(*p, model, seed).generate(frameCount), sums);
            }
            std::printf("| %d | %d | %s | %llu | %.0f | %.0f | %.1f %% | %s | %s |\n", p->getType(), size,
                        streams::modelName(model), static_cast<unsigned long long>(sums.plain.reads), perMillion(sums.plain),
                        perMillion(sums.locked), share(sums.locked), lateness(sums.plain, size).c_str(),
                        lateness(sums.locked, size).c_str());
        }
    }

    // Faults every tenth frame (a lone mark also after every frame) for the wrong frames, and
    // 50 to 150 frames apart for how soon frames come again.
    struct Fault {
        streams::LineFault fault;
        int every;
        const char* name;
    };
    const Fault faults[] = {
        {streams::LineFault::LostByte, 10, "a byte lost in every 10th frame"},
        {streams::LineFault::CutFrame, 10, "a frame cut short before every 10th"},
        {streams::LineFault::LoneMark, 1, "a lone mark after every frame"},
        {streams::LineFault::LoneMark, 10, "a lone mark after every 10th frame"},
        {streams::LineFault::ExtraByte, 1, "a byte after every frame"},
        {streams::LineFault::ExtraByte, 10, "a byte after every 10th frame"},
    };
    std::printf("\n| type | line | data model | reads | plain scan: wrong per million reads | "
                "phase-locked search: wrong per million reads | phase-locked search: reads with a frame | "
                "same fault 50 to 150 frames apart: frames again after (frame lengths) median / max |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Protocol* p : types) {
        for (const Fault& f : faults) {
            for (streams::Model model : {streams::Model::Rest, streams::Model::NearPattern}) {
                Sums sums, spaced;
                for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
                    runAlignments(*p, streams::Generator(*p, model, seed).withFault(f.fault, f.every).generate(frameCount), sums);
                    if (f.every != 1) {
                        runAlignments(*p, streams::Generator(*p, model, seed).withFault(f.fault, 0).generate(frameCount), spaced);
                    }
                }
                const std::vector<std::uint32_t>& recovery = spaced.locked.recoveryFrames;
                char again[48] = "no frame";
                if (!recovery.empty()) {
                    std::snprintf(again, sizeof again, "%u / %u", streams::percentile(recovery, 50), streams::percentile(recovery, 100));
                } else if (f.every != 1) {
                    std::snprintf(again, sizeof again, "-");
                }
                std::printf("| %d | %s | %s | %llu | %.0f | %.0f | %.1f %% | %s |\n", p->getType(), f.name, streams::modelName(model),
                            static_cast<unsigned long long>(sums.plain.reads), perMillion(sums.plain), perMillion(sums.locked),
                            share(sums.locked), f.every == 1 ? "-" : again);
            }
        }
    }

    // A sensor that pauses after every frame: the quiet at a frame's end confirms it, and the
    // pauses tell the true phase from one the data carries in every frame.
    struct Paused {
        streams::Model model;
        streams::LineFault fault;
        int every;
        const char* name;
    };
    const Paused paused[] = {
        {streams::Model::Rest, streams::LineFault::None, 0, "rest"},
        {streams::Model::NearPattern, streams::LineFault::None, 0, "near-pattern"},
        {streams::Model::MarkInData, streams::LineFault::None, 0, "mark in data"},
        {streams::Model::Rest, streams::LineFault::ExtraByte, 1, "rest, a byte after every frame"},
        {streams::Model::Rest, streams::LineFault::LostByte, 10, "rest, a byte lost in every 10th frame"},
    };
    std::printf("\n| type | data model, line | reads | plain scan: wrong per million reads | "
                "phase-locked search: wrong per million reads | phase-locked search: reads with a frame | "
                "frame taken, late by (frame lengths) median / p99 / max: phase-locked search |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Protocol* p : types) {
        for (const Paused& c : paused) {
            Sums sums;
            for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
                runAlignments(*p, streams::Generator(*p, c.model, seed).withFault(c.fault, c.every).generate(frameCount), sums,
                              streams::Reads::Writes);
            }
            std::printf("| %d | %s | %llu | %.0f | %.0f | %.1f %% | %s |\n", p->getType(), c.name,
                        static_cast<unsigned long long>(sums.plain.reads), perMillion(sums.plain), perMillion(sums.locked),
                        share(sums.locked), lateness(sums.locked, p->getBuffSize()).c_str());
        }
    }
    return 0;
}
