#pragma once
// Everything the hardware view learns from the host goes through HostEnv, so
// tests can hand it fixture texts, a fake clock, fake probe programs and fake
// GPU backends. system_host_env() is the real one, used by the global instance.
//
// Thread-safety: the real implementation is safe to call from any thread; fakes
// used in tests need only be safe for the threads the test itself starts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/gpu_backend.h"

namespace orvane::compute {

// One GPU device seen through the OpenCL loader; no FFT runs on it.
struct OpenClDevice {
    std::string name;
    double global_mem_gb = 0.0;
};

class HostEnv {
  public:
    virtual ~HostEnv() = default;

    // Whole text of a small file (/proc/cpuinfo, /proc/meminfo,
    // /proc/self/status); nullopt when it cannot be read.
    virtual std::optional<std::string> read_text_file(const std::string& path) = 0;
    // Logical CPUs the OS reports; 0 when it cannot be told.
    virtual int logical_cpu_count() = 0;
    // Physical page count and page size; 0 when unknown.
    virtual long long phys_pages() = 0;
    virtual long long page_size() = 0;
    // Processor or machine architecture name (e.g. "x86_64"); empty when unknown.
    virtual std::string machine_name() = 0;
    // Peak resident set of this process in kB; 0 when unknown.
    virtual double peak_rss_kb() = 0;
    // Full path of a program on PATH.
    virtual std::optional<std::string> find_program(const std::string& name) = 0;
    // Runs argv (argv[0] a path) without a shell, standard error discarded;
    // its standard output when it exited with status 0 within the time limit.
    virtual std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                                   double timeout_sec) = 0;
    // Monotonic seconds.
    virtual double monotonic_sec() = 0;
    // One line on standard output (warnings of configure).
    virtual void print_line(const std::string& line) = 0;

    // GPU probes, in the order they are tried; nullptr / nullopt when absent.
    virtual std::shared_ptr<GpuFftBackend> open_primary_gpu() = 0;
    virtual std::shared_ptr<GpuFftBackend> open_secondary_gpu() = 0;
    virtual std::optional<OpenClDevice> probe_opencl() = 0;
};

// The process's real host, shared by every caller.
std::shared_ptr<HostEnv> system_host_env();

}  // namespace orvane::compute
