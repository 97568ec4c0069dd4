#include "compute/fft_cpu.h"

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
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
    return PlanPtr(p, [](fftwf_plan q) {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftwf_destroy_plan(q);
    });
}

class PlanCache {
  public:
    PlanPtr get(PlanKind kind, std::size_t n) {
        PlanPtr evicted;  // destroyed after the lock is released: its deleter locks too
        std::lock_guard<std::mutex> lock(planner_mutex());
        const Key key{kind, n};
        auto it = plans_.find(key);
        if (it != plans_.end())
            return it->second;
        PlanPtr p = make_plan(kind, n, flags_);
        if (!p)
            return nullptr;
        if (order_.size() >= MAX_CACHED_FFT_PLANS) {
            auto old = plans_.find(order_.front());
            evicted = std::move(old->second);
            plans_.erase(old);
            order_.pop_front();
        }
        plans_.emplace(key, p);
        order_.push_back(key);
        if (!wisdom_path_.empty() && (flags_ & FFTW_ESTIMATE) == 0)
            save_wisdom_locked();
        return p;
    }
    void set_flags(unsigned f) {
        std::lock_guard<std::mutex> lock(planner_mutex());
        flags_ = f;
    }
    unsigned flags() {
        std::lock_guard<std::mutex> lock(planner_mutex());
        return flags_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(planner_mutex());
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
    std::map<Key, PlanPtr> plans_;
    std::deque<Key> order_;
    unsigned flags_ = FFTW_MEASURE;
    std::string wisdom_path_;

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
// sizes; AVX2 halves it where the CPU has it (chosen once, at load time).
// Not under sanitizers: the clone resolver runs during relocation, before
// the sanitizer runtime is up, and its instrumented entry crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVANE_VECTOR_CLONES
#endif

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

// FFTW may run SIMD code that assumes the alignment of the arrays a plan was
// made on; a caller's row can be passed straight in only when it matches.
bool plan_aligned(const void* p) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

}  // namespace

void fft_mag_rows_cpu(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                      float scale) {
    if (rows == 0 || n == 0)
        return;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Complex, n);
    if (plan == nullptr)
        return;
    s.ensure(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::complex<float>* row = in + r * n;
        // An out-of-place complex transform leaves its input untouched, so an
        // aligned caller row is used in place of a copy.
        fftwf_complex* src;
        if (plan_aligned(row)) {
            src = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(row));
        } else {
            std::memcpy(s.in.get(), row, n * sizeof(fftwf_complex));
            src = s.in.get();
        }
        fftwf_execute_dft(plan, src, s.out.get());
        shift_mag_scale(s.out.get(), n, out + r * n, scale);
    }
}

void fft_mag_rows_cpu(const float* in_real, std::size_t rows, std::size_t n, float* out,
                      float scale) {
    if (rows == 0 || n == 0)
        return;
    Scratch& s = scratch();
    fftwf_plan plan = s.plan(PlanKind::Real, n);
    if (plan == nullptr)
        return;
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

void shift_mag_scale_row(const std::complex<float>* dft, std::size_t n, float* out, float scale) {
    shift_mag_scale(reinterpret_cast<const fftwf_complex*>(dft), n, out, scale);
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
