#pragma once
#include <vector>

namespace orvane::chart {

// Per pixel column of a dense curve: scratch space kept by the artist, so
// drawing a frame does not allocate.
struct ColumnSpans {
    std::vector<double> top;     // smallest pixel y the curve reaches in the column
    std::vector<double> bottom;  // largest
    std::vector<double> area;    // integral of y over the covered part of the column
    std::vector<double> width;   // covered part of the column, 0 ... 1
};

}  // namespace orvane::chart
