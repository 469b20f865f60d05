#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

// Two service methods for a front end that lets a person choose the configuration: the sensor
// types the daemon knows and the serial ports it sees. Neither changes anything.

// "get_sensor_types": [{"code": int, "protocol": string, "bits_per_s": int, "parity": string,
// "frame_bytes": int}] for every type code of the catalogue, then the null protocol as code -1
// (any code the catalogue does not know selects it), with bits_per_s and frame_bytes 0.
class GetSensorTypes : public xmlrpc_c::method {
public:
    GetSensorTypes();
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;
};

// "get_serial_ports": the names of the serial ports (serialPorts.h), each as set_config takes it.
// A list is given again for `reuseFor` after it was made: looking costs a scan of the device
// and tty directories, and a client could ask hundreds of times in one request.
class GetSerialPorts : public xmlrpc_c::method {
public:
    explicit GetSerialPorts(std::string devDir = "/dev/", std::string ttyClassDir = "/sys/class/tty/",
                            std::chrono::steady_clock::duration reuseFor = std::chrono::seconds(1));
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    const std::string devDir_;
    const std::string ttyClassDir_;
    const std::chrono::steady_clock::duration reuseFor_;
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::chrono::steady_clock::time_point listedAt_;
    bool listed_ = false;
};

// Bits a second of a terminal speed code (B115200 gives 115200); 0 for B0 or an unknown code.
int bitsPerSecond(int speedCode);
