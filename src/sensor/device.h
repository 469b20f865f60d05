#pragma once

#include <termios.h>

#include "log/result.h"

// The attribute changes of the sensor line, apart from the terminal calls so they can be checked
// on any old attributes. Every flag they do not name keeps its value.

// Raw 8N1 (parity by code: 0 none, 1 odd, 2 even, other: as it was), no flow control, speed code
// passed to the terminal interface unchanged, reads that block until one byte has arrived.
void applyLineSettings(termios& attributes, speed_t speed, int parity);

// Puts an open serial port into the raw byte mode the sensor protocols need. Failures are
// printed on standard output.
class Device {
public:
    // Whether the settings were applied; why not when reading or writing the attributes failed.
    Done setInterfaceAttribs(int fd, int speed, int parity);
    // Asks the driver to hand on received bytes at once (a USB adapter otherwise holds them
    // up to its latency timer, 16 ms by default). Whether it took: a pseudo-terminal or a
    // driver without the mode says no, silently; the line works as it is.
    bool setLowLatency(int fd);
};
