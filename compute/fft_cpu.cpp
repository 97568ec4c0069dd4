#include "compute/fft_cpu.h"

#include <fftw3.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/vector_clones.h"

namespace orvane::compute {

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe; every
// plan is made and destroyed under this mutex.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using AlignedComplex = std::unique_ptr<fftwf_complex[], FftwFree>;

AlignedComplex alloc_complex(std::size_t n) {
    return AlignedComplex(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
}

enum class PlanKind { Complex, Real };

// A plan is shared between the cache and the threads executing it, so the
// cache may drop it while a worker still runs it.
using PlanPtr = std::shared_ptr<std::remove_pointer_t<fftwf_plan>>;

void retire_plan(fftwf_plan p);

PlanPtr make_plan(PlanKind kind, std::size_t n, unsigned flags) {
    if (n > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    // Plans are made on aligned scratch arrays; FFTW_MEASURE would overwrite
    // them, so they are never the caller's data.
    AlignedComplex a = alloc_complex(n);
    AlignedComplex b = alloc_complex(n);  // also holds the n/2+1 bins of r2c
    const int len = static_cast<int>(n);
    fftwf_plan p =
        kind == PlanKind::Complex
            ? fftwf_plan_dft_1d(len, a.get(), b.get(), FFTW_FORWARD, flags)
            : fftwf_plan_dft_r2c_1d(len, reinterpret_cast<float*>(a.get()), b.get(), flags);
    if (p == nullptr)
        return nullptr;
    // Destroying a plan needs the planner mutex; the last holder may be a
    // caller that must not wait on planning, so the plan is only retired here
    // and destroyed by the next planner.
    return PlanPtr(p, retire_plan);
}

// Two locks: planner_mutex() for FFTW's planner (held for a whole planning),
// and lookup_mu_ for the map of made plans (held for a lookup or an insert,
// never while planning). Order: planner, then lookup.
class PlanCache {
  public:
    PlanPtr get(PlanKind kind, std::size_t n) {
        const Key key{kind, n};
        if (PlanPtr p = find(key))
            return p;
        std::lock_guard<std::mutex> planner(planner_mutex());
        destroy_retired_locked();
        // Another caller may have made it while this one waited for the planner.
        if (PlanPtr p = find(key))
            return p;
        if (hook_)
            hook_(n);
        PlanPtr p = make_plan(kind, n, flags_.load());
        if (!p)
            return nullptr;
        PlanPtr evicted;  // released after the lookup lock: its deleter takes the retire lock
        {
            std::lock_guard<std::mutex> lookup(lookup_mu_);
            if (order_.size() >= MAX_CACHED_FFT_PLANS) {
                auto old = plans_.find(order_.front());
                evicted = std::move(old->second);
                plans_.erase(old);
                order_.pop_front();
            }
            plans_.emplace(key, p);
            order_.push_back(key);
        }
        if (!wisdom_path_.empty() && (flags_.load() & FFTW_ESTIMATE) == 0)
            save_wisdom_locked();
        return p;
    }
    void retire(fftwf_plan p) {
        std::lock_guard<std::mutex> lock(retired_mu_);
        retired_.push_back(p);
    }
    void set_hook(std::function<void(std::size_t)> hook) {
        std::lock_guard<std::mutex> lock(planner_mutex());
        hook_ = std::move(hook);
    }
    void set_flags(unsigned f) { flags_ = f; }
    unsigned flags() const { return flags_.load(); }
    std::size_t size() {
        std::lock_guard<std::mutex> lookup(lookup_mu_);
        return plans_.size();
    }
    void set_wisdom_path(const std::string& path) {
        std::lock_guard<std::mutex> lock(planner_mutex());
        wisdom_path_ = path;
        if (!path.empty())
            fftwf_import_wisdom_from_filename(path.c_str());
    }

  private:
    using Key = std::pair<PlanKind, std::size_t>;
    std::mutex lookup_mu_;
    std::map<Key, PlanPtr> plans_;  // guarded by lookup_mu_
    std::deque<Key> order_;         // guarded by lookup_mu_
    std::atomic<unsigned> flags_{FFTW_MEASURE};
    std::string wisdom_path_;  // guarded by planner_mutex()
    std::function<void(std::size_t)> hook_;  // guarded by planner_mutex()
    // Plans no longer used, waiting for the planner mutex to be destroyed. It
    // only grows by evictions, which only happen while planning, and every
    // planning empties it first: at most MAX_CACHED_FFT_PLANS entries.
    std::mutex retired_mu_;
    std::vector<fftwf_plan> retired_;

    PlanPtr find(const Key& key) {
        std::lock_guard<std::mutex> lookup(lookup_mu_);
        auto it = plans_.find(key);
        return it != plans_.end() ? it->second : nullptr;
    }

    void destroy_retired_locked() {
        std::vector<fftwf_plan> done;
        {
            std::lock_guard<std::mutex> lock(retired_mu_);
            done.swap(retired_);
        }
        for (fftwf_plan p : done)
            fftwf_destroy_plan(p);
    }

    // Failures only cost a re-measurement on the next run, so they are ignored.
    void save_wisdom_locked() {
        char* text = fftwf_export_wisdom_to_string();
        if (text == nullptr)
            return;
        std::error_code ec;
        const std::filesystem::path target(wisdom_path_);
        if (target.has_parent_path())
            std::filesystem::create_directories(target.parent_path(), ec);
        // A per-process name: the service and the desktop may save at once.
        const std::filesystem::path tmp = target.string() + ".tmp." + std::to_string(::getpid());
        bool ok = false;
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text;
            ok = static_cast<bool>(f.flush());
        }
        std::free(text);
        if (ok)
            std::filesystem::rename(tmp, target, ec);
        if (!ok || ec)
            std::filesystem::remove(tmp, ec);
    }
};

PlanCache& plan_cache() {
    // Never destroyed: worker threads may still run plans while static
    // destructors run at exit.
    static PlanCache* cache = new PlanCache();
    return *cache;
}

void retire_plan(fftwf_plan p) {
    plan_cache().retire(p);
}

// Per-thread aligned work arrays and the last plan used for each kind, reused
// across calls so the hot path neither allocates nor takes the planner lock.
struct Scratch {
    AlignedComplex in;
    AlignedComplex out;
    std::size_t cap = 0;
    PlanPtr last_plan[2];
    std::size_t last_n[2] = {0, 0};

    void ensure(std::size_t n) {
        if (n <= cap)
            return;
        in = alloc_complex(n);
        out = alloc_complex(n);
        cap = n;
    }
    fftwf_plan plan(PlanKind kind, std::size_t n) {
        const int i = kind == PlanKind::Complex ? 0 : 1;
        if (last_n[i] != n || !last_plan[i]) {
            last_plan[i] = plan_cache().get(kind, n);
            last_n[i] = n;
        }
        return last_plan[i].get();
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

inline float mag(const fftwf_complex& c) {
    return std::sqrt(c[0] * c[0] + c[1] * c[1]);
}

// The magnitude pass is a fifth to a third of an FFT's time at the main
// sizes; AVX2 halves it where the CPU has it (ORVANE_VECTOR_CLONES).

// Output index k takes DFT bin (k - n/2) mod n.
ORVANE_VECTOR_CLONES void shift_mag_scale(const fftwf_complex* dft, std::size_t n, float* out,
                                          float scale) {
    const std::size_t half = n / 2;
    const std::size_t first = n - half;  // DFT bins [first, n) go to out[0, half)
    for (std::size_t k = 0; k < half; ++k)
        out[k] = mag(dft[first + k]) * scale;
    for (std::size_t k = 0; k < first; ++k)
        out[half + k] = mag(dft[k]) * scale;
}

// The same from a real input's half spectrum Y[0 .. n/2]: for bins above n/2
// X[m] = conj(Y[n - m]), whose magnitude is |Y[n - m]|.
ORVANE_VECTOR_CLONES void shift_mag_scale_half(const fftwf_complex* half_spec, std::size_t n,
                                               float* out, float scale) {
    const std::size_t half = n / 2;
    const std::size_t first = n - half;
    for (std::size_t k = 0; k < half; ++k)
        out[k] = mag(half_spec[half - k]) * scale;
    for (std::size_t k = 0; k < first; ++k)
        out[half + k] = mag(half_spec[k]) * scale;
}

// Squares in single precision, as the magnitudes would have been, summed in
// double precision.
ORVANE_VECTOR_CLONES void add_power(const fftwf_complex* dft, std::size_t count, double* acc) {
    for (std::size_t k = 0; k < count; ++k) {
        const float p = dft[k][0] * dft[k][0] + dft[k][1] * dft[k][1];
        acc[k] += static_cast<double>(p);
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ORVANE_HAVE_POWER_AVX2 1
// The compiler's version of add_power gathers the real and imaginary parts
// with four lane permutations and two blends per eight bins; two in-lane
// shuffles do it here and one permutation restores the bin order after the
// squares. The same single-precision operations in the same order: the same
// sums to the last bit.
__attribute__((target("avx2"))) void add_power_avx2(const fftwf_complex* dft, std::size_t count,
                                                    double* acc) {
    const float* p = reinterpret_cast<const float*>(dft);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 a = _mm256_loadu_ps(p + 2 * k);      // re0 im0 re1 im1 | re2 im2 re3 im3
        const __m256 b = _mm256_loadu_ps(p + 2 * k + 8);  // re4 im4 re5 im5 | re6 im6 re7 im7
        const __m256 re = _mm256_shuffle_ps(a, b, 0x88);  // re0 re1 re4 re5 | re2 re3 re6 re7
        const __m256 im = _mm256_shuffle_ps(a, b, 0xdd);
        const __m256 pw = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
        // 64-bit pieces (0 1)(4 5)(2 3)(6 7) back to bin order.
        const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pw), 0xd8));
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(ordered));
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(ordered, 1));
        _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k), lo));
        _mm256_storeu_pd(acc + k + 4, _mm256_add_pd(_mm256_loadu_pd(acc + k + 4), hi));
    }
    for (; k < count; ++k) {
        const float pw = dft[k][0] * dft[k][0] + dft[k][1] * dft[k][1];
        acc[k] += static_cast<double>(pw);
    }
}

