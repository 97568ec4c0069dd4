/*
 * Decides whether batched FFTs run on a GPU or the CPU, and reports the machine's cores, memory
 * and GPU. Construction reads the CPU and RAM facts through the host environment, then probes for
 * a GPU unless the mode is "cpu"; configure can change the mode and probe again later. A transform
 * uses the bound backend if there is one, and a failure drops that backend and recomputes the
 * block on the CPU. The mutex guards the mode, override, labels and binding, while an atomic flag
 * lets transforms skip the lock when nothing is bound. A separate path measures memory use and,
 * under pressure, runs a relief callback and trims the heap.
 */
#include "compute/hardware_resources.h"

#include "base/text.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "compute/fft_cpu.h"

namespace orvane::compute {

namespace {

// The kernel's kB is 1024 bytes, so 16777216 kB is 16.0 GiB.
constexpr double KB_PER_GIB = 1024.0 * 1024.0;
constexpr double MIN_RAM_GB = 0.25;

constexpr const char* LABEL_CPU = "CPU";
constexpr const char* NAME_NONE = "None (CPU Fallback)";
constexpr const char* LABEL_FORCED_CPU = "CPU (Forced --cpu)";
constexpr const char* NAME_FORCED_CPU = "Disabled via --cpu";
constexpr const char* NAME_CUDA_DEFAULT = "CUDA GPU";
constexpr const char* LABEL_OPENCL = "OpenCL";
// This label and the next mark a GPU that was merely detected: no backend comes with it and the
// FFT stays on the CPU.
constexpr const char* LABEL_NVIDIA_SMI = "NVIDIA (CPU FFT)";
constexpr const char* LABEL_LSPCI = "Detected (CPU FFT)";
constexpr std::size_t LSPCI_NAME_CHARS = 48;
constexpr std::size_t SHORT_LABEL_NAME_CHARS = 28;
constexpr std::size_t SUMMARY_CPU_MODEL_CHARS = 36;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Accepts text that is a number from end to end: "8192" parses, while "8192 MiB", "[N/A]" and
// blank text give nullopt.
std::optional<double> parse_number(const std::string& text) {
    const std::string t = trim_copy(text);
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return std::nullopt;
    return v;
}

// Value in kB of a "Key:   1234 kB" line; -1 when the key is missing.
long long kb_field(const std::string& text, const std::string& key) {
    for (const std::string& line : split_lines(text)) {
        // The key must start the line and includes its colon, so a longer field name with the same
        // beginning does not match.
        if (line.compare(0, key.size(), key) != 0)
            continue;
        char* end = nullptr;
        const long long v = std::strtoll(line.c_str() + key.size(), &end, 10);
        // strtoll leaves end at the start when it finds no digits; that counts as a missing key.
        if (end == line.c_str() + key.size())
            return -1;
        return v;
    }
    return -1;
}

std::string format_fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Each probe step ignores its own failure, whatever form it takes, and lets
// the next one try.
template <class Fn>
std::optional<GpuProbe> guarded(Fn&& step) {
    try {
        return step();
    } catch (...) {
        return std::nullopt;
    }
}

// Turns an opened backend into a probe result. A null backend gives nullopt, which sends probe_gpu
// on to its next step.
std::optional<GpuProbe> from_backend(std::shared_ptr<GpuFftBackend> b, bool primary) {
    if (!b)
        return std::nullopt;
    GpuProbe p;
    p.found = true;
    p.label = b->label();
    p.name = trim_copy(b->device_name());
    // The default name says CUDA, so it applies to the primary backend alone.
    if (p.name.empty() && primary)
        p.name = NAME_CUDA_DEFAULT;
    p.vram_gb = std::max(0.0, b->memory_gb());
    // Moved last, because the lines above still read through b.
    p.backend = std::move(b);
    return p;
}

// Detects a GPU through the driver's command-line tool. The result carries a name and memory size
// but no backend.
std::optional<GpuProbe> probe_nvidia_smi(HostEnv& env) {
    const auto path = env.find_program("nvidia-smi");
    if (!path)
        return std::nullopt;
    const auto out =
        env.run_program({*path, "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                        PROBE_TIMEOUT_SEC);
    if (!out)
        return std::nullopt;
    const std::string text = trim_copy(*out);
    if (text.empty())
        return std::nullopt;
    // One line is printed per GPU; the first one is used.
    const std::string first_line = text.substr(0, text.find('\n'));
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const auto comma = first_line.find(',', start);
        // At the last field comma is npos, and the huge count makes substr take the rest of the
        // line. At least one field is therefore stored, which fields[0] below relies on.
        fields.push_back(first_line.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    GpuProbe p;
    p.found = true;
    p.label = LABEL_NVIDIA_SMI;
    p.name = trim_copy(fields[0]);
    // "[N/A]" or any other non-number leaves the memory unknown rather than
    // discarding a GPU that was plainly reported.
    if (fields.size() > 1) {
        // nvidia-smi reports MiB, so "Card, 8192" gives the name "Card" and 8.0 GiB.
        if (auto mib = parse_number(fields[1]); mib && *mib > 0)
            p.vram_gb = *mib / 1024.0;
    }
    return p;
}

// Last resort: takes the name of the first display-class device that lspci lists. Its memory size
// stays unknown.
std::optional<GpuProbe> probe_lspci(HostEnv& env) {
    const auto path = env.find_program("lspci");
    if (!path)
        return std::nullopt;
    const auto out = env.run_program({*path}, PROBE_TIMEOUT_SEC);
    if (!out)
        return std::nullopt;
    for (const std::string& line : split_lines(*out)) {
        // The lowered copy is for matching; the name is cut from the original line to keep its
        // case.
        const std::string l = ascii_lower(line);
        if (l.find("vga compatible controller") == std::string::npos &&
            l.find("3d controller") == std::string::npos &&
            l.find("display controller") == std::string::npos) {
            continue;
        }
        const auto c1 = line.find(':');
        if (c1 == std::string::npos)
            continue;
        // In "01:00.0 VGA compatible controller: Vendor Card" the first colon belongs to the slot
        // and the second ends the class, so the name is "Vendor Card".
        const auto c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::string name = trim_copy(line.substr(c2 + 1));
        if (name.empty())
            continue;
        GpuProbe p;
        p.found = true;
        p.label = LABEL_LSPCI;
        p.name = utf8_prefix(name, LSPCI_NAME_CHARS);
        return p;
    }
    return std::nullopt;
}

// Tries the two sources that can run FFTs first, then three that can only describe a GPU. The
// first hit ends the search; with none, the returned probe has found unset.
GpuProbe probe_gpu(HostEnv& env) {
    if (auto p = guarded([&] { return from_backend(env.open_primary_gpu(), true); }))
        return *p;
    // The secondary backend here is hipFFT, always a ROCm device.
    if (auto p = guarded([&] { return from_backend(env.open_secondary_gpu(), false); }))
        return *p;
    if (auto p = guarded([&]() -> std::optional<GpuProbe> {
            auto dev = env.probe_opencl();
            if (!dev)
                return std::nullopt;
            GpuProbe g;
            g.found = true;
            g.label = LABEL_OPENCL;
            g.name = trim_copy(dev->name);
            g.vram_gb = std::max(0.0, dev->global_mem_gb);
            return g;
        })) {
        return *p;
    }
    if (auto p = guarded([&] { return probe_nvidia_smi(env); }))
        return *p;
    if (auto p = guarded([&] { return probe_lspci(env); }))
        return *p;
    return {};
}

}  // namespace

// Case and outer spaces are ignored, so " GPU " becomes "gpu"; an unknown word becomes "auto"
// rather than an error.
std::string normalize_compute_mode(const std::string& mode) {
    std::string m = ascii_lower(trim_copy(mode));
    if (m == "auto" || m == "gpu" || m == "cpu")
        return m;
    return "auto";
}

// Returns the first non-empty "model name" value. Many ARM kernels print no such line; the empty
// result then makes the constructor use the machine name.
std::string parse_cpu_model(const std::string& cpuinfo) {
    for (const std::string& line : split_lines(cpuinfo)) {
        if (ascii_lower(line).rfind("model name", 0) != 0)
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string model = trim_copy(line.substr(colon + 1));
        if (!model.empty())
            return model;
    }
    return {};
}

MeminfoKb parse_meminfo(const std::string& meminfo) {
    return {kb_field(meminfo, "MemTotal:"), kb_field(meminfo, "MemAvailable:")};
}

// -1.0 means the field is missing, which keeps a real reading of 0 distinct.
double parse_vmrss_kb(const std::string& proc_status) {
    const long long kb = kb_field(proc_status, "VmRSS:");
    return kb < 0 ? -1.0 : static_cast<double>(kb);
}

// The first call constructs the object and may block while the probes run. Initialisation of a
// function-local static is thread-safe, so concurrent first calls wait for the same instance.
AutoHardwareResources& AutoHardwareResources::get_global() {
    // Never destroyed: DSP workers may still call fft_mag_2d while static
    // destructors run at exit.
    static AutoHardwareResources* instance = new AutoHardwareResources(system_host_env());
    return *instance;
}

// env must not be null. Each reading has its own try block, so one failing source costs just its
// own value. The core count, CPU model and total RAM are not changed after construction, which is
// why later methods read them without the mutex.
AutoHardwareResources::AutoHardwareResources(std::shared_ptr<HostEnv> env,
                                             const std::string& compute_mode,
                                             int cpu_cores_override)
    : env_(std::move(env)) {
    try {
        total_cpu_cores_ = std::max(1, env_->logical_cpu_count());
    } catch (...) {
        total_cpu_cores_ = 1;
    }
    // 0 stands for no override, and negative values are folded into it.
    cpu_cores_override_ = std::max(0, cpu_cores_override);
    compute_mode_ = normalize_compute_mode(compute_mode);

    try {
        if (auto text = env_->read_text_file("/proc/cpuinfo"))
            cpu_model_ = parse_cpu_model(*text);
    } catch (...) {
    }
    if (cpu_model_.empty()) {
        try {
            cpu_model_ = trim_copy(env_->machine_name());
        } catch (...) {
        }
    }
    if (cpu_model_.empty())
        cpu_model_ = "Auto CPU";

    try {
        if (auto text = env_->read_text_file("/proc/meminfo")) {
            const long long kb = parse_meminfo(*text).mem_total_kb;
            if (kb > 0)
                total_ram_gb_ = std::max(MIN_RAM_GB, static_cast<double>(kb) / KB_PER_GIB);
        }
    } catch (...) {
    }
    // Used when /proc/meminfo gave nothing: 4194304 pages of 4096 bytes make 16.0 GiB. Both
    // factors become double before the multiplication, so it cannot overflow an integer.
    if (total_ram_gb_ <= 0.0) {
        try {
            const long long pages = env_->phys_pages();
            const long long size = env_->page_size();
            if (pages > 0 && size > 0) {
                total_ram_gb_ = std::max(MIN_RAM_GB, static_cast<double>(pages) *
                                                         static_cast<double>(size) / BYTES_PER_GIB);
            }
        } catch (...) {
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Defaults go in first because apply_probe_locked changes nothing when the probe found no GPU.
    set_nothing_found_locked();
    if (compute_mode_ == "cpu") {
        set_forced_cpu_locked();
    } else {
        apply_probe_locked(probe_gpu(*env_));
    }
}

// Applies a new mode and core override at run time. "cpu" drops the binding, while "auto" and
// "gpu" keep an existing one and probe only if there is none.
void AutoHardwareResources::configure(const std::string& compute_mode, int cpu_cores_override) {
    const std::string mode = normalize_compute_mode(compute_mode);
    std::unique_lock<std::mutex> lock(mutex_);
    compute_mode_ = mode;
    cpu_cores_override_ = std::max(0, cpu_cores_override);
    if (mode == "cpu") {
        // A transform already running holds its own shared_ptr, so the backend outlives this until
        // that call returns.
        unbind_locked();
        set_forced_cpu_locked();
        return;
    }
    if (!gpu_) {
        set_nothing_found_locked();
        // Probe programs may take seconds; readers of the labels are not held
        // up meanwhile.
        lock.unlock();
        GpuProbe p = probe_gpu(*env_);
        lock.lock();
        // Another configure may have run while the lock was released. If it bound a GPU or chose
        // "cpu", this older probe result is thrown away.
        if (!gpu_ && compute_mode_ != "cpu")
            apply_probe_locked(std::move(p));
    }
    // Tests the member, not the local mode, since the setting may have changed during the probe.
    // The message names a GPU that was detected but cannot run the FFT.
    if (compute_mode_ == "gpu" && !gpu_) {
        const std::string line =
            "[!] --gpu requested, but no GPU compute backend is available "
            "(detected: " +
            gpu_name_ + "); falling back to CPU.";
        // The text was built under the lock; printing happens outside it so that slow output does
        // not hold up other threads.
        lock.unlock();
        env_->print_line(line);
    }
}

void AutoHardwareResources::set_nothing_found_locked() {
    gpu_backend_ = LABEL_CPU;
    gpu_name_ = NAME_NONE;
    gpu_vram_gb_ = 0.0;
}

void AutoHardwareResources::set_forced_cpu_locked() {
    gpu_backend_ = LABEL_FORCED_CPU;
    gpu_name_ = NAME_FORCED_CPU;
    gpu_vram_gb_ = 0.0;
}

// Expects mutex_ to be held, like the other _locked helpers. Clearing the flag first sends new
// transforms straight to the CPU.
void AutoHardwareResources::unbind_locked() {
    gpu_bound_.store(false, std::memory_order_release);
    gpu_.reset();
}

void AutoHardwareResources::apply_probe_locked(GpuProbe probe) {
    if (!probe.found)
        return;
    gpu_backend_ = std::move(probe.label);
    gpu_name_ = std::move(probe.name);
    gpu_vram_gb_ = probe.vram_gb;
    gpu_ = std::move(probe.backend);
    // Published after gpu_ is set. A probe that merely described a GPU has no backend, so the
    // labels change but the flag stays false.
    gpu_bound_.store(gpu_ != nullptr, std::memory_order_release);
}

int AutoHardwareResources::cpu_cores_override() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cpu_cores_override_;
}

std::string AutoHardwareResources::compute_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return compute_mode_;
}

// Returns a copy, because configure or a failed transform may replace the string once the lock is
// released.
std::string AutoHardwareResources::gpu_backend() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gpu_backend_;
}

std::string AutoHardwareResources::gpu_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gpu_name_;
}

double AutoHardwareResources::gpu_vram_gb() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gpu_vram_gb_;
}

// An override is capped at the real core count: on 8 cores, 4 gives 4 and 12 gives 8. Without one,
// a headless run gets all 8, otherwise 7 so that one core stays free. The result is at least 1.
int AutoHardwareResources::recommended_workers(bool headless) const {
    const int override_cores = cpu_cores_override();
    if (override_cores > 0)
        return std::min(total_cpu_cores_, override_cores);
    if (headless)
        return total_cpu_cores_;
    return std::max(1, total_cpu_cores_ - 1);
}

std::string AutoHardwareResources::gpu_short_label() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (compute_mode_ == "cpu")
        return "Compute: CPU Only (--cpu)";
    // Reached when no GPU was found and also after a failed transform, because fft_dispatch sets
    // this same label.
    if (gpu_backend_ == LABEL_CPU) {
        return compute_mode_ == "gpu" ? "Compute: GPU Requested -> CPU Fallback"
                                      : "GPU: Auto (CPU)";
    }
    // A card named "Card" with 8 GiB in auto mode reads "GPU: Card 8.0 GB [CUDA/cuFFT]"; an
    // unknown size is left out.
    std::string s = compute_mode_ == "gpu" ? "GPU (--gpu): " : "GPU: ";
    s += utf8_prefix(gpu_name_, SHORT_LABEL_NAME_CHARS);
    if (gpu_vram_gb_ > 0.0) {
        s += ' ';
        s += format_fixed1(gpu_vram_gb_);
        s += " GB";
    }
    s += " [";
    s += gpu_backend_;
    s += ']';
    return s;
}

