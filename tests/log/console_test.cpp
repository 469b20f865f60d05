/*
 * Checks that value lines switched off stay out of the output while other lines still appear, then
 * switches them back on, since the setting outlives the test.
 */
#include "log/console.h"

#include <gtest/gtest.h>

#include "log/logCapture.h"

namespace {

TEST(Console, QuietLeavesOutOnlyTheValueLines) {
    StdoutCapture capture;
    console::printValueLines("index: 0 : 1.5\n");
    console::showValueLines(false);
    console::printValueLines("index: 0 : 2.5\n");
    console::printLine("Connect fail");
    console::printLines("a\nb\n");
    console::showValueLines(true);
    console::printValueLines("index: 0 : 3.5\n");
    EXPECT_EQ(capture.finish(), "index: 0 : 1.5\nConnect fail\na\nb\nindex: 0 : 3.5\n");
}

}  // namespace
