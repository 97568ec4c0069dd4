#pragma once
// The parts of similarity scoring a caller comparing one slice with many
// templates can hoist: whether a vector has a direction at all is a property
// of that vector alone, so the slicing loop finds it once per slice and once
// per template instead of once per pair. Pure functions of their arguments.
#include <cstddef>

#include "dsp/records.h"

namespace orvane::dsp::scoring {

// True when the vector's cosine part is long enough to be compared; a vector
// without it scores as degenerate against everything.
bool has_direction(const FeatureVectors& v);

// Orvane20MHzEngine::score_vectors for two vectors of the same non-zero length
// that both have a direction; gives the same numbers.
ScoreResult score_directed(const FeatureVectors& s, const FeatureVectors& r, bool micro_shift);

// score_directed in two steps. The first aligns the pair and finds the parts
// of the score without logarithms; the Jensen-Shannon part, a logarithm per
// bin and most of a score's cost, is left to the second. A caller after the
// best of several templates skips the second step for any template whose
// composite_bound cannot beat the best score found so far.
struct ShapeScore {
    int best_lag = 0;
    std::size_t m = 0;   // bins the aligned pair shares
    std::size_t s0 = 0;  // first shared bin of each vector
    std::size_t r0 = 0;
    double cos = 0.0;   // clamped to [0, 1]
    double corr = 0.0;  // clamped to [0, 1]
    double euc_ss = 0.0;
};
ShapeScore score_shape(const FeatureVectors& s, const FeatureVectors& r, bool micro_shift);
// The largest and the smallest composite_pct finish_score can give for this
// shape.
double composite_bound(const ShapeScore& shape);
double composite_floor(const ShapeScore& shape);
ScoreResult finish_score(const FeatureVectors& s, const FeatureVectors& r, const ShapeScore& shape);

}  // namespace orvane::dsp::scoring