std::string AutoHardwareResources::summary_line() const {
    const std::string ram_str = total_ram_gb_ > 0.0
                                    ? format_fixed1(total_ram_gb_) + " GB Auto (Unlimited)"
                                    : std::string("Auto (Unlimited)");
    // gpu_short_label takes mutex_ itself, so this method must not hold it: std::mutex is not
    // recursive.
    return "RAM " + ram_str + " | CPU " + std::to_string(total_cpu_cores_) + " cores (" +
           utf8_prefix(cpu_model_, SUMMARY_CPU_MODEL_CHARS) + ") | " + gpu_short_label();
}

// Shared body of both fft_mag_2d overloads; T picks the matching backend and CPU function.
template <class T>
void AutoHardwareResources::fft_dispatch(const T* in, std::size_t rows, std::size_t n, float* out,
                                         float scale) {
    if (rows == 0 || n == 0)
        return;
    // Cheap test that spares the CPU path the mutex. The flag can be out of date by the time it is
    // acted on, so the binding is read again under the lock.
    if (gpu_bound_.load(std::memory_order_acquire)) {
        std::shared_ptr<GpuFftBackend> backend;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The copied shared_ptr keeps the backend alive after the lock is released, so a long
            // transform does not block configure or the label readers.
            if (compute_mode_ != "cpu")
                backend = gpu_;
        }
        if (backend) {
            bool ok = false;
            try {
                ok = backend->fft_mag_2d(in, rows, n, out, scale);
            } catch (...) {
                // An exception counts as a failed transform, so the caller still gets a CPU
                // result.
                ok = false;
            }
            if (ok)
                return;
            // Only the binding that failed is dropped: a configure that bound
            // a new backend meanwhile keeps it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (gpu_ == backend) {
                unbind_locked();
                // gpu_short_label looks for this text and now shows the CPU fallback. The GPU is
                // not tried again until configure is called.
                gpu_backend_ = LABEL_CPU;
            }
        }
    }
    // Also runs after a GPU failure and rewrites whatever the backend left in out.
    fft_mag_rows_cpu(in, rows, n, out, scale);
}