bool power_cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// power[k] = |dft[k]|^2 with the float operations of add_power, so a caller
// that sums these rows itself gets add_power's sums to the last bit.
ORVANE_VECTOR_CLONES void store_power(const fftwf_complex* dft, std::size_t count, float* power) {
    for (std::size_t k = 0; k < count; ++k)
        power[k] = dft[k][0] * dft[k][0] + dft[k][1] * dft[k][1];
}

void store_shifted_power(const fftwf_complex* dft, std::size_t n, float* power) {
    const std::size_t half = n / 2;
    const std::size_t first = n - half;
    store_power(dft + first, half, power);
    store_power(dft, first, power + half);
}

void add_power_any(const fftwf_complex* dft, std::size_t count, double* acc) {
#if defined(ORVANE_HAVE_POWER_AVX2)
    if (power_cpu_has_avx2()) {
        add_power_avx2(dft, count, acc);
        return;
    }
#endif
    add_power(dft, count, acc);
}

void add_shifted_power(const fftwf_complex* dft, std::size_t n, double* acc) {
    const std::size_t half = n / 2;
    const std::size_t first = n - half;
    add_power_any(dft + first, half, acc);
    add_power_any(dft, first, acc + half);
}

// FFTW may run SIMD code that assumes the alignment of the arrays a plan was
// made on; a caller's row can be passed straight in only when it matches.
bool plan_aligned(const void* p) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

