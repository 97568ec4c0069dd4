#pragma once
// Readable axis ticks: steps of 1, 2, 2.5 or 5 times a power of ten, and labels
// with just the decimals the step needs (100, 100.5; never 100.50000001).
#include <string>
#include <vector>

namespace orvane::chart {

struct TickSet {
    std::vector<double> values;
    double step = 0.0;
    int decimals = 0;  // decimals every label of the set is written with
};

// Multiples of the smallest nice step that gives at most `max_ticks` ticks
// within lo ... hi (both ends included, in either order). A range that is empty,
// not finite or of zero width gives no ticks.
TickSet nice_ticks(double lo, double hi, int max_ticks);

// The value with `decimals` fixed decimals; "-0" is written "0".
std::string format_tick(double value, int decimals);

// Decimals needed to write every value exactly to about 1e-9 of the largest
// magnitude (at most 9): for ticks placed by hand.
int decimals_for(const std::vector<double>& values);

std::vector<std::string> tick_labels(const TickSet& ticks);

}  // namespace orvane::chart
