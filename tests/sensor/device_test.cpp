/*
 * Checks how a serial line is set up, at three levels: the platform's numeric constants, the
 * change made to a termios in memory, and the effect on a real pseudo-terminal. The constant tests
 * tie flag names to the literal masks used further down, so when they fail, the later mask checks
 * mean little. The in-memory cases compare attributes before and after the change. The
 * pseudo-terminal tests configure the slave end and use the master as the sensor, while pipes and
 * an invalid descriptor provoke the refusals.
 */
#include "sensor/device.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The terminal-interface values the line settings and the engine depend on; they are the same
// on AArch64 and x86-64, and a port to anything else must check them again.
TEST(DeviceConstants, AreTheLinuxTerminalValues)
{
    EXPECT_EQ(B0, 0u);
    EXPECT_EQ(B19200, 14u);
    EXPECT_EQ(B115200, 4098u);
    EXPECT_EQ(B460800, 4100u);
    EXPECT_EQ(CLOCAL, 0x800u);
    EXPECT_EQ(CREAD, 0x80u);
    EXPECT_EQ(CSIZE, 0x30u);
    EXPECT_EQ(CS8, 0x30u);
    EXPECT_EQ(PARENB, 0x100u);
    EXPECT_EQ(PARODD, 0x200u);
    EXPECT_EQ(CSTOPB, 0x40u);
    EXPECT_EQ(CRTSCTS, 0x80000000u);
    EXPECT_EQ(IGNBRK, 0x1u);
    EXPECT_EQ(BRKINT, 0x2u);
    EXPECT_EQ(PARMRK, 0x8u);
    EXPECT_EQ(ISTRIP, 0x20u);
    EXPECT_EQ(INLCR, 0x40u);
    EXPECT_EQ(IGNCR, 0x80u);
    EXPECT_EQ(ICRNL, 0x100u);
    EXPECT_EQ(IXON, 0x400u);
    // The input flags that must end up cleared: 0x1 + 0x2 + 0x8 + 0x20 + 0x40 + 0x80 + 0x100 +
    // 0x400 = 0x5EB.
    EXPECT_EQ(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON, 0x5EBu);
    EXPECT_EQ(ECHO, 0x8u);
    EXPECT_EQ(ECHONL, 0x40u);
    EXPECT_EQ(ICANON, 0x2u);
    EXPECT_EQ(ISIG, 0x1u);
    EXPECT_EQ(IEXTEN, 0x8000u);
    // The local flags that must end up cleared: 0x8 + 0x40 + 0x2 + 0x1 + 0x8000 = 0x804B.
    EXPECT_EQ(ECHO | ECHONL | ICANON | ISIG | IEXTEN, 0x804Bu);
    EXPECT_EQ(OPOST, 0x1u);
    // VMIN and VTIME are indexes into c_cc, not values; the control character loop further down
    // uses 6 and 5 directly.
    EXPECT_EQ(VMIN, 6);
    EXPECT_EQ(VTIME, 5);
    EXPECT_EQ(TCSANOW, 0);
    EXPECT_EQ(TCIOFLUSH, 2);
    EXPECT_EQ(TCFLSH, 0x540B);
    EXPECT_EQ(TIOCGSERIAL, 0x541E);
    // 0x2 + 0x100 + 0x800 = 0x902.
    EXPECT_EQ(O_RDWR | O_NOCTTY | O_NONBLOCK, 0x902);
}

// The socket values the controller link and the service set up their sockets with; checked on
// the same terms as the terminal values above.
TEST(DeviceConstants, AreTheLinuxSocketValues)
{
    EXPECT_EQ(MSG_WAITALL, 256);
    EXPECT_EQ(SOL_SOCKET, 1);
    EXPECT_EQ(SO_REUSEADDR, 2);
    EXPECT_EQ(SO_KEEPALIVE, 9);
    EXPECT_EQ(IPPROTO_TCP, 6);
    EXPECT_EQ(TCP_NODELAY, 1);
}

