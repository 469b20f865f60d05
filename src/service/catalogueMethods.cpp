/*
 * Answers two read-only XML-RPC calls with arrays: one is built from the sensor table on each
 * call, the other from a directory scan whose names are reused for a while. Both refuse parameters
 * before doing any work. Only the scanned names change between calls, so only they are guarded by
 * a mutex.
 */
#include "service/catalogueMethods.h"

#include <map>
#include <vector>

#include <termios.h>

#include "sensor/sensorTypes.h"
#include "service/serialPorts.h"

namespace {

xmlrpc_c::value_struct typeEntry(const SensorType& type) {
    // Indexed by the parity code, so the order matters: 1 gives "odd". A code outside 0 to 2 is
    // answered as "?" instead of reading past the array.
    static const char* const kParity[] = {"none", "odd", "even"};
    return xmlrpc_c::value_struct(std::map<std::string, xmlrpc_c::value>{
        {"code", xmlrpc_c::value_int(type.code)},
        {"protocol", xmlrpc_c::value_string(type.name)},
        {"bits_per_s", xmlrpc_c::value_int(bitsPerSecond(type.lineRate))},
        {"parity", xmlrpc_c::value_string(type.parity >= 0 && type.parity <= 2 ? kParity[type.parity] : "?")},
        {"frame_bytes", xmlrpc_c::value_int(type.frameSize)},
    });
}

}  // namespace

// Terminal speed codes need not equal the rates they name, hence the table of pairs; a speed
// missing from it is reported as 0.
int bitsPerSecond(int speedCode) {
    static const std::pair<int, int> kSpeeds[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},
        {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
        {B500000, 500000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000},
    };
    for (const auto& [code, bits] : kSpeeds) {
        if (code == speedCode) {
            return bits;
        }
    }
    return 0;
}

GetSensorTypes::GetSensorTypes() {
    _signature = "A:";
    _help = "The sensor types of the catalogue: code, protocol, bits_per_s, parity, frame_bytes; "
            "code -1 (any code not listed) reads no sensor.";
}

void GetSensorTypes::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    std::vector<xmlrpc_c::value> types;
    for (const SensorType& type : kSensorTypes) {
        types.push_back(typeEntry(type));
    }
    types.push_back(typeEntry(kNullSensorType));
    *result = xmlrpc_c::value_array(types);
}

GetSerialPorts::GetSerialPorts(std::string devDir, std::string ttyClassDir, std::chrono::steady_clock::duration reuseFor)
    : devDir_(std::move(devDir)), ttyClassDir_(std::move(ttyClassDir)), reuseFor_(reuseFor) {
    _signature = "A:";
    _help = "Names of the serial ports the daemon sees, as set_config takes them.";
}

void GetSerialPorts::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    // Read before the lock: a caller that waited out another's scan may hold a time earlier than
    // listedAt_, and the negative age then counts as fresh.
    const auto now = std::chrono::steady_clock::now();
    std::vector<xmlrpc_c::value> names;
    std::lock_guard lock(mutex_);
    // The flag forces the first scan whatever the clock reads, and lets an empty list be reused
    // too. With reuse for 1 s, a call 0.4 s after a scan gets the same names; one at 1 s scans
    // again.
    if (!listed_ || now - listedAt_ >= reuseFor_) {
        names_ = serialPortNames(devDir_, ttyClassDir_);
        listedAt_ = now;
        listed_ = true;
    }
    for (const std::string& name : names_) {
        names.push_back(xmlrpc_c::value_string(name));
    }
    *result = xmlrpc_c::value_array(names);
}
