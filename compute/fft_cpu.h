#pragma once
// Batched forward FFT magnitudes on FFTW (single precision).
//
// Plans are made once per length under one planner mutex and then executed
// concurrently with the new-array execute function; FFTW's planner is not
// thread-safe, its execute functions are.
#include <complex>
#include <cstddef>

namespace orvane::compute {

// out[r*n + k] = |X_r[(k - n/2) mod n]| * scale, X_r the unnormalised forward
// DFT of row r: the zero frequency lands at index floor(n/2).
void fft_mag_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                      float scale);
void fft_mag_rows_cpu(const float* in_real, std::size_t rows, std::size_t n, float* out, float scale);

// Planner flags used for new plans (FFTW_ESTIMATE or FFTW_MEASURE); plans
// already made keep theirs.
void set_fft_planner_flags(unsigned flags);
unsigned fft_planner_flags();

}  // namespace orvane::compute
