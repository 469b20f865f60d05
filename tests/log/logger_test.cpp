/*
 * Checks the text that the logging macros put on standard output and, at compile time, which
 * format strings suit which argument types. A helper runs a callback while output is captured, and
 * the result is compared with lines built by errorLine and infoLine. Those builders hold fixed
 * line numbers, 97 and 87, so the expected text does not depend on where a call stands here. The
 * block form they build is the one written while line priorities are off.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/logCapture.h"
#include "log/logger.h"

namespace {

// finish() puts the real standard output back before the text is returned, so a failed expectation
// in the caller is printed where it can be seen.
std::string capture(const std::function<void()>& call) {
    StdoutCapture capture;
    call();
    return capture.finish();
}

TEST(LoggerLine, WritesOneFormattedLinePerCall) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // Without arguments the text is written as it stands, so "%d %s" survives. With arguments,
    // 8-bit and 16-bit values print as numbers: std::uint8_t{200} gives 200, not a character.
    const std::vector<Case> cases = {
        {"error without arguments", [] { ERROR_LOG("RTSI not started, can't get data"); },
         errorLine("RTSI not started, can't get data")},
        {"info with a double", [] { INFO_LOG("RTSI subscribe frequency %lf", 250.0); },
         infoLine("RTSI subscribe frequency 250.000000")},
        {"percent signs kept without arguments", [] { ERROR_LOG("100% sure, %d %s"); },
         errorLine("100% sure, %d %s")},
        {"unsigned 16-bit", [] { ERROR_LOG("RTSI error packet head, will disconnect robot %d", std::uint16_t{65535}); },
         errorLine("RTSI error packet head, will disconnect robot 65535")},
        {"unsigned 8-bit", [] { ERROR_LOG("id %d", std::uint8_t{200}); }, errorLine("id 200")},
        {"8-bit, 16-bit and int",
         [] { ERROR_LOG("cmd: %d, size %d, max:%d, ", std::uint8_t{83}, std::uint16_t{5}, 4); },
         errorLine("cmd: 83, size 5, max:4, ")},
        {"string object", [] { ERROR_LOG("unknown data type: %s", std::string("NOT_FOUND")); },
         errorLine("unknown data type: NOT_FOUND")},
        {"C string", [] { ERROR_LOG("RTSI shutdown has exception %s", "Bad file descriptor"); },
         errorLine("RTSI shutdown has exception Bad file descriptor")},
        {"info without arguments", [] { INFO_LOG("RTSI get connect state fail"); },
         infoLine("RTSI get connect state fail")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture(c.call), c.expected);
    }
}

TEST(LoggerLine, CutsMessageAndLineAt8191Characters) {
    const std::string longText(9000, 'x');
    const std::string head = "[ERROR] - [\n\n";
    // The head takes 13 of the 8191 characters, which leaves 8178 for the x's and none for the
    // closing part. Both call forms must cut alike.
    const std::string expected = head + std::string(8191 - head.size(), 'x');
    EXPECT_EQ(capture([&] { ERROR_LOG("%s", longText); }), expected);
    EXPECT_EQ(capture([&] { ERROR_LOG(longText.c_str()); }), expected);

    // A message that just fits is whole; the line around it is cut to 8191 and lacks its end.
    const std::string message(8191, 'y');
    // 9000 characters go in; after the 12-character head, 8179 of them remain in the line.
    const std::string line = capture([&] { INFO_LOG("%s%s", std::string(8000, 'y'), std::string(1000, 'y')); });
    EXPECT_EQ(line, ("[INFO] - [\n\n" + message).substr(0, 8191));
}

TEST(LoggerLevel, NamesTheTwoLevels) {
    EXPECT_STREQ(Logger::logLevelString<Logger::Info>(), "INFO");
    EXPECT_STREQ(Logger::logLevelString<Logger::Error>(), "ERROR");
}

TEST(LoggerLine, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // The threads are joined inside the captured call, so every line is written before the capture
    // ends.
    const std::string text = capture([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    ERROR_LOG("thread %d line %d", t, i);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    std::map<std::string, int> counts;
    std::size_t expectedLength = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = errorLine("thread " + std::to_string(t) + " line " + std::to_string(i));
            expectedLength += line.size();
            std::size_t at = 0;
            while ((at = text.find(line, at)) != std::string::npos) {
                ++counts[line];
                at += line.size();
            }
        }
    }
    // Equal length, together with 800 distinct lines found once each, leaves no room for fragments
    // or extra bytes.
    EXPECT_EQ(text.size(), expectedLength);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [line, count] : counts) {
        EXPECT_EQ(count, 1) << line;
    }
}

}  // namespace

// What the entry points' formats are checked for at compile time: a mismatch would not
// compile at the call, so the checker itself is tested here.
TEST(LoggerFormat, ConversionsMustMatchTheirArgumentsInKindAndNumber) {
    using checked_format::matches;
    static_assert(matches<int>("id %d"));
    static_assert(matches<std::uint8_t, std::uint16_t, int>("cmd: %d, size %d, max:%d, "));
    static_assert(matches<double>("RTSI subscribe frequency %lf"));
    static_assert(matches<std::string>("unknown data type: %s"));
    // A doubled percent sign takes no argument, so the one string is enough.
    static_assert(matches<const char*>("exception %s, 100%%"));
    static_assert(matches<int>("%-5.2d"));
    static_assert(!matches<int>("%s"));
    static_assert(!matches<std::string>("%d"));
    static_assert(!matches<int, int>("only %d"));
    static_assert(!matches<int>("%d and %d"));
    static_assert(!matches<int>("%n"));
    // The star would take an int argument of its own, which a single double cannot supply.
    static_assert(!matches<double>("%*d"));
    static_assert(!matches<int>("trailing %"));
}
