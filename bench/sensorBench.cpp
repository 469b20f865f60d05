// Frame search and decoding per sensor type, the work of the read loop (one scanData per
// chunk) and of the sender thread (one analysis per 4-ms cycle, plus the printed lines).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/console.h"
#include "sensor/finiteValues.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"

namespace {

void putFloats(std::vector<unsigned char>& frame, int offset) {
    const float values[6] = {1.5f, -2.25f, 3.0f, -0.5f, 0.25f, -0.125f};
    for (int i = 0; i < 6; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) {
            frame[offset + 4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
    }
}

// One well-formed frame of the type, with values that form no false frame start.
std::vector<unsigned char> sampleFrame(int type) {
    const int size = protocolForType(type)->getBuffSize();
    std::vector<unsigned char> frame(size, 0);
    switch (type) {
        case 0:
        case 6:
            frame[0] = type == 0 ? 0x48 : 0x49;
            putFloats(frame, 2);
            frame[size - 2] = 0x0D;
            frame[size - 1] = 0x0A;
            break;
        case 3:
            frame[0] = 0xAA;
            frame[1] = 0x55;
            putFloats(frame, 4);
            break;
        case 5: {
            frame[0] = 0x48;
            const unsigned char packed[9] = {0x06, 0x4F, 0x38, 0x12, 0xCF, 0xD8, 0x03, 0x2F, 0xC4};
            std::memcpy(&frame[1], packed, 9);
            frame[10] = 0x0D;
            frame[11] = 0x0A;
            break;
        }
        default: {  // 16-bit counts after the header pair
            frame[0] = 0x20;
            frame[1] = 0x4E;
            const std::int16_t counts[6] = {1000, -2000, 3000, -400, 500, -600};
            for (int i = 0; i < 6; ++i) {
                frame[2 + 2 * i] = static_cast<unsigned char>(counts[i] & 0xFF);
                frame[3 + 2 * i] = static_cast<unsigned char>((counts[i] >> 8) & 0xFF);
            }
        }
    }
    return frame;
}

// A chunk of twice the frame size cut from a continuous stream half a frame in, as the read
// loop hands it over: one complete frame between two partial ones.
std::vector<unsigned char> sampleChunk(int type) {
    const std::vector<unsigned char> frame = sampleFrame(type);
    const std::size_t size = frame.size();
    std::vector<unsigned char> stream;
    for (int i = 0; i < 4; ++i) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return {stream.begin() + size / 2, stream.begin() + size / 2 + 2 * size};
}

void typeNames(benchmark::internal::Benchmark* b) {
    for (int type = 0; type <= 8; ++type) {
        b->Arg(type);
    }
}

void BM_Scan(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const Protocol* protocol = protocolForType(type);
    const std::vector<unsigned char> chunk = sampleChunk(type);
    const std::vector<unsigned char> expected = sampleFrame(type);
    std::vector<unsigned char> frame(protocol->getBuffSize(), 0);
    for (auto _ : state) {
        protocol->scanData(frame.data(), chunk.data(), static_cast<int>(chunk.size()));
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    if (frame != expected) {
        state.SkipWithError("scan did not find the frame");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
    state.SetLabel(std::to_string(protocol->getBuffSize()) + "-byte frame");
}
BENCHMARK(BM_Scan)->Apply(typeNames);

// The read loop's work per chunk of a streaming sensor: the phase-locked search, which takes
// the frame that the next frame's mark confirms, and the check that its values are finite.
void BM_PhaseSearch(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const Protocol* protocol = protocolForType(type);
    const std::vector<unsigned char> frame = sampleFrame(type);
    std::vector<unsigned char> chunk;
    for (int i = 0; i < 2; ++i) {
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    FramePhase phase(protocol->frameMark());
    std::vector<unsigned char> taken(frame.size(), 0);
    for (int i = 0; i < 8; ++i) {  // locked from the first timed chunk on
        phase.scan(taken.data(), chunk.data(), static_cast<int>(chunk.size()));
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (phase.scan(taken.data(), chunk.data(), static_cast<int>(chunk.size())) && decodesFinite(*protocol, taken.data())) {
            ++frames;
        }
        benchmark::DoNotOptimize(taken.data());
        benchmark::ClobberMemory();
    }
    if (taken != frame || frames != state.iterations()) {
        state.SkipWithError("the search did not take the streaming frames");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
    state.SetLabel(std::to_string(protocol->getBuffSize()) + "-byte frame");
}
BENCHMARK(BM_PhaseSearch)->Apply(typeNames);

// As the sender does it: a fresh vector per cycle.
void BM_Decode(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const Protocol* protocol = protocolForType(type);
    const std::vector<unsigned char> frame = sampleFrame(type);
    for (auto _ : state) {
        std::vector<double> values;
        protocol->analysis(values, frame.data());
        benchmark::DoNotOptimize(values.data());
    }
    std::vector<double> values;
    protocol->analysis(values, frame.data());
    if (values.size() != 6) {
        state.SkipWithError("decoder gave no six values");
    }
}
BENCHMARK(BM_Decode)->Apply(typeNames);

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
