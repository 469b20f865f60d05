// The acquisition engine on a real pseudo-terminal, against a small controller on loopback.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "sensor/engineRun.h"
#include "support/fakeController.h"

namespace {

using Reason = RunOutcome::Reason;

// The configuration as the context's fields stand, one by one.
ConfigurationInForce fieldsOf(const DataContext& context) {
    return {context.getRtsiHost(), context.getProtocol(), context.getPortName(), context.getConfigurationSource(),
            context.configurationGeneration()};
}

int countEntries(const char* directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A pseudo-terminal whose slave the engine opens by its /dev/pts path; the test writes the
// sensor's bytes on the master.
class Pty {
public:
    Pty() {
        char name[64];
        ::openpty(&master_, &slave_, name, nullptr, nullptr);
        path_ = name;
    }
    ~Pty() {
        ::close(master_);
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }
    // The name set_config would receive: the path without its "/dev/".
    std::string portName() const { return path_.substr(5); }
    const std::string& path() const { return path_; }
    void write(const std::vector<unsigned char>& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads from the master until atLeast bytes have come, for at most about waitMs.
    std::vector<unsigned char> readAvailable(std::size_t atLeast, int waitMs = 5000) const {
        std::vector<unsigned char> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (out.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
            unsigned char buffer[64];
            pollfd watch{master_, POLLIN, 0};
            const ssize_t n = ::poll(&watch, 1, 10) > 0 ? ::read(master_, buffer, sizeof buffer) : 0;
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
            } else if (watch.revents & POLLHUP) {
                // No slave open yet (the engine has not opened its line): the master reports
                // a hang-up at once, so wait here instead of spinning through the time.
                ::usleep(10000);
            }
        }
        return out;
    }
    // Whether lines can be hung up here at all: user-mode emulators (qemu-user) do not pass
    // TIOCVHANGUP on and answer ENOSYS, so an unplugged adapter cannot be staged under them.
    static bool canHangUp() {
        Pty probe;
        return ::ioctl(probe.slave_, TIOCVHANGUP) == 0;
    }
    // What an unplugged adapter does: every read on the line returns 0 from now on.
    void hangUp() {
        if (slave_ >= 0) {
            ::ioctl(slave_, TIOCVHANGUP);
            ::close(slave_);
            slave_ = -1;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// run() on a thread of its own. Once the start command has arrived the line has been
// flushed, so the test's bytes are not thrown away. Whatever happens in the test, the line is
// hung up at the end so the engine returns.
class RunningEngine {
public:
    RunningEngine(EngineRun& engine, Pty& pty, std::size_t commandLength)
        : pty_(pty), run_(std::async(std::launch::async, [this, &engine, &pty] {
              thread_ = ::gettid();
              return engine.run(pty.path());
          })) {
        command_ = pty.readAvailable(commandLength);
    }
    ~RunningEngine() {
        pty_.hangUp();
        if (run_.valid()) {
            run_.wait();
        }
    }
    const std::vector<unsigned char>& command() const { return command_; }
    bool endsWithin(std::chrono::milliseconds limit) { return run_.wait_for(limit) == std::future_status::ready; }
    RunOutcome result() { return run_.get(); }
    // How often the reading thread has gone to sleep so far.
    long sleeps() const {
        FILE* status = std::fopen(("/proc/self/task/" + std::to_string(thread_.load()) + "/status").c_str(), "r");
        long count = -1;
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
            std::sscanf(line, "voluntary_ctxt_switches: %ld", &count);
        }
        if (status != nullptr) {
            std::fclose(status);
        }
        return count;
    }

private:
    std::atomic<pid_t> thread_{0};
    Pty& pty_;
    std::future<RunOutcome> run_;
    std::vector<unsigned char> command_;
};

std::vector<unsigned char> frame16(short fx) {
    std::vector<unsigned char> f(16, 0);
    f[0] = 0x20;
    f[1] = 0x4E;
    f[2] = static_cast<unsigned char>(fx & 0xFF);
    f[3] = static_cast<unsigned char>((fx >> 8) & 0xFF);
    return f;
}

// A sensor streaming the same frame back to back: enough chunks for the search to lock onto
// the frame phase and take it.
std::vector<unsigned char> streaming(const std::vector<unsigned char>& frame, int frames = 24) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < frames; ++i) {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

bool latestIs(const FakeController& controller, const std::vector<double>& values) {
    const auto r = controller.received();
    return !r.empty() && r.back() == values;
}

class Engine : public ::testing::Test {
protected:
    void configure(int type, const std::string& host = "127.0.0.1") {
        context.setRtsiHost(host);
        context.setProtocol(protocolForType(type));
        context.setPortName(pty.portName());
    }

    EngineOptions options() const {
        EngineOptions o;
        o.rtsiPort = controller.port();
        o.senderPeriodUs = 1000;
        return o;
    }

    // Latest Fx the controller received, or NaN-free -1 when none.
    double latestFx() const {
        const auto r = controller.received();
        return r.empty() ? -1.0 : r.back()[0];
    }

    FakeController controller;
    Pty pty;
    DataContext context;
};

}  // namespace

TEST_F(Engine, SendsTheStartCommandAndTakesAFrameAloneOnceItsLastByteIsIn) {
    if (!Pty::canHangUp()) {
        GTEST_SKIP() << "TIOCVHANGUP is not available (qemu-user does not emulate it)";
    }
    struct Case {
        int type;
        std::size_t commandLength;
        std::size_t chunk;
    };
    // Frame sizes 16, 29 and 12.
    for (const Case c : {Case{4, 11, 32}, Case{3, 1, 58}, Case{5, 4, 24}}) {
        SCOPED_TRACE(c.type);
        FakeController controllerForCase;
        Pty ptyForCase;
        DataContext contextForCase;
        contextForCase.setRtsiHost("127.0.0.1");
        contextForCase.setProtocol(protocolForType(c.type));
        contextForCase.setPortName(ptyForCase.portName());
        EngineOptions o;
        o.rtsiPort = controllerForCase.port();
        o.senderPeriodUs = 1000;
        o.silenceLimitUs = 0;  // a pause of this test on a busy machine is no silent sensor
        o.freshForMs = 60000;  // nor a stale frame

        EngineRun engine(contextForCase, fieldsOf(contextForCase), o);
        RunningEngine run(engine, ptyForCase, c.commandLength);
        unsigned char expected[16] = {};
        int length = 0;
        protocolForType(c.type)->getCommands(expected, length);
        EXPECT_EQ(run.command(), std::vector<unsigned char>(expected, expected + length));

        // A sensor streaming frame A: the search locks onto it. Then one frame B but its last
        // byte, and the line pauses: A stays. B's last byte, and the line pauses: B is whole and
        // goes out without waiting for another frame.
        const Protocol& p = *protocolForType(c.type);
        const std::size_t size = static_cast<std::size_t>(p.getBuffSize());
        std::vector<unsigned char> a(size, 0), b(size, 0);
        if (c.type == 3) {
            a[0] = b[0] = 0xAA, a[1] = b[1] = 0x55, a[7] = 0x3F, a[6] = 0x80, b[7] = 0x40;  // Fx 1.0f, 2.0f
        } else if (c.type == 5) {
            a[0] = b[0] = 0x48, a[1] = b[1] = 0x06, a[2] = 0x40, b[2] = 0x80, a[10] = b[10] = 0x0D;  // Fx count 100, 104
        } else {
            a = frame16(1234), b = frame16(4321);
        }
        std::vector<double> decodedA, decodedB;
        p.analysis(decodedA, a.data());
        p.analysis(decodedB, b.data());
        ptyForCase.write(streaming(a));
        ASSERT_TRUE(controllerForCase.waitFor([&] { return latestIs(controllerForCase, decodedA); }));
        std::vector<unsigned char> bytes = b;
        bytes.pop_back();
        ptyForCase.write(bytes);
        const auto sentBefore = controllerForCase.received().size();
        ASSERT_TRUE(controllerForCase.waitFor([&] { return controllerForCase.received().size() >= sentBefore + 10; }));
        EXPECT_EQ(controllerForCase.received().back(), decodedA) << "a frame taken before its last byte";
        ptyForCase.write({b.back()});
        EXPECT_TRUE(controllerForCase.waitFor([&] { return latestIs(controllerForCase, decodedB); })) << "a whole frame not taken";

        ptyForCase.hangUp();
        ASSERT_TRUE(run.endsWithin(std::chrono::seconds(5)));
        EXPECT_EQ(run.result().reason, Reason::readsFailed);
    }
}

TEST_F(Engine, AFailedReadEndsTheRunAtOnceLeavingNothingBehind) {
    if (!Pty::canHangUp()) {
        GTEST_SKIP() << "TIOCVHANGUP is not available (qemu-user does not emulate it)";
    }
    const int threadsBefore = countEntries("/proc/self/task");
    const int fdsBefore = countEntries("/proc/self/fd");
    configure(2);
    {
        EngineRun engine(context, fieldsOf(context), options());
        RunningEngine run(engine, pty, 11);
        pty.write(streaming(frame16(500)));
        ASSERT_TRUE(controller.waitFor([&] { return latestFx() == 50.0; }));

        pty.hangUp();
        ASSERT_TRUE(run.endsWithin(std::chrono::seconds(5))) << "engine kept spinning";
        EXPECT_EQ(run.result().reason, Reason::readsFailed);
        const auto sent = controller.received().size();
        EXPECT_EQ(context.getMessage(), "Error from read: 0");
        usleep(20000);
        EXPECT_EQ(controller.received().size(), sent) << "still sending for a sensor that is gone";
    }
    // The controller's side of the connection ends once the engine has closed it.
    EXPECT_TRUE(controller.waitFor([&] { return countEntries("/proc/self/task") == threadsBefore; }))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    // One fewer than before: the hang-up closed the test's own slave descriptor.
    EXPECT_TRUE(controller.waitFor([&] { return countEntries("/proc/self/fd") == fdsBefore - 1; }))
        << countEntries("/proc/self/fd") << " descriptors, " << fdsBefore << " before";
}

TEST_F(Engine, FailuresBeforeStreamingReturnAtOnceWithTheirMessage) {
    {
        configure(1);
        context.setPortName("ttyHALVORN-no-such-device");
        EngineRun engine(context, fieldsOf(context), options());
        EXPECT_EQ(engine.run("/dev/ttyHALVORN-no-such-device").reason, Reason::deviceNotOpened);
        EXPECT_EQ(context.getMessage(), "Error opening : /dev/ttyHALVORN-no-such-device No such file or directory");
    }
    {
        configure(1);
        EngineOptions unreachable = options();
        unreachable.rtsiPort = 1;  // nothing listens there
        EngineRun engine(context, fieldsOf(context), unreachable);
        EXPECT_EQ(engine.run(pty.path()).reason, Reason::controllerUnreachable);  // without opening the device
        EXPECT_EQ(context.getMessage(), "Connect fail");
        EXPECT_EQ(pty.readAvailable(1, 100).size(), 0u) << "the device was written to";
    }
}

// A path that is no serial line: the run ends before anything is written to it, and the
// status names the path and why.
TEST_F(Engine, APathThatIsNoSerialLineIsReportedAndLeftUntouched) {
    char directory[] = "/tmp/halvorn-not-a-line-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/ttyFILE";
    const std::string fifo = std::string(directory) + "/ttyFIFO";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {file, fifo, std::string("/dev/null")}) {
        configure(1);
        EngineRun engine(context, fieldsOf(context), options());
        const RunOutcome outcome = engine.run(path);
        EXPECT_EQ(context.getMessage(), "Not a serial line : " + path + " (Inappropriate ioctl for device)");
        EXPECT_EQ(outcome.reason, Reason::notASerialLine) << path;
        EXPECT_FALSE(outcome.controllerSide());
    }
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "the start command was written into the file";
    ::unlink(file.c_str());
    ::unlink(fifo.c_str());
    ::rmdir(directory);
}

TEST_F(Engine, LostControllerConnectionEndsTheRun) {
    configure(4);
    EngineRun engine(context, fieldsOf(context), options());
    RunningEngine run(engine, pty, 11);
    const std::vector<unsigned char> frames = streaming(frame16(700));
    pty.write(frames);
    ASSERT_TRUE(controller.waitFor([&] { return latestFx() == 7.0; }));

    controller.dropClients();
    // The reading thread notices at once; the sensor keeps streaming.
    for (int i = 0; i < 200 && !run.endsWithin(std::chrono::milliseconds(5)); ++i) {
        pty.write(frames);
    }
    ASSERT_TRUE(run.endsWithin(std::chrono::seconds(1)));
    EXPECT_EQ(run.result().reason, Reason::controllerLost);
    EXPECT_EQ(context.getMessage(), "Controller connection lost");
}

// A sensor that stops sending (power lost behind an adapter that stays) ends the run with the
// status message, and the next run sends the start command again.
TEST_F(Engine, SilentSensorEndsTheRunAndTheNextRunStartsTheSensorAgain) {
    configure(1);
    {
        EngineRun engine(context, fieldsOf(context), options());
        RunningEngine run(engine, pty, 11);
        ASSERT_EQ(run.command().size(), 11u);
        pty.write(streaming(frame16(300)));
        ASSERT_TRUE(controller.waitFor([&] { return latestFx() == 3.0; }));
        // The sensor falls silent: the run ends about 500 ms after the last frame.
        ASSERT_TRUE(run.endsWithin(std::chrono::seconds(2)));
        EXPECT_EQ(run.result().reason, Reason::sensorSilent);
        EXPECT_EQ(context.getMessage(), "No frame from the sensor for 500 ms");
        const auto sent = controller.received().size();
        usleep(20000);
        EXPECT_EQ(controller.received().size(), sent) << "still sending for a silent sensor";
    }
    {
        // Bytes that never form a frame (another type streaming, a wrong line speed) end the
        // run as silence does, with a text that names those causes; the next run writes the
        // start command again.
        EngineOptions quick = options();
        quick.silenceLimitUs = 100000;
        EngineRun engine(context, fieldsOf(context), quick);
        RunningEngine run(engine, pty, 11);
        EXPECT_EQ(run.command().size(), 11u) << "start command not sent again";
        const std::vector<unsigned char> noise(64, 0x55);
        for (int i = 0; i < 100 && !run.endsWithin(std::chrono::milliseconds(10)); ++i) {
            pty.write(noise);
        }
        ASSERT_TRUE(run.endsWithin(std::chrono::seconds(1)));
        EXPECT_EQ(context.getMessage(), "Bytes from the sensor but no XJCProtocol frame: check the sensor type and line speed");
    }
}

TEST_F(Engine, NullProtocolHasNoSilenceLimit) {
    if (!Pty::canHangUp()) {
        GTEST_SKIP() << "TIOCVHANGUP is not available (qemu-user does not emulate it)";
    }
    configure(-1);
    EngineOptions quick = options();
    quick.silenceLimitUs = 20000;
    EngineRun engine(context, fieldsOf(context), quick);
    RunningEngine run(engine, pty, 0);
    EXPECT_FALSE(run.endsWithin(std::chrono::milliseconds(200)));
    pty.hangUp();
    ASSERT_TRUE(run.endsWithin(std::chrono::seconds(5)));
    EXPECT_EQ(context.getMessage(), "Error from read: 0");
}

// A line that brings its bytes in many small bursts (a USB adapter's latency timer, a UART's
// FIFO) does not wake the reading thread for each: it looks at the line once per send cycle
// and takes what is there.
TEST_F(Engine, TheReadingThreadLooksAtTheLineOncePerCycleNotPerBurst) {
    configure(4);
    EngineOptions o = options();
    o.senderPeriodUs = 4000;
    EngineRun engine(context, fieldsOf(context), o);
    RunningEngine run(engine, pty, 11);
    const std::vector<unsigned char> frame = frame16(900);
    pty.write(streaming(frame));
    ASSERT_TRUE(controller.waitFor([&] { return latestFx() == 9.0; }));

    const long sleepsBefore = run.sleeps();
    const auto began = std::chrono::steady_clock::now();
    constexpr int kBursts = 400;
    for (int i = 0; i < kBursts; ++i) {
        pty.write({frame.begin() + (i % 4) * 4, frame.begin() + (i % 4) * 4 + 4});
        ::usleep(500);
    }
    const auto cycles = (std::chrono::steady_clock::now() - began) / std::chrono::microseconds(o.senderPeriodUs);
    const long sleeps = run.sleeps() - sleepsBefore;
    EXPECT_LE(sleeps, 2 * cycles + 10) << kBursts << " bursts in " << cycles << " cycles";
    EXPECT_LT(sleeps, kBursts / 2);
    EXPECT_TRUE(controller.waitFor([&] { return latestFx() == 9.0; })) << "frames lost on the way";
}