void AutoHardwareResources::fft_mag_2d(const std::complex<float>* segs, std::size_t rows,
                                       std::size_t n, float* out, float inv_win_norm) {
    fft_dispatch(segs, rows, n, out, inv_win_norm);
}

void AutoHardwareResources::fft_mag_2d(const float* segs_real, std::size_t rows, std::size_t n,
                                       float* out, float inv_win_norm) {
    fft_dispatch(segs_real, rows, n, out, inv_win_norm);
}

// Prefers the current resident size: 204800 kB gives 200.0. The fallback is the peak, which can
// exceed current use, and 0.0 means neither could be read.
double AutoHardwareResources::get_rss_mb() const {
    try {
        if (auto text = env_->read_text_file("/proc/self/status")) {
            const double kb = parse_vmrss_kb(*text);
            if (kb >= 0.0)
                return kb / 1024.0;
        }
    } catch (...) {
    }
    try {
        const double peak_kb = env_->peak_rss_kb();
        if (peak_kb > 0.0)
            return peak_kb / 1024.0;
    } catch (...) {
    }
    return 0.0;
}

SystemRamStats AutoHardwareResources::get_system_ram_stats() const {
    try {
        if (auto text = env_->read_text_file("/proc/meminfo")) {
            const MeminfoKb m = parse_meminfo(*text);
            if (m.mem_total_kb > 0) {
                // The check above guarantees a positive total, so the clamp bounds are in order.
                // With 16000000 kB in total and 4000000 available, used_pct is 75.0.
                const long long avail_kb = std::clamp(m.mem_available_kb, 0LL, m.mem_total_kb);
                SystemRamStats s;
                s.total_gb = static_cast<double>(m.mem_total_kb) / KB_PER_GIB;
                s.avail_gb = static_cast<double>(std::max(0LL, m.mem_available_kb)) / KB_PER_GIB;
                // Computed on the kB integers so the 85 and 92 percent
                // thresholds compare exactly.
                s.used_pct = 100.0 * static_cast<double>(m.mem_total_kb - avail_kb) /
                             static_cast<double>(m.mem_total_kb);
                s.used_pct = std::clamp(s.used_pct, 0.0, 100.0);
                return s;
            }
        }
    } catch (...) {
    }
    // Without a usable meminfo the used share is 0.0, so status reports "OK" and no relief starts.
    return {total_ram_gb_, 0.0, 0.0};
}

