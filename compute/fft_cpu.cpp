#include "compute/fft_cpu.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orvane::compute {

namespace {

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using AlignedComplex = std::unique_ptr<fftwf_complex[], FftwFree>;

AlignedComplex alloc_complex(std::size_t n) {
    return AlignedComplex(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
}

// One forward plan per length, made on aligned scratch arrays; executed only
// through fftwf_execute_dft on other aligned arrays, which is thread-safe.
class PlanCache {
public:
    fftwf_plan get(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plans_.find(n);
        if (it != plans_.end()) return it->second;
        AlignedComplex a = alloc_complex(n);
        AlignedComplex b = alloc_complex(n);
        fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(n), a.get(), b.get(), FFTW_FORWARD,
                                         flags_);
        plans_.emplace(n, p);
        return p;
    }
    void set_flags(unsigned f) {
        std::lock_guard<std::mutex> lock(mutex_);
        flags_ = f;
    }
    unsigned flags() {
        std::lock_guard<std::mutex> lock(mutex_);
        return flags_;
    }
    ~PlanCache() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [n, p] : plans_) fftwf_destroy_plan(p);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::size_t, fftwf_plan> plans_;
    unsigned flags_ = FFTW_ESTIMATE;
};

PlanCache& plan_cache() {
    static PlanCache cache;
    return cache;
}

// Per-thread aligned work arrays, grown as needed and reused across calls so
// the hot path does not allocate.
struct Scratch {
    AlignedComplex in;
    AlignedComplex out;
    std::size_t cap = 0;
    void ensure(std::size_t n) {
        if (n <= cap) return;
        in = alloc_complex(n);
        out = alloc_complex(n);
        cap = n;
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Magnitude, shift and scale in one pass: output index k takes DFT bin
// (k - n/2) mod n.
void shift_mag_scale(const fftwf_complex* spec, std::size_t n, float* out, float scale) {
    const std::size_t half = n / 2;
    const std::size_t first = n - half;  // DFT bins [first, n) go to out[0, half)
    for (std::size_t k = 0; k < half; ++k) {
        const float re = spec[first + k][0];
        const float im = spec[first + k][1];
        out[k] = std::sqrt(re * re + im * im) * scale;
    }
    for (std::size_t k = 0; k < first; ++k) {
        const float re = spec[k][0];
        const float im = spec[k][1];
        out[half + k] = std::sqrt(re * re + im * im) * scale;
    }
}

}  // namespace

void fft_mag_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                      float scale) {
    if (rows == 0 || n == 0) return;
    fftwf_plan plan = plan_cache().get(n);
    Scratch& s = scratch();
    s.ensure(n);
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(s.in.get(), in + r * n, n * sizeof(fftwf_complex));
        fftwf_execute_dft(plan, s.in.get(), s.out.get());
        shift_mag_scale(s.out.get(), n, out + r * n, scale);
    }
}

void fft_mag_rows_cpu(const float* in_real, std::size_t rows, std::size_t n, float* out, float scale) {
    if (rows == 0 || n == 0) return;
    fftwf_plan plan = plan_cache().get(n);
    Scratch& s = scratch();
    s.ensure(n);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            s.in[i][0] = in_real[r * n + i];
            s.in[i][1] = 0.0f;
        }
        fftwf_execute_dft(plan, s.in.get(), s.out.get());
        shift_mag_scale(s.out.get(), n, out + r * n, scale);
    }
}

void set_fft_planner_flags(unsigned flags) { plan_cache().set_flags(flags); }
unsigned fft_planner_flags() { return plan_cache().flags(); }

}  // namespace orvane::compute
