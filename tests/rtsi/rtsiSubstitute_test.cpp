// End-to-end paths of the controller link against the controller substitute (tools/), run as a
// child process on a free loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "rtsi/rtsiTestSupport.h"

// Runs Rtsi against a Python controller started as a child process, so both sides of the protocol
// take part. SubstituteProcess starts the script with port 0, reads the chosen port from its first
// output line and stops it on destruction. The tests check that the port is not 0 before they
// connect. What the controller received is checked through the lines it prints, which are read in
// order and consumed.
extern char** environ;

namespace {

// Three steps up from this source file lead to the project directory. The path is fixed when the
// test is compiled, so the sources must still be there when it runs.
const std::string kSubstitute =
    (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "rtsi_controller.py")
        .string();

// The substitute as a child process; its standard output is read line by line. It is stopped
// and waited for on destruction, also when a test fails.
class SubstituteProcess {
public:
    explicit SubstituteProcess(std::vector<std::string> options) {
        std::vector<std::string> args = {"/usr/bin/python3", kSubstitute, "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        // These pointers lead into the strings of args, which must not be changed or destroyed
        // before the spawn.
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        // The argument list has to end with a null pointer.
        argv.push_back(nullptr);
        int pipeFds[2];
        // With O_CLOEXEC the child does not inherit the two pipe descriptors. The duplicate made
        // on its standard output lacks that flag and stays open. If the pipe fails, port_ stays 0
        // and the destructor has nothing to do.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        // posix_spawn returns an error number and may leave pid_ undefined on failure. It is reset
        // so that the destructor signals no one.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // The write end was closed just above, so the child's end is what keeps the pipe open. If
        // the child dies early, read() then reports the end and nextLine() returns without using
        // up its 5 seconds.
        output_ = pipeFds[0];
        const std::string first = nextLine();
        const std::string announcement = "listening on 127.0.0.1:";
        const std::size_t at = first.find(announcement);
        // A missing announcement, for instance because Python did not start, leaves port_ at 0,
        // which is what the tests check.
        if (at != std::string::npos) {
            port_ = std::atoi(first.c_str() + at + announcement.size());
        }
    }

    ~SubstituteProcess() {
        // The guard matters: kill() with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // With WNOHANG, waitpid returns 0 while the child is still running. Any other result
            // ends the loop: the child has been reaped or there is nothing to wait for.
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                // A child that ignores SIGTERM for 5 seconds is killed. The wait after that may
                // block, because SIGKILL cannot be ignored, and it leaves no zombie behind.
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    int port() const { return port_; }

    // The next line of output, or "" after 5 seconds without one.
    std::string nextLine() {
        // One deadline for the whole call, so output that trickles in without a newline cannot
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pending_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watch{output_, POLLIN, 0};
            // The remaining time is checked first, because poll() takes a negative timeout as
            // waiting without limit.
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char chunk[4096];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) {
                return "";
            }
            // One read may bring several lines or part of one. What follows the first newline
            // stays in pending_ for later calls.
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
        const std::size_t end = pending_.find('\n');
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

    // The first line that starts with the prefix, within a bounded number of lines.
    std::string lineStartingWith(const std::string& prefix) {
        // Lines that do not match are consumed and cannot be found by a later call. An empty
        // result means a timeout, the end of the output, an empty line or 50 lines without a
        // match.
        for (int i = 0; i < 50; ++i) {
            const std::string line = nextLine();
            if (line.empty() || line.starts_with(prefix)) {
                return line;
            }
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::string pending_;
};

TEST(RtsiWithSubstitute, FeedbackSubscriptionReceivesTheControllerOutputs) {
    SubstituteProcess controller(
        {"--value", "actual_TCP_force=1,2,3,4,5,6", "--value", "ft_raw_wrench=-1,-2,-3,-4,-5,-6.5"});
    ASSERT_NE(controller.port(), 0);
    Rtsi rtsi;
    ASSERT_TRUE(rtsi.connect("127.0.0.1", controller.port()));
    StdoutCapture capture;
    EXPECT_TRUE(rtsi.versionCheck());
    const Rtsi::Subscription subscription = rtsi.outputSubscribe("actual_TCP_force,ft_raw_wrench", 250.0);
    ASSERT_TRUE(subscription);
    // A reference into the subscription, which therefore has to live as long as the recipe is
    // used.
    const auto& recipe = subscription.value();
    EXPECT_FALSE(recipe->hasNotFound());
    EXPECT_TRUE(rtsi.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage));
    ASSERT_TRUE(rtsi.start());
    int packages = 0;
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    for (int i = 0; i < 10; ++i) {
        // The order matters: the id and the values are looked at only if this receive succeeded,
        // since the message object is reused.
        if (rtsi.receiveData(*package) && package->recipeId == recipe->id() &&
            recipe->setValueFromMessage(*package)) {
            ++packages;
            EXPECT_EQ((*recipe)["actual_TCP_force"].get<double>(2), 3.0);
            EXPECT_EQ((*recipe)["ft_raw_wrench"].get<double>(5), -6.5);
        }
    }
    // All ten receives must give a package of this recipe that decodes, since the loop counts
    // nothing else.
    EXPECT_EQ(packages, 10);
    EXPECT_EQ(rtsi.state(), Rtsi::Started);
    EXPECT_EQ(capture.finish(), infoLine("RTSI subscribe frequency 250.000000"));
    rtsi.disconnect();
    // type=3 is the InfoMessage byte of the text package. Lines the controller printed before this
    // one are skipped.
    EXPECT_EQ(controller.lineStartingWith("text "), "text conn=1 source=rtsi type=3 message=Plugin Halvorn");
}

TEST(RtsiWithSubstitute, InputDataReachesTheController) {
    SubstituteProcess controller({});
    ASSERT_NE(controller.port(), 0);
    Rtsi rtsi;
    ASSERT_TRUE(rtsi.connect("127.0.0.1", controller.port()));
    ASSERT_TRUE(rtsi.versionCheck());
    const Rtsi::Subscription subscription = rtsi.inputSubscribe("external_force_torque");
    ASSERT_TRUE(subscription);
    const auto& recipe = subscription.value();
    ASSERT_TRUE(rtsi.start());
    // The values 0.5 to 3 have exact binary forms, so the controller's printed text can be
    // compared literally.
    for (int i = 0; i < 6; ++i) {
        (*recipe)["external_force_torque"].set<double>(i, 0.5 * (i + 1));
    }
    EXPECT_TRUE(rtsi.sendInputData(recipe));
    EXPECT_EQ(controller.lineStartingWith("input "), "input conn=1 recipe=1 external_force_torque=0.5,1,1.5,2,2.5,3");
    // An unknown item is answered NOT_FOUND and left out of the package on both sides.
    const Rtsi::Subscription secondSubscription = rtsi.inputSubscribe("no_such_item,external_force_torque");
    ASSERT_TRUE(secondSubscription);
    const auto& second = secondSubscription.value();
    EXPECT_TRUE(second->hasNotFound());
    StdoutCapture capture;
    (*second)["external_force_torque"].set<double>(0, 9.0);
    // The item without a usable type costs one log line, but the send still succeeds with the
    // remaining item.
    EXPECT_TRUE(rtsi.sendInputData(second));
    EXPECT_EQ(capture.finish(), errorLine("unknown data type: NOT_FOUND"));
    // Only element 0 was set. The zeros show that a new recipe starts empty and does not share
    // values with the first one, although the item has the same name.
    EXPECT_EQ(controller.lineStartingWith("input "), "input conn=1 recipe=2 external_force_torque=9,0,0,0,0,0");
    rtsi.disconnect();
}

TEST(RtsiWithSubstitute, MisbehavingControllerIsHandled) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool accepted;
        int stateAfter;
        std::string log;
    };
    // The expected log covers versionCheck() and the state() after it. In the last case it is
    // empty although the link is gone, so versionCheck() itself has disconnected. Text messages
    // ahead of the reply are skipped and do not change the result.
    const std::vector<Case> cases = {
        {"refused version", {"--refuse-version"}, false, Rtsi::Connected, ""},
        {"text messages before the reply", {"--texts-before-reply", "3"}, true, Rtsi::Connected, ""},
        {"header of size 1", {"--bad-header", "1"}, false, Rtsi::Disconnected,
         errorLine("RTSI error packet head, will disconnect robot 1")},
        {"reply too long", {"--oversized-reply"}, false, Rtsi::Disconnected,
         errorLine("RTSI recv buff too small. Target cmd: 86, target size 5, max buff size:4, ")},
        {"closed in the middle of the reply", {"--close-mid-package", "--close-after", "0"}, false,
         Rtsi::Disconnected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubstituteProcess controller(c.options);
        ASSERT_NE(controller.port(), 0);
        Rtsi rtsi;
        ASSERT_TRUE(rtsi.connect("127.0.0.1", controller.port()));
        StdoutCapture capture;
        EXPECT_EQ(rtsi.versionCheck(), c.accepted);
        EXPECT_EQ(rtsi.state(), c.stateAfter);
        EXPECT_EQ(capture.finish(), c.log);
        rtsi.disconnect();
    }
}

}  // namespace