ResourceStatus AutoHardwareResources::status() const {
    const SystemRamStats ram = get_system_ram_stats();
    ResourceStatus s;
    s.rss_mb = get_rss_mb();
    s.total_ram_gb = ram.total_gb;
    s.avail_ram_gb = ram.avail_gb;
    s.sys_pct = ram.used_pct;
    // The higher threshold is tested first because a value that reaches it passes the lower one
    // too: 93 is "HIGH", 88 is "SOFT".
    s.level = ram.used_pct >= RAM_HIGH_PCT ? "HIGH" : ram.used_pct >= RAM_SOFT_PCT ? "SOFT" : "OK";
    return s;
}

// Runs one relief pass if memory is tight and the last pass is at least min_interval_sec old. With
// an interval of 10 and a pass at 100, a call at 105 is held back and one at 110 goes through.
ReliefResult AutoHardwareResources::check_and_relieve(
    const std::function<void(const std::string&)>& relief_callback, double min_interval_sec) {
    ResourceStatus st = status();
    if (st.level == "OK")
        return {std::move(st), false};
    const double now = env_->monotonic_sec();
    // The first relief is never held back, whatever the clock's origin.
    if (has_relieved_ && now - last_relief_sec_ < min_interval_sec)
        return {std::move(st), false};
    // Recorded before the callback, so one that throws still starts the waiting interval.
    last_relief_sec_ = now;
    has_relieved_ = true;
    if (relief_callback) {
        // A throwing callback must not prevent the heap trim below.
        try {
            relief_callback(st.level);
        } catch (...) {
        }
    }
    // FFT plans and work arrays are kept: they are bounded, in use by the
    // workers, and rebuilding them costs more than they hold. The window and
    // template caches are released by the callback.
    _try_malloc_trim();
    // Status is measured again to show the effect. The true flag says that a pass ran, not that
    // the level improved.
    return {status(), true};
}

bool _try_malloc_trim() {
    using MallocTrim = int (*)(std::size_t);
    // malloc_trim is a glibc extension, so it is looked up at run time instead of linked. The
    // lookup happens once, on the first call.
    static const MallocTrim trim_fn = [] {
        void* p = ::dlsym(RTLD_DEFAULT, "malloc_trim");
        return reinterpret_cast<MallocTrim>(p);
    }();
    if (trim_fn == nullptr)
        return false;
    // 0 asks glibc to keep no extra free space at the top of the heap. Its result is ignored: true
    // here means the function exists, not that memory was returned.
    trim_fn(0);
    return true;
}

}  // namespace orvane::compute
