// Syslog priorities on the daemon's lines for the journal, and nothing when they are off.
#include <gtest/gtest.h>

#include <string>

#include "log/lineOutput.h"
#include "log/linePriority.h"
#include "log/logger.h"
#include "logCapture.h"

TEST(LinePriority, EachLineCarriesItsLevelOnlyWhenEnabled) {
    linePriority::enable(false);
    EXPECT_EQ(linePriority::marked(linePriority::error, "a\nb\n"), "a\nb\n");
    linePriority::enable(true);
    EXPECT_EQ(linePriority::marked(linePriority::error, "a\nb\n"), "<3>a\n<3>b\n");
    EXPECT_EQ(linePriority::marked(linePriority::info, "one line\n"), "<6>one line\n");
    EXPECT_EQ(linePriority::marked(linePriority::debug, ""), "");
    linePriority::enable(false);
}

// A record of the controller link is one line with the message first, not the block the
// foreground shows.
TEST(LinePriority, ALogRecordIsOneLineWithItsLevel) {
    linePriority::enable(true);
    StdoutCapture capture;
    INFO_LOG("RTSI subscribe frequency %f", 250.0);
    ERROR_LOG("unknown data type: %s", std::string("NOT_FOUND"));
    ERROR_LOG("two\nlines");
    LineOutput::standard().drain(1000);
    const std::string out = capture.finish();
    linePriority::enable(false);
    EXPECT_EQ(out, "<6>RTSI subscribe frequency 250.000000\n<3>unknown data type: NOT_FOUND\n<3>two lines\n");
}
