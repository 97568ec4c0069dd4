#pragma once
// Where a spectrum peaks. The slicing loop asks for the peak of every 1 MHz
// slice of a block and the scoring for that of every active slice: tens of
// thousands of bins per block, which std::max_element walks one compare and
// branch at a time.
#include <cstddef>
#include <span>

namespace orvane::dsp {

// The index std::max_element gives: the first of the largest values (the
// first one when values compare equal, such as -0 and +0), with its treatment
// of NaN; 0 for an empty span.
std::size_t first_max_index(std::span<const float> values);

}  // namespace orvane::dsp
