#pragma once
// Pinning the process to a number of CPUs, through a small seam over the
// operating system's process CPU set so that tests can replace it.
//
// Thread-safety: the real CpuAffinity may be used from any thread;
// AffinityController is used by one thread (the desktop's GUI thread).
#include <memory>
#include <optional>
#include <vector>

namespace orvane::compute {

class CpuAffinity {
  public:
    virtual ~CpuAffinity() = default;
    // The process's CPU set, ascending; nullopt when it cannot be read.
    virtual std::optional<std::vector<int>> get_process_cpus() = 0;
    // Binds the process (all its threads) to cpus; false when refused.
    virtual bool set_process_cpus(const std::vector<int>& cpus) = 0;
    // Whether the system can both read and set a process's CPU set.
    virtual bool supported() = 0;
};

// sched_getaffinity / sched_setaffinity of this process.
std::shared_ptr<CpuAffinity> system_cpu_affinity();

// The CPUs to pin to: the first `workers` of the initial set in ascending
// order, or of 0 .. total_cpu_cores-1 when the initial set is empty.
std::vector<int> pinned_cpu_set(const std::vector<int>& initial_cpus, int workers,
                                int total_cpu_cores);

class AffinityController {
  public:
    // Reads whether affinity is supported and, if so, the initial CPU set.
    explicit AffinityController(std::shared_ptr<CpuAffinity> os);

    bool supported() const { return supported_; }
    const std::vector<int>& initial_cpus() const { return initial_cpus_; }

    // pin on: bind to pinned_cpu_set(initial, workers, total); pin off with a
    // non-empty initial set: restore it. Does nothing when unsupported. The
    // system's refusal is returned but callers may ignore it.
    bool apply(bool pin, int workers, int total_cpu_cores);

  private:
    std::shared_ptr<CpuAffinity> os_;
    bool supported_ = false;
    std::vector<int> initial_cpus_;
};

}  // namespace orvane::compute
