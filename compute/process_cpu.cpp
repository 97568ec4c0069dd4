/*
 * Turns differences between two clocks into a CPU percentage. The constructor stores a baseline,
 * and each sample is measured against the previous reading, then replaces it.
 */
#include "compute/process_cpu.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace orvane::compute {
namespace {

double read_clock_sec(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double monotonic_now_sec() {
    return read_clock_sec(CLOCK_MONOTONIC);
}

double process_cpu_time_sec() {
    return read_clock_sec(CLOCK_PROCESS_CPUTIME_ID);
}

ProcessCpuMeter::ProcessCpuMeter(std::function<double()> monotonic_sec,
                                 std::function<double()> process_cpu_sec)
    : wall_(std::move(monotonic_sec)), cpu_(std::move(process_cpu_sec)) {
    last_wall_sec_ = wall_();
    last_cpu_sec_ = cpu_();
}

double ProcessCpuMeter::sample_pct() {
    const double wall = wall_();
    const double cpu = cpu_();
    const double d_wall = wall - last_wall_sec_;
    const double d_cpu = cpu - last_cpu_sec_;
    // Stored before the short-interval return, so calls 0.04 s apart would each restart the
    // interval and give 0.0.
    last_wall_sec_ = wall;
    last_cpu_sec_ = cpu;
    if (d_wall <= PROCESS_CPU_MIN_WALL_SEC)
        return 0.0;
    // 0.5 s of CPU over 0.25 s of wall time gives 200. A failed CPU clock reads 0.0, and the clamp
    // hides the negative difference.
    return std::max(0.0, d_cpu / d_wall * 100.0);
}

}  // namespace orvane::compute
