#pragma once
// The passes of a Welch spectrum, one function each. compute_welch_psd_db and
// its byte-input sibling are built from them; the benchmarks time them one by
// one to show where a block's time goes. All are pure functions of their
// arguments.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/records.h"

namespace orvane::dsp::welch {

// Sums of the in-phase and quadrature bytes of `samples` interleaved pairs:
// exact in integers, so the mean of a capture needs no conversion to floats.
struct IqSums {
    std::int64_t i = 0;
    std::int64_t q = 0;
};
IqSums sum_int8_iq(const std::int8_t* raw, std::size_t samples);

// Complex mean of float samples, summed in double precision.
cfloat complex_mean(const cfloat* x, std::size_t n);

// dst[k] = (sample k - offset) * w[k] for k < n, in one pass: conversion of the
// bytes, mean removal and window together. `w_pairs` holds every coefficient
// twice (w[0], w[0], w[1], w[1], ...), once per component, so the pass reads
// it straight along with the interleaved samples. For normalised samples pass
// the offset in raw units and the window divided by 128 (both exact scalings).
void window_int8_frame(const std::int8_t* raw, std::size_t n, cfloat offset, const float* w_pairs,
                       cfloat* dst);
void window_frame(const cfloat* src, std::size_t n, cfloat offset, const float* w_pairs,
                  cfloat* dst);

// psd[k] = 10 log10(acc[k] * factor + 1e-15), stored as single precision.
void power_to_db(const double* acc, std::size_t n, double factor, float* psd);

// acc[k] = the sum of power[f * n + k] over the frames f < `frames`, for k in
// [from, to): added in frame order to 0 in double precision, as
// compute::fft_power_sum_rows_cpu adds the same squares frame by frame.
void sum_frame_powers(const float* power, std::size_t frames, std::size_t n, std::size_t from,
                      std::size_t to, double* acc);

// Sets the centre bins floor(N/2) +- max(2, N * 0.0005 rounded half to even)
// to the median of the whole spectrum.
void null_dc(std::vector<float>& psd_db, std::vector<float>& scratch);

}  // namespace orvane::dsp::welch
