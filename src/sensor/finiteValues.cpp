/*
 * Runs the protocol's own decoder into a scratch vector and tests the results.
 */
#include "sensor/finiteValues.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sensor/protocol.h"

bool decodesFinite(const Protocol& protocol, const unsigned char* frame) {
    std::vector<double> values;
    values.reserve(6);
    protocol.analysis(values, frame);
    // A decoder that appends nothing passes, as all_of is true on an empty range.
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}
