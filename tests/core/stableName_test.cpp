/*
 * Checks resolveStableName, which is given a configured name, the list of devices present and the
 * device directory, and answers the listed device that a link under serial/ points to, or nothing.
 * DevTree builds such a directory under /tmp for each test and removes it afterwards. The first
 * test goes through kinds of names in a table, the second moves one link from device to device.
 */
#include "core/stableName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A device directory of the test's own, with links as udev makes them.
class DevTree {
public:
    DevTree() {
        char pattern[] = "/tmp/halvorn-dev-XXXXXX";
        root_ = std::string(::mkdtemp(pattern)) + "/";
        ::mkdir((root_ + "serial").c_str(), 0755);
        ::mkdir((root_ + "serial/by-id").c_str(), 0755);
        ::mkdir((root_ + "serial/by-path").c_str(), 0755);
    }
    ~DevTree() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    const std::string& root() const { return root_; }
    // The target is stored as written, so a relative one counts from the link's own directory:
    // "../../ttyUSB0" in serial/by-id climbs two levels and means root() + "ttyUSB0". An older
    // link of that name goes first, since symlink() refuses a name that exists.
    void link(const std::string& name, const std::string& target) const {
        ::unlink((root_ + name).c_str());
        EXPECT_EQ(::symlink(target.c_str(), (root_ + name).c_str()), 0) << name;
    }

private:
    std::string root_;
};

TEST(StableName, ALinkUnderSerialLeadsToTheListedDeviceItPointsTo) {
    DevTree dev;
    const std::string& d = dev.root();
    // These are names only: no ttyUSB0 is made in the tree. The answer has to come from the link's
    // text and this list, and a lookup that needed the target to exist would fail here.
    const std::list<std::string> listed = {d + "ttyS0", d + "ttyUSB0", d + "ttyUSB1"};
    dev.link("serial/by-id/usb-FTDI_A10K-if00-port0", "../../ttyUSB0");
    dev.link("serial/by-path/platform-xhci-usb-0:1:1.0-port0", d + "ttyUSB1");  // absolute
    dev.link("serial/by-id/unlisted", "../../ttyUSB7");
    dev.link("serial/by-id/outside", "/etc/passwd");
    dev.link("serial/by-id/chain", "usb-FTDI_A10K-if00-port0");  // another link: not followed
    dev.link("serial/by-id/dangling", "../../ttyUSB9");
    dev.link("ttyLINK", "ttyUSB0");  // a link, but not under serial/
    struct Case {
        std::string configured;
        std::optional<std::string> device;
    };
    const Case cases[] = {
        {d + "serial/by-id/usb-FTDI_A10K-if00-port0", d + "ttyUSB0"},
        {d + "serial//by-id/./usb-FTDI_A10K-if00-port0", d + "ttyUSB0"},
        {d + "serial/by-path/platform-xhci-usb-0:1:1.0-port0", d + "ttyUSB1"},
        {d + "serial/by-id/unlisted", std::nullopt},
        {d + "serial/by-id/outside", std::nullopt},
        {d + "serial/by-id/chain", std::nullopt},
        {d + "serial/by-id/dangling", std::nullopt},
        {d + "serial/by-id/missing", std::nullopt},
        {d + "serial/by-id", std::nullopt},  // a directory
        {d + "serial/", std::nullopt},
        {d + "serial/../ttyLINK", std::nullopt},  // written out it is no name under serial/
        {d + "ttyLINK", std::nullopt},
        {d + "ttyUSB0", std::nullopt},  // a plain name: the usual match applies
        {d, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveStableName(c.configured, listed, d), c.device) << c.configured;
    }
}

TEST(StableName, TheSameNameFollowsTheAdapterToItsNewNumber) {
    DevTree dev;
    const std::string& d = dev.root();
    const std::string name = d + "serial/by-id/usb-FTDI_A10K-if00-port0";
    dev.link("serial/by-id/usb-FTDI_A10K-if00-port0", "../../ttyUSB0");
    EXPECT_EQ(resolveStableName(name, {d + "ttyUSB0"}, d), d + "ttyUSB0");
    ::unlink(name.c_str());  // unplugged
    // With link and device both gone there is no answer, not the number found last.
    EXPECT_EQ(resolveStableName(name, {}, d), std::nullopt);
    dev.link("serial/by-id/usb-FTDI_A10K-if00-port0", "../../ttyUSB1");  // back as another number
    EXPECT_EQ(resolveStableName(name, {d + "ttyUSB1"}, d), d + "ttyUSB1");
}

}  // namespace
