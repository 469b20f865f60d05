#include "sensor/csfProtocol.h"

#include <termios.h>

void CSFProtocol::analysis(std::vector<double>&, const unsigned char*) const {}
void CSFProtocol::scanData(unsigned char*, const unsigned char*, int) const {}
void CSFProtocol::getCommands(unsigned char*, int& count) const { count = 0; }
int CSFProtocol::getBaudRate() const { return B0; }
int CSFProtocol::getParity() const { return 0; }
int CSFProtocol::getType() const { return -1; }
