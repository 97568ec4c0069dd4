#pragma once
// Batched forward FFT magnitudes on FFTW (single precision).
//
// Plans are made once per length under one planner mutex and then executed
// concurrently with the new-array execute functions; FFTW's planner is not
// thread-safe, its execute functions are. Each thread keeps its own aligned
// work arrays, so after the first call of a length nothing is allocated.
//
// A length already planned is found under a lock of its own that planning
// never holds, so a caller of that length never waits while another length is
// measured (up to a second each). A run plans its lengths ahead with
// prepare_fft_plans() on a thread that may wait (never a GUI thread).
//
// Thread-safety: every function here may be called from any thread.
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace orvane::compute {

// out[r*n + k] = |X_r[(k - n/2) mod n]| * scale, X_r the unnormalised forward
// DFT of row r: the zero frequency lands at index floor(n/2). When no plan can
// be made for n, every output value is 0.
void fft_mag_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                      float scale);
void fft_mag_rows_cpu(const float* in_real, std::size_t rows, std::size_t n, float* out,
                      float scale);

// acc[k] += |X_r[(k - n/2) mod n]|^2 for every row r, X_r the unnormalised
// forward DFT of row r, in the layout of fft_mag_rows_cpu: the power of a row
// goes straight into a double-precision sum, without the square root and the
// magnitude array a Welch average would otherwise square again. Returns false
// (acc untouched) when no plan can be made for n.
bool fft_power_sum_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n,
                            double* acc);

// power[k] = |X[(k - n/2) mod n]|^2 in single precision, X the unnormalised
// forward DFT of the row `in`: the very values fft_power_sum_rows_cpu adds to
// its sums, for a caller that transforms a block's rows on several threads
// and adds them up itself in a fixed order. Returns false (power untouched)
// when no plan can be made for n.
bool fft_shifted_power_row_cpu(const std::complex<float>* in, std::size_t n, float* power);

// The accumulation step of fft_power_sum_rows_cpu on one unshifted n-point
// spectrum: acc[k] += |dft[(k - n/2) mod n]|^2.
void accumulate_shifted_power(const std::complex<float>* dft, std::size_t n, double* acc);

// Makes the complex-input plans of these lengths now (those already made are
// kept), so the run's first spectra do not wait for planning. Blocks for the
// planning: call it off the GUI thread. Lengths beyond the plan cache's bound
// evict the oldest, as any new length does.
void prepare_fft_plans(std::span<const std::size_t> lengths);

// Called with the length under the planner mutex before each new plan is
// made (empty: nothing). Tests hold a planning in progress with it.
void set_fft_planning_hook(std::function<void(std::size_t n)> hook);

// Shift, magnitude and scale of one unshifted n-point spectrum, in one pass:
// out[k] = |dft[(k - n/2) mod n]| * scale. Used by the GPU backends on the
// spectra they copy back.
void shift_mag_scale_row(const std::complex<float>* dft, std::size_t n, float* out, float scale);

// Planner flags used for new plans; plans already made keep theirs. The
// default is FFTW_MEASURE: on the main sizes (4000 to 40000 points) its plans
// run up to a third faster than FFTW_ESTIMATE's, for 0.2 to 1 s of planning
// once per size and process (or never, with the wisdom cache below).
void set_fft_planner_flags(unsigned flags);
unsigned fft_planner_flags();

// Keeps FFTW's measurements in a file so later runs plan instantly: the file
// is read now (a missing or foreign file is ignored) and rewritten, through a
// temporary file and a rename, after each newly measured plan. An empty path
// turns the cache off. Off by default, so libraries and tests never write
// into the user's home.
void enable_fft_wisdom_cache(const std::string& path);
// $XDG_CACHE_HOME/orvane-client-v3/fftwf.wisdom, else under $HOME/.cache;
// empty when neither is set.
std::string default_fft_wisdom_path();

// Most plan lengths kept at once; the oldest plan is dropped beyond it (a
// thread still executing it keeps it alive until it is done).
inline constexpr std::size_t MAX_CACHED_FFT_PLANS = 32;
// Plans currently cached (for tests of the bound).
std::size_t cached_fft_plan_count();

}  // namespace orvane::compute