// Old attributes that have every flag the settings touch in the "wrong" state, plus flags they
// must not touch (IXOFF, IXANY, INPCK, HUPCL, ONLCR, ECHOE, TOSTOP) and distinct control characters.
termios busyAttributes(tcflag_t parityBits, speed_t speed)
{
    termios t{};
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    // Added with |= because on Linux the speed bits set above live in c_cflag too; a plain
    // assignment would erase them.
    t.c_cflag |= CS7 | CSTOPB | CRTSCTS | HUPCL | parityBits;
    t.c_iflag = 0x5EB | IXOFF | IXANY | INPCK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = 0x804B | ECHOE | TOSTOP;
    t.c_line = 3;
    for (std::size_t i = 0; i < NCCS; ++i) {
        // Values start at 40, so none equals the 1 expected later for VMIN and VTIME, and an
        // overwritten or swapped entry shows up.
        t.c_cc[i] = static_cast<cc_t>(40 + i);
    }
    return t;
}

// One row of the parity table. The old parity bits are part of the input because some codes leave
// one or both of them as they were.
struct LineCase {
    const char* name;
    int parityCode;
    tcflag_t oldParity;  // PARENB/PARODD bits the line had
    bool expectParenb;
    bool expectParodd;
    speed_t speed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Failures then show the case name instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceLineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(DeviceLineSettings, ChangeOnlyTheNamedFlags)
{
    const LineCase& c = GetParam();
    const termios old = busyAttributes(c.oldParity, B9600);
    termios t = old;
    applyLineSettings(t, c.speed, c.parityCode);

    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // 0x100F covers the speed bits on Linux: B115200 is 4098, or 0x1002, and lies wholly inside
    // it.
    EXPECT_EQ(t.c_cflag & 0x100Fu, c.speed) << "speed bits of the control flags";

    EXPECT_EQ((t.c_cflag & 0x100u) != 0, c.expectParenb);
    EXPECT_EQ((t.c_cflag & 0x200u) != 0, c.expectParodd);
    EXPECT_EQ(t.c_cflag & 0x30u, 0x30u) << "8 data bits";
    EXPECT_EQ(t.c_cflag & 0x40u, 0u) << "one stop bit";
    EXPECT_EQ(t.c_cflag & 0x80000000u, 0u) << "no hardware flow control";
    EXPECT_EQ(t.c_cflag & 0x880u, 0x880u) << "CLOCAL and CREAD";
    // The complement of every control bit the settings may change: speed, data size, stop bit,
    // flow control, CLOCAL with CREAD, and both parity bits (0x300). HUPCL lies outside these, so
    // it must survive.
    const tcflag_t notTouched = ~(0x100Fu | 0x30u | 0x40u | 0x80000000u | 0x880u | 0x300u);
    EXPECT_EQ(t.c_cflag & notTouched, old.c_cflag & notTouched) << "HUPCL and the rest";

    // IXOFF, IXANY and INPCK were set beforehand and lie outside the mask, so clearing the whole
    // word would fail here.
    EXPECT_EQ(t.c_iflag, old.c_iflag & ~0x5EBu);
    EXPECT_EQ(t.c_lflag, old.c_lflag & ~0x804Bu);
    EXPECT_EQ(t.c_oflag, old.c_oflag & ~0x1u);
    EXPECT_EQ(t.c_line, old.c_line);
    for (std::size_t i = 0; i < NCCS; ++i) {
        // Only VMIN (6) and VTIME (5) become 1; index 0, for example, must still hold 40.
        const int expected = i == 6 ? 1 : i == 5 ? 1 : old.c_cc[i];
        EXPECT_EQ(t.c_cc[i], expected) << "control character " << i;
    }
}

// Code 0 clears PARENB but leaves PARODD, code 1 sets both, code 2 sets PARENB and clears PARODD,
// and codes 3 and -1 leave both alone. The names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    DeviceParityCodes, DeviceLineSettings,
    ::testing::Values(LineCase{"noneFromOdd", 0, PARENB | PARODD, false, true, B115200},
                      LineCase{"noneFromNone", 0, 0, false, false, B460800},
                      LineCase{"oddFromNone", 1, 0, true, true, B115200},
                      LineCase{"oddFromEven", 1, PARENB, true, true, B19200},
                      LineCase{"evenFromOdd", 2, PARENB | PARODD, true, false, B115200},
                      LineCase{"evenFromNone", 2, 0, true, false, B460800},
                      LineCase{"code3KeepsOdd", 3, PARENB | PARODD, true, true, B115200},
                      LineCase{"code3KeepsNone", 3, 0, false, false, B19200},
                      LineCase{"code3KeepsStrayParodd", 3, PARODD, false, true, B115200},
                      LineCase{"negativeKeepsEven", -1, PARENB, true, false, B460800}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(DeviceLineSettingsB0, IsPassedUnchanged)
{
    // Starts from a nonzero speed, so the zero speed bits below show that B0 was really written
    // and not skipped or replaced by a default.
    termios t = busyAttributes(0, B115200);
    applyLineSettings(t, B0, 0);
    EXPECT_EQ(cfgetospeed(&t), B0);
    EXPECT_EQ(cfgetispeed(&t), B0);
    EXPECT_EQ(t.c_cflag & 0x100Fu, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
}

// A pseudo-terminal pair, the nearest thing to a serial port without one.
class DevicePty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << std::strerror(errno); }
    void TearDown() override
    {
        close(master_);
        close(slave_);
    }
    termios attributes() const
    {
        termios t{};
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. On failure the
        // caller gets a zeroed termios.
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(DevicePty, KeepsSpeedRawModeAndReadTimers)
{
    // A pty keeps no parity bits on some kernels, so only the rest is checked here.
    Device device;
    // The same slave is set up three times, so each round must replace the speed left by the one
    // before.
    for (const speed_t speed : {B115200, B460800, B19200}) {
        ASSERT_TRUE(device.setInterfaceAttribs(slave_, static_cast<int>(speed), 2));
        const termios t = attributes();
        EXPECT_EQ(cfgetospeed(&t), speed);
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & 0x5EBu, 0u);
        EXPECT_EQ(t.c_lflag & 0x804Bu, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 1);
    }
}

TEST_F(DevicePty, PassesBytesUntranslated)
{
    Device device;
    ASSERT_TRUE(device.setInterfaceAttribs(slave_, B115200, 0));
    // Carriage returns, line feeds, interrupt and flow-control characters are frame data.
    const std::array<unsigned char, 8> sent = {0x48, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04};
    // With default terminal settings the line would act on some of these bytes: 0x0D would arrive
    // as 0x0A, 0x7F would erase, and 0x04 would end the input.
    ASSERT_EQ(write(master_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::array<unsigned char, 8> got{};
    std::size_t have = 0;
    // With VMIN at 1 a read may return after a single byte, so the pieces are gathered until all
    // eight are in.
    for (int i = 0; i < 100 && have < got.size(); ++i) {
        const ssize_t n = read(slave_, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, sent);
    // Nothing was echoed back to the sensor.
    ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    unsigned char echo = 0;
    // With O_NONBLOCK set an empty master gives -1 instead of blocking; an echoed byte would give
    // 1.
    EXPECT_EQ(read(master_, &echo, 1), -1);
}

TEST_F(DevicePty, LowLatencyModeIsDeclinedSilentlyAndTheLineStaysAsSetUp)
{
    // A pseudo-terminal has no such mode, as a driver without it (or a plain UART's) may not.
    Device device;
    ASSERT_TRUE(device.setInterfaceAttribs(slave_, B115200, 0));
    const termios before = attributes();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.setLowLatency(slave_));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const termios after = attributes();
    // Compares the whole structure, so a change to any flag, speed or control character is caught.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // A pipe is no terminal at all, and must be declined the same way.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_FALSE(device.setLowLatency(pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(DeviceErrors, NotATerminalIsReportedOnStandardOutput)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Copied into a string because a later strerror call may reuse its buffer.
    const std::string notATty = std::strerror(ENOTTY);
    Device device;

    ::testing::internal::CaptureStdout();
    const Done result = device.setInterfaceAttribs(pipeFds[0], B115200, 0);
    // The capture ends before the ASSERT, whose early return would otherwise leave standard output
    // redirected for the following tests.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    EXPECT_EQ(out, "Error from tcgetattr: " + notATty + "\n");
    // The printed line and the returned error must carry the same text, apart from the newline.
    EXPECT_EQ(result.error().text + "\n", out);

    close(pipeFds[0]);
    close(pipeFds[1]);

    ::testing::internal::CaptureStdout();
    // The pipe was an open descriptor of the wrong kind (ENOTTY); -1 is no descriptor at all, so
    // the reason changes to EBADF.
    EXPECT_FALSE(device.setInterfaceAttribs(-1, B115200, 0));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("Error from tcgetattr: ") + std::strerror(EBADF) + "\n");
}

}  // namespace
