/*
 * Checks how terminals are listed from a device directory and how the driver behind one is read
 * from links, on trees of plain files and symlinks built under /tmp. One fixture makes and removes
 * a temporary directory per test, and a second one derives from it and adds a fake class tree with
 * its devices. Expected lists are built from a separate readdir pass over the same directory,
 * because the order of entries is up to the file system. One test reads the real /dev and
 * therefore checks just the form of the paths.
 */
#include "core/scanDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Entry names in the order readdir gives them, "." and ".." left out.
std::vector<std::string> readdirOrder(const fs::path& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    // EXPECT_NE records the failure but goes on, and ASSERT_NE cannot be used in a function that
    // returns a value, so the null case has to leave here.
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        // Copied into a string because the entry may be overwritten by the next readdir call.
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

std::list<std::string> prefixed(const std::string& prefix, const std::vector<std::string>& names)
{
    std::list<std::string> paths;
    for (const auto& n : names) {
        paths.push_back(prefix + n);
    }
    return paths;
}

class ScanDeviceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X in place with the name it chose.
        char pattern[] = "/tmp/scanDeviceXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        root_ = pattern;
    }
    // remove_all deletes symlinks themselves and does not follow them, so the targets of the links
    // made in these tests are not touched.
    void TearDown() override { fs::remove_all(root_); }
    static void touch(const fs::path& p) { std::ofstream(p) << ""; }
    fs::path root_;
};

// ---- getAllComList ----

TEST_F(ScanDeviceTree, AllComListKeepsTtyNamesInDirectoryOrder)
{
    const fs::path dev = root_ / "dev";
    fs::create_directory(dev);
    // A name is kept if it contains "tty" in lower case anywhere and does not begin with a dot. So
    // "rfcomm_tty" stays, while ".ttyX" and "TTY2" go.
    for (const char* name : {"console", "ptmx", "tty", "tty1", "ttyS0", "ttyUSB0", "rfcomm_tty", ".ttyX", "TTY2",
                             "null", "ttyACM0"}) {
        touch(dev / name);
    }
    fs::create_directory(dev / "pts");
    fs::create_directory(dev / "ttydir");                 // the kind of entry is not looked at
    fs::create_symlink("/nonexistent", dev / "ttylink");  // nor whether a link leads anywhere

    ::testing::internal::CaptureStderr();
    // The slash is needed because paths are the given prefix with the name appended.
    const auto list = ScanDevice(dev.string() + "/").getAllComList();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const std::set<std::string> kept = {"tty", "tty1", "ttyS0", "ttyUSB0", "rfcomm_tty", "ttyACM0", "ttydir", "ttylink"};
    std::vector<std::string> expected;
    // Filtering the directory's own listing gives the kept names in the order the scan must return
    // them. Nothing changes in the directory between the two passes.
    for (const auto& name : readdirOrder(dev)) {
        if (kept.count(name) != 0) {
            expected.push_back(name);
        }
    }
    // Stops the test if a kept name was not found in the directory, as the comparison would then
    // run against too short a list.
    ASSERT_EQ(expected.size(), kept.size());
    EXPECT_EQ(list, prefixed(dev.string() + "/", expected));
}

TEST_F(ScanDeviceTree, AllComListOfMissingDirectoryIsEmptyWithPerrorLine)
{
    touch(root_ / "plainfile");
    const struct {
        std::string dir;
        int error;
    } cases[] = {{(root_ / "missing").string() + "/", ENOENT}, {(root_ / "plainfile").string() + "/", ENOTDIR}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const auto list = ScanDevice(c.dir).getAllComList();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("Open dir error...: ") + std::strerror(c.error) + "\n");
        EXPECT_TRUE(list.empty());
    }
}

TEST(ScanDeviceDefaults, ListsThisSystemsDevDirectory)
{
    // Whatever this machine has: only "/dev/" paths whose names contain "tty".
    for (const auto& path : ScanDevice().getAllComList()) {
        // Stops at a wrong prefix, because the checks below take position 5 as the start of the
        // name. The search begins there too, so a match cannot come from the prefix. An empty list
        // passes.
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
        EXPECT_NE(path.find("tty", 5), std::string::npos) << path;
        EXPECT_NE(path[5], '.') << path;
    }
}

// ---- the driver behind a terminal, on a fake tty class tree ----

class ScanDeviceSysfs : public ScanDeviceTree {
protected:
    void SetUp() override
    {
        // The base version has to run first, since it sets root_, which the paths below are built
        // on.
        ScanDeviceTree::SetUp();
        sys_ = root_ / "class_tty";
        dev_ = root_ / "dev";
        fs::create_directories(sys_);
        fs::create_directories(dev_);
        // The targets need not exist, as create_symlink does not check them. What counts is the
        // text of the link, from which the name after the last slash is taken.
        terminal("ttyUSB0", "../../../bus/usb-serial/drivers/ftdi_sio");
        terminal("ttyS0", "../../../bus/platform/drivers/serial8250");
        terminal("ttyS1", "../../../bus/platform/drivers/serial8250");
        terminal("ttyS2", "../../../bus/platform/drivers/serial8250");
        terminal("ttyAMA0", "/sys/bus/amba/drivers/uart-pl011");
        terminal("ttyX", "bare");                     // a target without a slash is all name
        terminal("ttyS9", "../drivers/serial8250x");  // not exactly serial8250
        // A device link but no driver link behind it.
        fs::create_directories(root_ / "devices" / "ttyACM0");
        fs::create_directory(sys_ / "ttyACM0");
        fs::create_directory_symlink(root_ / "devices" / "ttyACM0", sys_ / "ttyACM0" / "device");
        // A device directory that is not a link.
        fs::create_directories(sys_ / "ttyGS0" / "device");
        // There is a driver link here, yet the expected driver is empty: "device" must itself be a
        // link for a terminal to have a driver.
        fs::create_symlink("../drivers/gadget", sys_ / "ttyGS0" / "device" / "driver");
        // Virtual consoles and friends: no device link at all.
        for (const char* name : {"tty1", "console", "ptmx"}) {
            fs::create_directory(sys_ / name);
            touch(sys_ / name / "dev");
        }
    }

    // Builds the two links that lead to a driver: "device" in the class entry points to a
    // directory under devices, and "driver" in that directory points to driverTarget.
    void terminal(const std::string& name, const std::string& driverTarget)
    {
        const fs::path device = root_ / "devices" / name;
        fs::create_directories(device);
        fs::create_symlink(driverTarget, device / "driver");
        fs::create_directory(sys_ / name);
        fs::create_directory_symlink(device, sys_ / name / "device");
    }

    std::string sysPrefix() const { return sys_.string() + "/"; }
    std::string devPrefix() const { return dev_.string() + "/"; }

    fs::path sys_;
    fs::path dev_;
};

TEST_F(ScanDeviceSysfs, DriverIsTheLastComponentOfTheDriverLink)
{
    ScanDevice scan(devPrefix());
    // An empty string covers the entries without a driver as well as "missing", which has no entry
    // in the tree at all. "serial8250x" must come back whole, not cut to the known name it begins
    // with.
    const std::map<std::string, std::string> expected = {
        {"ttyUSB0", "ftdi_sio"}, {"ttyS0", "serial8250"}, {"ttyAMA0", "uart-pl011"}, {"ttyX", "bare"},
        {"ttyS9", "serial8250x"}, {"ttyACM0", ""},       {"ttyGS0", ""},             {"tty1", ""},
        {"missing", ""}};
    for (const auto& [name, driver] : expected) {
        EXPECT_EQ(scan.get_driver(sysPrefix() + name), driver) << name;
    }
}

}  // namespace
