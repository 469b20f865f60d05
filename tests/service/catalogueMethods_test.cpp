// The sensor types and serial ports a front end offers to choose from.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>
#include <xmlrpc-c/base.hpp>

#include "sensor/protocol.h"
#include "service/catalogueMethods.h"
#include "service/serialPorts.h"

namespace fs = std::filesystem;

TEST(GetSensorTypes, ListsTheCatalogueAndThenTheNullProtocol) {
    GetSensorTypes method;
    xmlrpc_c::value result;
    method.execute(xmlrpc_c::paramList(), &result);
    const auto types = xmlrpc_c::value_array(result).vectorValueValue();
    ASSERT_GE(types.size(), 2u);
    for (std::size_t i = 0; i < types.size(); ++i) {
        std::map<std::string, xmlrpc_c::value> type = xmlrpc_c::value_struct(types[i]);
        const int code = xmlrpc_c::value_int(type.at("code"));
        const bool last = i + 1 == types.size();
        // A type's code is its index in the list, except for the last entry, which is -1. Looking
        // each code up again with protocolForType keeps the list and the lookup in step.
        EXPECT_EQ(code, last ? -1 : static_cast<int>(i));
        const Protocol* protocol = protocolForType(code);
        EXPECT_EQ(protocol->getType(), code);
        EXPECT_EQ(xmlrpc_c::value_int(type.at("frame_bytes")), last ? 0 : protocol->getBuffSize()) << code;
        EXPECT_EQ(xmlrpc_c::value_int(type.at("bits_per_s")), last ? 0 : bitsPerSecond(protocol->getBaudRate())) << code;
        // For a real type this demands a rate other than 0, which a baud constant without a
        // translation would otherwise slip in as. For the last entry it adds nothing to the line
        // before.
        EXPECT_NE(xmlrpc_c::value_int(type.at("bits_per_s")), last ? 1 : 0) << code;
        EXPECT_FALSE(std::string(xmlrpc_c::value_string(type.at("protocol"))).empty());
    }
    // Asks for the first code after the listed ones: with four entries, codes 0 to 2 are listed
    // and 3 must give the null protocol.
    EXPECT_EQ(protocolForType(static_cast<int>(types.size()) - 1)->getType(), -1) << "a code left out";
    EXPECT_EQ(std::string(xmlrpc_c::value_string(xmlrpc_c::value_struct(types[0]).cvalue().at("parity"))), "none");
    // The termios constants are codes and not rates; on Linux B460800 is not the number 460800, so
    // it has to be translated.
    EXPECT_EQ(bitsPerSecond(B460800), 460800);
    EXPECT_EQ(bitsPerSecond(B0), 0);
    xmlrpc_c::paramList extra;
    extra.add(xmlrpc_c::value_int(1));
    EXPECT_THROW(method.execute(extra, &result), xmlrpc_c::fault);
}

TEST(SerialPorts, NamesThePortsWithADeviceBehindThemWithoutOpeningAny) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/serialPortsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    const fs::path root = pattern;
    const fs::path dev = root / "dev";
    const fs::path sys = root / "class";
    const fs::path drivers = root / "drivers";
    fs::create_directories(dev);
    fs::create_directories(sys);
    // A terminal of the tty class: its device links to a driver; an 8250 port shows its UART type.
    const auto terminal = [&](const std::string& name, const std::string& driver, int uartType) {
        std::ofstream(dev / name) << "";
        fs::create_directories(sys / name);
        // Two links lead to the driver: class/ttyS2/device goes to devices/ttyS2, whose driver
        // link ends in a directory named serial8250. An empty name leaves both out.
        if (!driver.empty()) {
            fs::create_directories(drivers / name / driver);
            fs::create_directories(root / "devices" / name);
            fs::create_directory_symlink(drivers / name / driver, root / "devices" / name / "driver");
            fs::create_directory_symlink(root / "devices" / name, sys / name / "device");
        }
        if (uartType >= 0) {
            std::ofstream(sys / name / "type") << uartType << "\n";
        }
    };
    terminal("ttyUSB0", "ftdi_sio", -1);
    terminal("ttyS10", "serial8250", 4);
    terminal("ttyS2", "serial8250", 4);
    terminal("ttyS3", "serial8250", 0);  // registered, no UART behind it
    terminal("ttyACM0", "cdc_acm", -1);
    terminal("tty1", "", -1);  // a virtual console
    std::ofstream(dev / "null") << "";
    fs::create_symlink(dev / "ttyUSB0", dev / "ttySENSOR");  // a udev or test link
    fs::create_directory(dev / "ttydir");

    const std::vector<std::string> names = serialPortNames(dev.string() + "/", sys.string() + "/");
    // Digits sort as numbers, so ttyS2 comes before ttyS10. Left out are ttyS3 with UART type 0,
    // tty1 without a device, null, and the directory ttydir. The link ttySENSOR is listed without
    // a class entry of its own, since it leads to a port.
    EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS2", "ttyS10", "ttySENSOR", "ttyUSB0"}));

    // The list is made again only once it is older than the time it may be given again for:
    // many calls in a row cost one scan.
    const auto listed = [](GetSerialPorts& method) {
        xmlrpc_c::value result;
        method.execute(xmlrpc_c::paramList(), &result);
        return xmlrpc_c::value_array(result).vectorValueValue().size();
    };
    GetSerialPorts reused(dev.string() + "/", sys.string() + "/", std::chrono::hours(1));
    GetSerialPorts fresh(dev.string() + "/", sys.string() + "/", std::chrono::seconds(0));
    EXPECT_EQ(listed(reused), names.size());
    EXPECT_EQ(listed(fresh), names.size());
    // Added after both objects have listed once: the one with an hour to spare repeats its five
    // names, the one with no time scans again and finds six.
    fs::create_symlink(dev / "ttyUSB0", dev / "ttySENSOR2");
    EXPECT_EQ(listed(reused), names.size());
    EXPECT_EQ(listed(fresh), names.size() + 1);
    fs::remove_all(root);
}
