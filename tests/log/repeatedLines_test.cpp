// The lines of attempts retried for ever: a repeat prints nothing, a change prints the attempt
// whole and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/repeatedLines.h"

namespace {

using Lines = std::vector<std::string>;

// What one attempt printing `lines` puts out, after the attempts before it; `changed` marks
// the attempt as news after its lines (a run that streams).
Lines attempt(RepeatedLines& r, const Lines& lines, bool changed = false) {
    Lines out;
    r.begin();
    for (const std::string& line : lines) {
        const Lines now = r.line(line);
        out.insert(out.end(), now.begin(), now.end());
    }
    if (changed) {
        const Lines now = r.differ();
        out.insert(out.end(), now.begin(), now.end());
    }
    const Lines rest = r.end();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace

TEST(RepeatedLines, ARepeatPrintsNothingAndAChangePrintsTheWholeAttemptInOrder) {
    const Lines refused = {"serial port found : /dev/ttyUSB0", "Connect ProtocolParse", "Connect fail"};
    const Lines up = {"serial port found : /dev/ttyUSB0", "Connect ProtocolParse", "Connect !", "write length: 11"};
    RepeatedLines r;
    EXPECT_EQ(attempt(r, refused), refused);
    EXPECT_EQ(attempt(r, refused), Lines{});
    EXPECT_EQ(attempt(r, refused), Lines{});
    EXPECT_EQ(attempt(r, up), up) << "the held lines first, then the one that differs";
    EXPECT_EQ(attempt(r, refused), refused);
    // Fewer lines than before (the device is gone): what was held goes out at the end.
    EXPECT_EQ(attempt(r, {"serial port found : /dev/ttyUSB0"}), Lines{"serial port found : /dev/ttyUSB0"});
    EXPECT_EQ(attempt(r, {}), Lines{});
    EXPECT_EQ(attempt(r, {}), Lines{});
    EXPECT_EQ(attempt(r, refused), refused);
}

// A run that streams is news even when its lines so far are those of the run before (the link
// came back and went again the same way): held lines go out when it streams, and its end too.
TEST(RepeatedLines, AnAttemptThatStreamsIsPrintedEvenWhenItsLinesRepeat) {
    const Lines run = {"serial port found : /dev/ttyUSB0", "Connect ProtocolParse", "Connect !"};
    RepeatedLines r;
    EXPECT_EQ(attempt(r, run, true), run);
    EXPECT_EQ(attempt(r, run, true), run);
    EXPECT_EQ(attempt(r, run), Lines{});
}
