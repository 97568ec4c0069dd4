#pragma once
// The process's CPU use as a percentage of one CPU between two readings, for
// the resource bar. Clocks are seams so tests can drive them.
//
// Thread-safety: one ProcessCpuMeter belongs to one thread (the GUI thread).
#include <functional>

namespace orvane::compute {

// Readings shorter than this apart give 0.0: too short to mean anything.
inline constexpr double PROCESS_CPU_MIN_WALL_SEC = 0.05;

double monotonic_now_sec();
// CPU time of all threads of this process, seconds.
double process_cpu_time_sec();

class ProcessCpuMeter {
  public:
    // Takes the first pair of readings now.
    ProcessCpuMeter(std::function<double()> monotonic_sec = monotonic_now_sec,
                    std::function<double()> process_cpu_sec = process_cpu_time_sec);

    // `_get_process_cpu_pct`: CPU time over wall time since the previous call,
    // times 100, never negative; above 100 with several busy threads; 0.0 when
    // at most 0.05 s of wall time passed. Stores the new readings either way.
    double sample_pct();
    double _get_process_cpu_pct() { return sample_pct(); }

  private:
    std::function<double()> wall_;
    std::function<double()> cpu_;
    double last_wall_sec_ = 0.0;
    double last_cpu_sec_ = 0.0;
};

}  // namespace orvane::compute
