#pragma once

class Protocol;

// Whether every value the frame decodes to is a finite number. A float sensor can send NaN or
// an infinity (a failed channel, a reset in the middle of a conversion); that is never a
// measurement, so such a frame is not taken. Finite values pass whatever their size: the
// daemon knows no sensor's range.
bool decodesFinite(const Protocol& protocol, const unsigned char* frame);