// Runs the complex plan over every row and hands each unshifted spectrum to
// `use(row, dft)`. An out-of-place complex transform leaves its input
// untouched, so an aligned caller row is used in place of a copy.
template <class UseSpectrum>
void transform_complex_rows(Scratch& s, fftwf_plan plan, const std::complex<float>* in,
                            std::size_t rows, std::size_t n, UseSpectrum&& use) {
    s.ensure(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::complex<float>* row = in + r * n;
        fftwf_complex* src;
        if (plan_aligned(row)) {
            src = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(row));
        } else {
            std::memcpy(s.in.get(), row, n * sizeof(fftwf_complex));
            src = s.in.get();
        }
        fftwf_execute_dft(plan, src, s.out.get());
        use(r, s.out.get());
    }
}

}  // namespace

void fft_mag_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                      float scale) {
    if (rows == 0 || n == 0)
        return;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Complex, n);
    if (plan == nullptr) {
        // No transform of this length: zeros, never what the buffer held before.
        std::fill_n(out, rows * n, 0.0f);
        return;
    }
    transform_complex_rows(s, plan, in, rows, n, [&](std::size_t r, const fftwf_complex* dft) {
        shift_mag_scale(dft, n, out + r * n, scale);
    });
}

void fft_mag_rows_cpu(const float* in_real, std::size_t rows, std::size_t n, float* out,
                      float scale) {
    if (rows == 0 || n == 0)
        return;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Real, n);
    if (plan == nullptr) {
        std::fill_n(out, rows * n, 0.0f);
        return;
    }
    s.ensure(n);
    float* real_buf = reinterpret_cast<float*>(s.in.get());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = in_real + r * n;
        float* src;
        if (plan_aligned(row)) {
            src = const_cast<float*>(row);  // out-of-place r2c preserves its input
        } else {
            std::memcpy(real_buf, row, n * sizeof(float));
            src = real_buf;
        }
        fftwf_execute_dft_r2c(plan, src, s.out.get());
        shift_mag_scale_half(s.out.get(), n, out + r * n, scale);
    }
}

