#pragma once
// How the service hears its scan engine: detections become tracking calls
// stamped with the fix and the server clock offset of that moment, passes are
// aged, messages go to the console with their time stamp, frame spectra to
// the dump directory, and idle points run the runner's housekeeping.
//
// Thread-safety: the runner's scan thread calls it (log also from the sweep
// watchdog's thread: the console is safe for that).
#include <functional>
#include <string>

#include "scan/engine_seams.h"
#include "scan/service_tracker.h"
#include "service/service_console.h"

namespace orvane::service {

class ServiceEngineSink final : public scan::EngineEvents {
  public:
    struct Hooks {
        // The service fix and the server clock offset at this moment.
        std::function<scan::FixSnapshot()> current_fix;
        std::function<double()> clock_offset_sec;
        // Status line and memory relief, at the engine's pace.
        std::function<void(const scan::RunCounters&)> housekeeping;
    };

    // `dump_dir` empty: no dumps.
    ServiceEngineSink(ServiceConsole& console, scan::ServiceTracker& tracker, Hooks hooks,
                      std::string dump_dir = {});

    void on_batch(scan::DetectionBatch batch) override;
    void on_pass_complete(std::int64_t pass_num) override;
    void log(std::string_view text) override;
    void log_stamped(std::string_view text) override;
    void on_spectrum(std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                     const std::vector<float>& psd_db) override;
    void on_idle_point(const scan::RunCounters& counters) override;

  private:
    ServiceConsole& console_;
    scan::ServiceTracker& tracker_;
    Hooks hooks_;
    std::string dump_dir_;
};

}  // namespace orvane::service
