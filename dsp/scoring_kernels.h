#pragma once
// The parts of similarity scoring a caller comparing one slice with many
// templates can hoist: whether a vector has a direction at all is a property
// of that vector alone, so the slicing loop finds it once per slice and once
// per template instead of once per pair. Pure functions of their arguments.
#include "dsp/records.h"

namespace orvane::dsp::scoring {

// True when the vector's cosine part is long enough to be compared; a vector
// without it scores as degenerate against everything.
bool has_direction(const FeatureVectors& v);

// Orvane20MHzEngine::score_vectors for two vectors of the same non-zero length
// that both have a direction; gives the same numbers.
ScoreResult score_directed(const FeatureVectors& s, const FeatureVectors& r, bool micro_shift);

}  // namespace orvane::dsp::scoring
