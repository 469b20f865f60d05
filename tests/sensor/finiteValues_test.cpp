// NaN and infinities from a float sensor are never taken as a frame; every finite value is.
// Frames are assembled here from their documented layouts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/dataContext.h"
#include "sensor/finiteValues.h"
#include "sensor/frameFreshness.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "sensor/frameReader.h"
#include "sensor/latestFrame.h"

namespace {

// The float types, as the table of sensor types has them: where their six floats begin. Every
// other type sends integer counts.
struct FloatLayout {
    int type;
    int offset;
};

std::vector<FloatLayout> floatTypes() {
    std::vector<FloatLayout> types;
    for (const SensorType& type : kSensorTypes) {
        if (type.values.kind == ValueLayout::floats32) {
            types.push_back({type.code, type.values.offset});
        }
    }
    return types;
}
const std::vector<FloatLayout> kFloatTypes = floatTypes();

// A whole frame of the float type with every channel 1.0f but `channel`, which holds `bits`.
std::vector<unsigned char> floatFrame(const FloatLayout& layout, int channel, std::uint32_t bits) {
    const Protocol& p = *protocolForType(layout.type);
    const FrameMark mark = p.frameMark();
    std::vector<unsigned char> f(static_cast<std::size_t>(p.getBuffSize()), 0);
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t value = i == channel ? bits : 0x3F800000u;
        for (int b = 0; b < 4; ++b) {
            f[static_cast<std::size_t>(layout.offset + 4 * i + b)] = static_cast<unsigned char>(value >> (8 * b));
        }
    }
    f[static_cast<std::size_t>(mark.offsets[0])] = mark.bytes[0];
    f[static_cast<std::size_t>(mark.offsets[1])] = mark.bytes[1];
    return f;
}

}  // namespace

TEST(FiniteValues, NaNOrAnInfinityInAnyChannelIsCaughtAndEveryFiniteValuePasses) {
    struct Pattern {
        std::uint32_t bits;
        bool finite;
        const char* name;
    };
    const Pattern patterns[] = {
        {0x7F800000u, false, "+inf"},       {0xFF800000u, false, "-inf"},
        {0x7FC00000u, false, "quiet NaN"},  {0xFFC00000u, false, "negative NaN"},
        {0x7F800001u, false, "signalling NaN"}, {0xFFFFFFFFu, false, "all ones"},
        {0x7F7FFFFFu, true, "largest float"}, {0xFF7FFFFFu, true, "most negative float"},
        {0x00000001u, true, "smallest subnormal"}, {0x80000000u, true, "negative zero"},
    };
    ASSERT_FALSE(kFloatTypes.empty());
    for (const FloatLayout& layout : kFloatTypes) {
        const Protocol& p = *protocolForType(layout.type);
        for (const Pattern& pattern : patterns) {
            for (int channel = 0; channel < 6; ++channel) {
                SCOPED_TRACE(testing::Message() << "type " << layout.type << " " << pattern.name << " in channel " << channel);
                EXPECT_EQ(decodesFinite(p, floatFrame(layout, channel, pattern.bits).data()), pattern.finite);
            }
        }
    }
    // Counts are always finite, whatever the bytes.
    for (int code = 0; protocolForType(code)->getType() != -1; ++code) {
        if (sensorType(code).values.kind != ValueLayout::floats32) {
            const std::vector<unsigned char> ones(static_cast<std::size_t>(protocolForType(code)->getBuffSize()), 0xFF);
            EXPECT_TRUE(decodesFinite(*protocolForType(code), ones.data())) << "type " << code;
        }
    }
}

// The engine's search: a confirmed frame with a NaN or an infinity is not taken, so the frame
// before stays, and the diagnostics count it; the next finite frame is taken again.
TEST(FiniteValues, TheEngineTakesNoFrameWithANonFiniteValueAndCountsIt) {
    for (const FloatLayout& layout : kFloatTypes) {
        SCOPED_TRACE(layout.type);
        DataContext context;
        const Protocol& protocol = *protocolForType(layout.type);
        LatestFrame latest(static_cast<std::size_t>(protocol.getBuffSize()));
        const EngineOptions options;
        FrameReader reader(context, protocol, latest, options, context.configurationGeneration());
        FramePhase phase(protocol.frameMark());
        FrameFreshness freshness(std::chrono::steady_clock::now());

        // Each scanChunk() call gets one frame: the one before it is confirmed by its mark.
        auto give = [&](const std::vector<unsigned char>& frame) {
            return reader.scanChunk(phase, freshness, frame.data(), static_cast<int>(frame.size()), std::chrono::steady_clock::now()).taken;
        };
        const std::vector<unsigned char> finite = floatFrame(layout, 0, 0x40000000u);  // Fx 2.0
        int taken = 0;
        for (int i = 0; i < 12; ++i) {
            taken += give(finite) ? 1 : 0;
        }
        ASSERT_GT(taken, 0) << "never locked";
        give(floatFrame(layout, 2, 0x7FC00000u));  // confirms the last finite frame
        EXPECT_FALSE(give(floatFrame(layout, 5, 0xFF800000u))) << "NaN in Fz taken";
        EXPECT_FALSE(give(finite)) << "-inf in Tz taken";
        EXPECT_EQ(context.diagnostics().snapshot().framesNotFinite, 2u);
        EXPECT_TRUE(give(finite));
        EXPECT_EQ(context.diagnostics().snapshot().framesNotFinite, 2u);
    }
}
