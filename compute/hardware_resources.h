#pragma once
// The process-wide view of the host: CPU, RAM, GPU, compute mode, the batched
// FFT-magnitude operation every spectrum goes through, and memory relief.
//
// Thread-safety: fft_mag_2d may be called from any number of threads at once.
#include <complex>
#include <cstddef>

namespace orvane::compute {

class AutoHardwareResources {
public:
    static AutoHardwareResources& get_global();

    // Batched FFT magnitude over `rows` rows of `n` samples (row-major, already
    // windowed): out[r*n + k] = |X_r[(k - floor(n/2)) mod n]| * inv_win_norm.
    // `out` holds rows*n floats.
    void fft_mag_2d(const std::complex<float>* segs, std::size_t rows, std::size_t n, float* out,
                    float inv_win_norm = 1.0f);
    void fft_mag_2d(const float* segs_real, std::size_t rows, std::size_t n, float* out,
                    float inv_win_norm = 1.0f);
};

}  // namespace orvane::compute
