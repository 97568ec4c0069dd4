#pragma once
// A GPU FFT backend bound to one device: the batched FFT magnitude of
// fft_mag_2d on the device, with the same layout and scale as the CPU path.
//
// Thread-safety: fft_mag_2d may be called from several threads at once; an
// implementation serialises whatever its device library needs serialised.
#include <complex>
#include <cstddef>
#include <string>

namespace orvane::compute {

// Memory sizes are shown in GiB.
inline constexpr double BYTES_PER_GIB = 1024.0 * 1024.0 * 1024.0;

class GpuFftBackend {
  public:
    virtual ~GpuFftBackend() = default;

    // Label shown as the GPU backend, e.g. "CUDA/cuFFT" or "ROCm/hipFFT".
    virtual std::string label() const = 0;
    // Name the device reports; may be empty.
    virtual std::string device_name() const = 0;
    // Total device memory in GiB; 0.0 when not reported.
    virtual double memory_gb() const = 0;

    // out[r*n + k] = |X_r[(k - n/2) mod n]| * scale. False on any device or
    // library error; `out` is then unspecified and the caller recomputes it.
    virtual bool fft_mag_2d(const std::complex<float>* in, std::size_t rows, std::size_t n,
                            float* out, float scale) = 0;
    virtual bool fft_mag_2d(const float* in_real, std::size_t rows, std::size_t n, float* out,
                            float scale) = 0;
};

}  // namespace orvane::compute
