/*
 * Checks the value store that other threads share, first field by field and then under concurrent
 * access. The early tests run on one thread: they read a new context, then set fields and read
 * them back, including fields set twice, where the later value must win. The last test runs one
 * writer against three readers on the same context and counts values that match neither of the two
 * being written. Its threads capture the test's locals by reference, so they are joined before the
 * locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/dataContext.h"
#include "sensor/protocol.h"

TEST(DataContext, FreshContextIsEmpty) {
    DataContext context;
    EXPECT_EQ(context.getMessage(), "");
    EXPECT_EQ(context.getPortName(), "");
    EXPECT_EQ(context.getRtsiHost(), "");
    EXPECT_FALSE(context.isConfigured());
    EXPECT_EQ(context.getProtocol(), nullptr);
    EXPECT_TRUE(context.getActualTcpForce().empty());
    EXPECT_TRUE(context.getFtRawWrench().empty());
}

TEST(DataContext, PortNameGetsTheDevicePrefixWhateverItHolds) {
    DataContext context;
    // The prefix is put in front without looking at the name, so an empty name still gives "/dev/"
    // and a full path gets the prefix a second time.
    const std::pair<std::string, std::string> cases[] = {
        {"ttyUSB0", "/dev/ttyUSB0"}, {"", "/dev/"}, {"/dev/ttyS1", "/dev//dev/ttyS1"}};
    for (const auto& [name, path] : cases) {
        context.setPortName(name);
        EXPECT_EQ(context.getPortName(), path);
    }
}

TEST(DataContext, FieldsAreReplacedWhole) {
    DataContext context;
    context.setRtsiHost("10.0.0.2");
    context.setMessage("hello");
    context.setIsConfigured(true);
    context.setIsConfigured(false);
    const Protocol* first = protocolForType(1);
    context.setProtocol(first);
    context.setProtocol(protocolForType(5));
    context.setActualTcpForce({1, 2, 3, 4, 5, 6});
    context.setFtRawWrench({6, 5, 4, 3, 2, 1});
    EXPECT_EQ(context.getRtsiHost(), "10.0.0.2");
    EXPECT_EQ(context.getMessage(), "hello");
    EXPECT_FALSE(context.isConfigured());
    EXPECT_EQ(context.getProtocol()->getType(), 5);
    EXPECT_EQ(first->getBuffSize(), 16);  // a replaced protocol is still intact
    EXPECT_EQ(context.getActualTcpForce(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(context.getFtRawWrench(), (std::vector<double>{6, 5, 4, 3, 2, 1}));
}

// Writers alternate between two whole values of each field; readers must only ever see one
// of them, never a mixture. Run under ThreadSanitizer this also proves the lock discipline.
TEST(DataContext, ReadersNeverSeeTornValues) {
    DataContext context;
    const std::string shortText(3, 'a');
    const std::string longText(4000, 'b');  // beyond any small-string buffer
    // The two vectors differ at each index, so a copy mixing elements of both equals neither and
    // is counted.
    const std::vector<double> oldValues(6, -1.0);
    const std::vector<double> newValues{1, 2, 3, 4, 5, 6};
    context.setMessage(shortText);
    context.setActualTcpForce(oldValues);

    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            context.setMessage(i % 2 ? longText : shortText);
            // The two fields are set by separate calls, so a reader may meet a new message beside
            // an old force. That is allowed, which is why the readers judge each field on its own.
            context.setActualTcpForce(i % 2 ? newValues : oldValues);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // A reader goes on until the writer is done and it has made 1000 reads itself, so one
            // that starts late still does its share.
            for (long reads = 0; !stop || reads < 1000; ++reads) {
                const std::string m = context.getMessage();
                if (m != shortText && m != longText) {
                    ++torn;
                }
                const auto v = context.getActualTcpForce();
                if (v != oldValues && v != newValues) {
                    ++torn;
                }
                // An upper bound on the loop, so that a reader ends even if the writer is very
                // slow.
                if (reads > 5000000) {
                    break;
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
}