bool fft_power_sum_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n,
                            double* acc) {
    if (n == 0)
        return true;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Complex, n);
    if (plan == nullptr)
        return false;
    transform_complex_rows(s, plan, in, rows, n, [&](std::size_t, const fftwf_complex* dft) {
        add_shifted_power(dft, n, acc);
    });
    return true;
}

bool fft_shifted_power_row_cpu(const std::complex<float>* in, std::size_t n, float* power) {
    if (n == 0)
        return true;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Complex, n);
    if (plan == nullptr)
        return false;
    transform_complex_rows(s, plan, in, 1, n, [&](std::size_t, const fftwf_complex* dft) {
        store_shifted_power(dft, n, power);
    });
    return true;
}

void accumulate_shifted_power(const std::complex<float>* dft, std::size_t n, double* acc) {
    add_shifted_power(reinterpret_cast<const fftwf_complex*>(dft), n, acc);
}

void shift_mag_scale_row(const std::complex<float>* dft, std::size_t n, float* out, float scale) {
    shift_mag_scale(reinterpret_cast<const fftwf_complex*>(dft), n, out, scale);
}

void prepare_fft_plans(std::span<const std::size_t> lengths) {
    for (const std::size_t n : lengths) {
        if (n > 0)
            plan_cache().get(PlanKind::Complex, n);
    }
}

void set_fft_planning_hook(std::function<void(std::size_t n)> hook) {
    plan_cache().set_hook(std::move(hook));
}

void set_fft_planner_flags(unsigned flags) {
    plan_cache().set_flags(flags);
}
void enable_fft_wisdom_cache(const std::string& path) {
    plan_cache().set_wisdom_path(path);
}

std::string default_fft_wisdom_path() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    return base + "/orvane-client-v3/fftwf.wisdom";
}
unsigned fft_planner_flags() {
    return plan_cache().flags();
}
std::size_t cached_fft_plan_count() {
    return plan_cache().size();
}

}  // namespace orvane::compute
