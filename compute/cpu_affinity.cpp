/*
 * Reads and sets CPU sets through the Linux scheduler calls and decides which CPUs to pin to.
 * AffinityController saves the initial set once, when it is built. Each later apply works from
 * that saved set, either narrowing it with pinned_cpu_set or restoring it whole.
 */
#include "compute/cpu_affinity.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace orvane::compute {
namespace {

class SystemCpuAffinity : public CpuAffinity {
  public:
    std::optional<std::vector<int>> get_process_cpus() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            return std::nullopt;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
        return cpus;
    }

    bool set_process_cpus(const std::vector<int>& cpus) override {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) {
            // Ids outside the fixed-size mask are dropped, as CPU_SET must not index past it.
            if (cpu >= 0 && cpu < CPU_SETSIZE)
                CPU_SET(cpu, &set);
        }
        // With no usable id left, fails without calling the system.
        if (CPU_COUNT(&set) == 0)
            return false;
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }

    // Linux always offers both calls; reading the set proves they work here.
    bool supported() override { return get_process_cpus().has_value(); }
};

}  // namespace

std::shared_ptr<CpuAffinity> system_cpu_affinity() {
    return std::make_shared<SystemCpuAffinity>();
}

std::vector<int> pinned_cpu_set(const std::vector<int>& initial_cpus, int workers,
                                int total_cpu_cores) {
    std::vector<int> pool = initial_cpus;
    if (pool.empty()) {
        for (int cpu = 0; cpu < total_cpu_cores; ++cpu)
            pool.push_back(cpu);
    }
    // Sorting must come first, since unique removes only adjacent duplicates. An initial set of 6,
    // 2, 4, 2 with two workers gives 2, 4.
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    // A negative count becomes 0 before the unsigned cast, which would otherwise make it huge and
    // keep every CPU.
    const auto n = static_cast<std::size_t>(std::max(0, workers));
    if (pool.size() > n)
        pool.resize(n);
    return pool;
}

AffinityController::AffinityController(std::shared_ptr<CpuAffinity> os) : os_(std::move(os)) {
    // A null os leaves the controller unsupported, so apply never dereferences it.
    if (os_ && os_->supported()) {
        supported_ = true;
        if (auto cpus = os_->get_process_cpus()) {
            initial_cpus_ = std::move(*cpus);
            std::sort(initial_cpus_.begin(), initial_cpus_.end());
        }
    }
}

bool AffinityController::apply(bool pin, int workers, int total_cpu_cores) {
    if (!supported_)
        return false;
    if (pin) {
        // Starting from the initial set, not the current one, lets a later call with more workers
        // widen the pinning again. Zero workers gives an empty set and returns false.
        const std::vector<int> cpus = pinned_cpu_set(initial_cpus_, workers, total_cpu_cores);
        return !cpus.empty() && os_->set_process_cpus(cpus);
    }
    if (initial_cpus_.empty())
        return true;  // nothing known to restore
    return os_->set_process_cpus(initial_cpus_);
}

}  // namespace orvane::compute
