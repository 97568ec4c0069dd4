/*
 * Keeps a CPU set in plain public fields, so AffinityController can be tested without changing the
 * process: a request is logged, then refused or stored as the set that later reads return.
 */
#pragma once
// A process CPU set in memory: records every set request and can refuse them.
#include <optional>
#include <vector>

#include "compute/cpu_affinity.h"

namespace orvane::compute::testing {

class FakeCpuAffinity : public CpuAffinity {
  public:
    explicit FakeCpuAffinity(std::vector<int> initial, bool is_supported = true)
        : current(std::move(initial)), supported_(is_supported) {}

    std::optional<std::vector<int>> get_process_cpus() override {
        if (!supported_)
            return std::nullopt;
        return current;
    }
    bool set_process_cpus(const std::vector<int>& cpus) override {
        // Logged before the refusal check, so `sets` also shows requests that had no effect.
        sets.push_back(cpus);
        if (refuse)
            return false;
        current = cpus;
        return true;
    }
    bool supported() override { return supported_; }

    std::vector<int> current;
    std::vector<std::vector<int>> sets;
    bool refuse = false;

  private:
    bool supported_;
};

}  // namespace orvane::compute::testing
