#pragma once
// The process-wide view of the host: CPU, RAM, GPU, compute mode, the batched
// FFT-magnitude operation every spectrum goes through, and memory relief.
//
// Thread-safety: fft_mag_2d may be called from any number of threads at once,
// also while another thread reads the labels. configure, status and
// check_and_relieve run on one thread at a time (start-up, then the GUI
// thread or the service's housekeeping).
#include <atomic>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "compute/gpu_backend.h"
#include "compute/host_env.h"

namespace orvane::compute {

// Host and process memory at one moment.
struct ResourceStatus {
    double rss_mb = 0.0;        // resident set of this process, MiB
    double total_ram_gb = 0.0;  // GiB
    double avail_ram_gb = 0.0;  // GiB
    double sys_pct = 0.0;       // host RAM in use, percent
    std::string level;          // "OK", "SOFT" or "HIGH"
};

struct SystemRamStats {
    double total_gb = 0.0;
    double avail_gb = 0.0;
    double used_pct = 0.0;
};

struct ReliefResult {
    ResourceStatus status;
    bool relieved = false;
};

// Host RAM use at which relief starts, percent.
inline constexpr double RAM_SOFT_PCT = 85.0;
inline constexpr double RAM_HIGH_PCT = 92.0;
inline constexpr double PROBE_TIMEOUT_SEC = 2.0;

// What one run of the GPU probe found; found == false: nothing.
struct GpuProbe {
    bool found = false;
    std::shared_ptr<GpuFftBackend> backend;  // set when an FFT backend can be bound
    std::string label;
    std::string name;
    double vram_gb = 0.0;
};

class AutoHardwareResources {
  public:
    // The one instance of the process, on the real host, created on first
    // call in mode "auto" with no core override.
    static AutoHardwareResources& get_global();

    // compute_mode is normalised (trimmed, lower-cased, unknown -> "auto");
    // a negative core override counts as 0. Mode "cpu" skips the GPU probe.
    explicit AutoHardwareResources(std::shared_ptr<HostEnv> env,
                                   const std::string& compute_mode = "auto",
                                   int cpu_cores_override = 0);
    AutoHardwareResources(const AutoHardwareResources&) = delete;
    AutoHardwareResources& operator=(const AutoHardwareResources&) = delete;

    // Applies the command line's compute mode and core override; may probe
    // the GPU again and print the "--gpu requested" warning.
    void configure(const std::string& compute_mode, int cpu_cores_override);

    int total_cpu_cores() const { return total_cpu_cores_; }
    int cpu_cores_override() const;
    std::string compute_mode() const;
    std::string cpu_model() const { return cpu_model_; }
    double total_ram_gb() const { return total_ram_gb_; }
    std::string gpu_backend() const;
    std::string gpu_name() const;
    double gpu_vram_gb() const;
    // True while a GPU FFT backend serves fft_mag_2d.
    bool gpu_fft_bound() const { return gpu_bound_.load(std::memory_order_acquire); }

    int recommended_workers(bool headless) const;
    std::string gpu_short_label() const;
    std::string summary_line() const;

    // Batched FFT magnitude over `rows` rows of `n` samples (row-major, already
    // windowed): out[r*n + k] = |X_r[(k - floor(n/2)) mod n]| * inv_win_norm.
    // `out` holds rows*n floats. A GPU failure falls back to the CPU for this
    // and every later call.
    void fft_mag_2d(const std::complex<float>* segs, std::size_t rows, std::size_t n, float* out,
                    float inv_win_norm = 1.0f);
    void fft_mag_2d(const float* segs_real, std::size_t rows, std::size_t n, float* out,
                    float inv_win_norm = 1.0f);

    double get_rss_mb() const;
    SystemRamStats get_system_ram_stats() const;
    ResourceStatus status() const;
    // Relieves memory when the level is not "OK" and the last relief is at
    // least min_interval_sec old: calls relief_callback (if any) with the
    // level, then trims the heap. Exceptions of the callback are swallowed.
    ReliefResult check_and_relieve(const std::function<void(const std::string&)>& relief_callback,
                                   double min_interval_sec = 10.0);

  private:
    template <class T>
    void fft_dispatch(const T* in, std::size_t rows, std::size_t n, float* out, float scale);
    void set_nothing_found_locked();
    void set_forced_cpu_locked();
    void unbind_locked();
    void apply_probe_locked(GpuProbe probe);

    std::shared_ptr<HostEnv> env_;
    int total_cpu_cores_ = 1;
    std::string cpu_model_;
    double total_ram_gb_ = 0.0;

    // Guards the mode, the labels and the binding; never held during an FFT.
    mutable std::mutex mutex_;
    int cpu_cores_override_ = 0;
    std::string compute_mode_ = "auto";
    std::string gpu_backend_;
    std::string gpu_name_;
    double gpu_vram_gb_ = 0.0;
    std::shared_ptr<GpuFftBackend> gpu_;
    // Lets the CPU path skip the lock entirely.
    std::atomic<bool> gpu_bound_{false};

    double last_relief_sec_ = 0.0;
    bool has_relieved_ = false;
};

// Returns freed heap to the OS with malloc_trim(0), looked up once; true when
// malloc_trim exists and was called (its own result is not looked at).
bool _try_malloc_trim();

// Parsers of probe output, exposed for tests. Each returns nothing when the
// text gives no answer.
std::string normalize_compute_mode(const std::string& mode);
std::string parse_cpu_model(const std::string& cpuinfo);
struct MeminfoKb {
    long long mem_total_kb = -1;      // -1 when missing
    long long mem_available_kb = -1;  // -1 when missing
};
MeminfoKb parse_meminfo(const std::string& meminfo);
double parse_vmrss_kb(const std::string& proc_status);  // -1 when missing

}  // namespace orvane::compute
