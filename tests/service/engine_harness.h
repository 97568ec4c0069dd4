#pragma once
// A service runtime for engine tests: real tracking, a console that records
// its lines, and a runner supplied by the test.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/rf_diagnostic_analyzer.h"
#include "scan/service_tracker.h"
#include "scan/tracking_rules.h"
#include "service/service_console.h"
#include "service/service_runtime.h"
#include "service/service_settings.h"
#include "service/stop_event.h"

namespace orvane::test {

class RecordingConsole : public service::ServiceConsole {
  public:
    void line(std::string_view text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(text);
            hook = on_line;
        }
        if (hook)
            hook(std::string(text));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // Lines containing `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    // Called after each line is stored (from any thread).
    std::function<void(const std::string&)> on_line;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Builds the runtime once the test has adjusted `settings`.
struct EngineHarness {
    service::ServiceSettings settings;
    diag::RFDiagnosticAnalyzer diagnostics{true, "tag", 0.5};
    scan::ServicePendingMap pending{scan::MAX_UPSTREAM_PENDING};
    std::vector<std::pair<std::string, scan::ServiceDiscoveryEntry>> events;
    service::StopEvent stop;
    RecordingConsole console;
    scan::TemplateCache templates{std::vector<dsp::ReferenceSource>{}};
    int housekeeping_calls = 0;
    std::optional<scan::ServiceTracker> tracker;
    std::optional<service::ServiceRuntime> rt;

    EngineHarness() {
        settings.disk_logs = false;
        settings.scan.power_thresh_db = -55.0;
        settings.scan.min_snr_db = 6.0;
        settings.scan.lna_db = 16;
        settings.scan.vga_db = 20;
    }

    service::ServiceRuntime& make(radio::HackrfRunner& runner) {
        scan::ServiceTrackerOptions o;
        o.merge_res_mhz = settings.scan.res_mhz;
        o.baseline = settings.scan.baseline_enabled;
        o.continuous = settings.scan.continuous;
        o.fade = settings.scan.fade;
        o.fade_passes = settings.scan.fade_passes;
        tracker.emplace(o, diagnostics, pending,
                        [this](std::string_view ev, const scan::ServiceDiscoveryEntry& e) {
                            events.emplace_back(std::string(ev), e);
                        });
        rt.emplace(service::ServiceRuntime{.settings = settings,
                                           .runner = runner,
                                           .tracker = *tracker,
                                           .stop = stop,
                                           .console = console,
                                           .templates = templates});
        rt->current_fix = [] { return scan::FixSnapshot{}; };
        rt->clock_offset_sec = [] { return 0.0; };
        rt->housekeeping = [this] { ++housekeeping_calls; };
        rt->temp_dir = "/tmp";
        return *rt;
    }

    // Sets the stop event as soon as a line containing `part` is printed, so
    // that the engine's restart wait returns at once.
    void stop_on(std::string part) {
        console.on_line = [this, part = std::move(part)](const std::string& l) {
            if (l.find(part) != std::string::npos)
                stop.set();
        };
    }

    std::vector<scan::ServiceDiscoveryEntry> entries() const { return tracker->entries(); }
};

}  // namespace orvane::test
