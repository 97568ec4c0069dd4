#pragma once
// A scan engine as the service runs it, for engine tests: the service's sink
// with real tracking, a console that records its lines, a run control whose
// clock only moves when the engine sleeps (every wait returns at once and is
// recorded), and a runner supplied by the test.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utc_time.h"
#include "compute/fft_cpu.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "radio/hackrf_runner.h"
#include "scan/engine_context.h"
#include "scan/service_tracker.h"
#include "scan/tracking_rules.h"
#include "service/engine_sink.h"
#include "service/service_console.h"
#include "service/service_settings.h"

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

// The monotonic clock stands still until the engine sleeps; a sleep moves it
// by its length (or not at all once stopped), returns at once and is recorded.
class SteppedRunControl final : public scan::RunControl {
  public:
    bool stopped() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return stopped_;
    }
    bool sleep_for(double seconds) override {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(seconds);
        if (!stopped_ && seconds > 0)
            now_sec_ += seconds;
        // An engine that only ever sleeps would spin the test for ever here;
        // past this many waits the run counts as stopped.
        if (sleeps_.size() >= MAX_SLEEPS)
            stopped_ = true;
        return stopped_;
    }
    double monotonic_now_sec() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_sec_;
    }
    // Capture times stay on the real clock: tracking stamps its own times
    // with it.
    double wall_now_epoch() const override { return now_epoch(); }

    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
    }
    void advance(double seconds) {
        std::lock_guard<std::mutex> lock(mu_);
        now_sec_ += seconds;
    }
    std::vector<double> sleeps() const {
        std::lock_guard<std::mutex> lock(mu_);
        return sleeps_;
    }

    static constexpr std::size_t MAX_SLEEPS = 1000;

  private:
    mutable std::mutex mu_;
    bool stopped_ = false;
    double now_sec_ = 1000.0;
    std::vector<double> sleeps_;
};

// Builds the engine context once the test has adjusted `settings`.
struct EngineHarness {
    service::ServiceSettings settings;
    diag::RFDiagnosticAnalyzer diagnostics{true, "tag", 0.5};
    scan::ServicePendingMap pending{scan::MAX_UPSTREAM_PENDING};
    std::vector<std::pair<std::string, scan::ServiceDiscoveryEntry>> events;
    SteppedRunControl control;
    RecordingConsole console;
    scan::TemplateCache templates{std::vector<dsp::ReferenceSource>{}};
    scan::InlineBlockScheduler blocks;
    std::string dump_dir;  // empty: no dumps
    int housekeeping_calls = 0;
    // Runs at every idle point of the engine, after the count.
    std::function<void()> housekeeping;
    std::optional<scan::ServiceTracker> tracker;
    std::optional<service::ServiceEngineSink> sink;
    std::optional<scan::EngineContext> ctx;

    EngineHarness() {
        settings.disk_logs = false;
        settings.scan.power_thresh_db = -55.0;
        settings.scan.min_snr_db = 6.0;
        settings.scan.lna_db = 16;
        settings.scan.vga_db = 20;
    }

    scan::EngineContext& make(radio::HackrfRunner& runner) {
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
        service::ServiceEngineSink::Hooks hooks;
        hooks.housekeeping = [this](const scan::RunCounters&) {
            ++housekeeping_calls;
            if (housekeeping)
                housekeeping();
        };
        sink.emplace(console, *tracker, std::move(hooks), dump_dir);
        ctx.emplace(scan::EngineContext{.settings = settings.scan,
                                        .radio = runner,
                                        .templates = templates,
                                        .events = *sink,
                                        .control = control,
                                        .blocks = blocks,
                                        .dump_spectra = !dump_dir.empty()});
        return *ctx;
    }

    // Stops the run as soon as a line containing `part` is printed.
    void stop_on(std::string part) {
        console.on_line = [this, part = std::move(part)](const std::string& l) {
            if (l.find(part) != std::string::npos)
                control.stop();
        };
    }

    std::vector<scan::ServiceDiscoveryEntry> entries() const { return tracker->entries(); }
};

// The FFT lengths newly planned while it lives, each with the number of tool
// calls the runner had received by then.
class PlanningRecorder {
  public:
    explicit PlanningRecorder(const radio::FakeHackrfRunner& runner) {
        compute::set_fft_planning_hook([this, &runner](std::size_t n) {
            planned.emplace_back(n, runner.calls.size());
        });
    }
    ~PlanningRecorder() { compute::set_fft_planning_hook({}); }
    PlanningRecorder(const PlanningRecorder&) = delete;
    PlanningRecorder& operator=(const PlanningRecorder&) = delete;

    std::vector<std::pair<std::size_t, std::size_t>> planned;
};

}  // namespace orvane::test
