// Frame search and decoding per sensor type of the table (sensorTypes.h): the read loop's work
// per read, as the frame reader runs it (the phase-locked search, the check that the values are
// finite), beside the plain scan (plain::scan) as a baseline the daemon does not run; and the
// sender thread's (one decode per 4-ms cycle, plus the printed lines).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/console.h"
#include "sensor/finiteValues.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "sensor/sensorTypes.h"
#include "support/frameTally.h"
#include "support/sensorStreams.h"

namespace {

void sensorTypes(benchmark::internal::Benchmark* b) {
    for (const SensorType& type : kSensorTypes) {
        b->Arg(type.code);
    }
}

// What a streaming sensor at rest sends (the tests' generator: values with a few counts of
// noise, frames back to back), joined half a frame in, and endless: the bytes run on from the
// start once they are through, a whole number of frames later, so the stream keeps its phase.
class Line {
public:
    explicit Line(const Protocol& protocol)
        : size_(static_cast<std::size_t>(protocol.getBuffSize())),
          stream_(streams::Generator(protocol, streams::Model::Rest, 1).generate(kFrames)) {
        // A chunk that begins near the end reads on into a copy of the start.
        bytes_ = stream_.bytes;
        bytes_.insert(bytes_.end(), stream_.bytes.begin(), stream_.bytes.begin() + static_cast<std::ptrdiff_t>(3 * size_));
        at_ = size_ / 2;
    }

    // The next `length` bytes of the line.
    const unsigned char* next(std::size_t length) {
        const unsigned char* bytes = bytes_.data() + at_;
        at_ += length;
        if (at_ >= stream_.bytes.size()) {
            at_ -= stream_.bytes.size();
        }
        return bytes;
    }

    // A true frame of the stream.
    const unsigned char* frame() const { return stream_.bytes.data() + stream_.starts.front(); }

private:
    static constexpr std::size_t kFrames = 4000;
    std::size_t size_;
    streams::Stream stream_;
    std::vector<unsigned char> bytes_;
    std::size_t at_ = 0;
};

// What the daemon runs: the frame reader hands the bytes of each read to
// FrameReader::scanChunk, which searches them with the run's FramePhase and takes a confirmed
// frame when its values are finite (the figures below leave out scanChunk's diagnostics
// counters and its copy under the lock). Two frame lengths per iteration, read as one read.
void BM_PhaseSearch(benchmark::State& state) {
    const Protocol& protocol = *protocolForType(static_cast<int>(state.range(0)));
    const auto chunkSize = 2 * static_cast<std::size_t>(protocol.getBuffSize());
    Line line(protocol);
    FramePhase phase(protocol.frameMark());
    unsigned char frame[FramePhase::kMaxFrame];
    std::int64_t taken = 0;
    auto read = [&] {
        if (phase.scan(frame, line.next(chunkSize), static_cast<int>(chunkSize)).taken && decodesFinite(protocol, frame)) {
            ++taken;
        }
        phase.lineDrained();
    };
    for (std::uint32_t i = 0; i < 2 * FramePhase::kLockFrames; ++i) {  // locked before the timing
        read();
    }
    taken = 0;
    for (auto _ : state) {
        read();
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    // A streaming sensor gives a frame in nearly every read once the search has locked.
    if (10 * taken < 9 * state.iterations()) {
        state.SkipWithError("the search did not take the streaming frames");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunkSize));
    state.SetLabel(std::to_string(protocol.getBuffSize()) + "-byte frame, as the read loop runs it");
}
BENCHMARK(BM_PhaseSearch)->Apply(sensorTypes);

// Baseline, not run by the daemon: the plain scan (plain::scan) for the newest frame in
// each chunk of the same line, which the phase-locked search replaced.
void BM_PlainScanBaseline(benchmark::State& state) {
    const Protocol& protocol = *protocolForType(static_cast<int>(state.range(0)));
    const auto chunkSize = 2 * static_cast<std::size_t>(protocol.getBuffSize());
    Line line(protocol);
    std::vector<unsigned char> frame(static_cast<std::size_t>(protocol.getBuffSize()), 0);
    for (auto _ : state) {
        plain::scan(protocol, frame.data(), line.next(chunkSize), static_cast<int>(chunkSize));
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    if (frame == std::vector<unsigned char>(frame.size(), 0)) {
        state.SkipWithError("scan did not find a frame");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunkSize));
    state.SetLabel(std::to_string(protocol.getBuffSize()) + "-byte frame, baseline: not run by the daemon");
}
BENCHMARK(BM_PlainScanBaseline)->Apply(sensorTypes);

// As the sender does it: a fresh vector per cycle.
void BM_Decode(benchmark::State& state) {
    const Protocol& protocol = *protocolForType(static_cast<int>(state.range(0)));
    const Line line(protocol);
    const unsigned char* frame = line.frame();
    for (auto _ : state) {
        std::vector<double> values;
        protocol.analysis(values, frame);
        benchmark::DoNotOptimize(values.data());
    }
    std::vector<double> values;
    protocol.analysis(values, frame);
    if (values.size() != 6) {
        state.SkipWithError("decoder gave no six values");
    }
}
BENCHMARK(BM_Decode)->Apply(sensorTypes);

// The text of one cycle's six "index: " lines (built, not written).
void BM_FormatSixLines(benchmark::State& state) {
    const double values[6] = {14.699999809265137, -22.049999237060547, 29.399999618530273,
                              -4.9, 2.45, -1.225};
    for (auto _ : state) {
        std::string lines;
        for (std::size_t i = 0; i < 6; ++i) {
            lines += "index: " + std::to_string(i) + " : " + console::formatDouble(values[i]) + "\n";
        }
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_FormatSixLines);

}  // namespace
