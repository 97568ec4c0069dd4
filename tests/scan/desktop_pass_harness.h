#pragma once
// The desktop's pass loops without a display: an event sink that records
// everything in order, a run control whose clock moves only when the loop
// sleeps, the working directory moved to a private folder (the loops keep
// their capture there), and a runner that notes what each capture left.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"
#include "sim_env.h"
#include "radio/hackrf_runner.h"
#include "scan/engine_context.h"
#include "temp_dir.h"

namespace orvane::test {

// What the loop told the face, in order. "age 2", "baseline", "single <label>"
// go into events(); feed lines into lines().
class RecordingEvents final : public scan::EngineEvents {
  public:
    void on_batch(scan::DetectionBatch batch) override {
        if (throw_on_batch)
            throw std::runtime_error("tracking refused the batch");
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back("batch " + std::to_string(batch.pass_num));
        batches_.push_back(std::move(batch));
    }
    void on_pass_complete(std::int64_t pass_num) override {
        add_event("age " + std::to_string(pass_num));
    }
    void on_baseline_captured() override { add_event("baseline"); }
    void on_single_pass_done(std::string_view label) override {
        add_event("single " + std::string(label));
    }
    void log(std::string_view text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(text);
            hook = on_line;
        }
        if (hook)
            hook(std::string(text));
    }
    void log_stamped(std::string_view text) override { log(text); }
    void on_progress(double pct, std::string_view activity) override {
        std::lock_guard<std::mutex> lock(mu_);
        progress_.emplace_back(pct, std::string(activity));
    }
    void on_peak(double, double, double) override {
        std::lock_guard<std::mutex> lock(mu_);
        ++peaks_;
    }
    void on_idle_point(const scan::RunCounters& c) override {
        std::lock_guard<std::mutex> lock(mu_);
        published_passes_.push_back(c.pass_num);
    }

    std::vector<std::string> lines() const { return locked(lines_); }
    std::vector<std::string> events() const { return locked(events_); }
    std::vector<scan::DetectionBatch> batches() const { return locked(batches_); }
    std::vector<std::pair<double, std::string>> progress() const { return locked(progress_); }
    std::vector<std::int64_t> published_passes() const { return locked(published_passes_); }
    int peaks() const {
        std::lock_guard<std::mutex> lock(mu_);
        return peaks_;
    }
    // Feed lines starting with `prefix`.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    // Events other than batches.
    std::vector<std::string> pass_events() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.rfind("batch ", 0) != 0)
                out.push_back(e);
        return out;
    }

    bool throw_on_batch = false;
    std::function<void(const std::string&)> on_line;

  private:
    void add_event(std::string e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(e));
    }
    template <class T>
    T locked(const T& v) const {
        std::lock_guard<std::mutex> lock(mu_);
        return v;
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_, events_;
    std::vector<scan::DetectionBatch> batches_;
    std::vector<std::pair<double, std::string>> progress_;
    std::vector<std::int64_t> published_passes_;
    int peaks_ = 0;
};

// Sleeps return at once and are recorded; the clock moves by their length.
// Past `stop_after_sleeps` waits the run counts as stopped.
class StepClock final : public scan::RunControl {
  public:
    bool stopped() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return stopped_;
    }
    bool sleep_for(double seconds) override {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(seconds);
        now_sec_ += seconds;
        if (sleeps_.size() >= stop_after_sleeps)
            stopped_ = true;
        return stopped_;
    }
    double monotonic_now_sec() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_sec_;
    }
    double wall_now_epoch() const override { return now_epoch(); }
    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
    }
    std::vector<double> sleeps() const {
        std::lock_guard<std::mutex> lock(mu_);
        return sleeps_;
    }
    std::size_t stop_after_sleeps = 1000;

  private:
    mutable std::mutex mu_;
    bool stopped_ = false;
    double now_sec_ = 1000.0;
    std::vector<double> sleeps_;
};

// The real tools' runner, noting for every capture its command line and
// whether its file was there when the tool had ended.
class ObservingRunner final : public radio::HackrfRunner {
  public:
    radio::CaptureOutcome capture(const radio::CaptureRequest& req) override {
        radio::CaptureOutcome c = inner.capture(req);
        std::lock_guard<std::mutex> lock(mu_);
        calls.push_back(req.inv.argv);
        file_after_capture.push_back(std::filesystem::exists(req.file));
        return c;
    }
    radio::StreamOutcome stream_lines(
        const radio::StreamRequest& req,
        const std::function<radio::LineUse(const std::string&)>& on_line) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            calls.push_back(req.inv.argv);
        }
        return inner.stream_lines(req, on_line);
    }
    radio::RunOutcome run(const radio::HackrfInvocation& inv,
                          const std::function<bool()>& stop_check) override {
        return inner.run(inv, stop_check);
    }

    radio::ProcessHackrfRunner inner;
    std::vector<std::vector<std::string>> calls;
    std::vector<bool> file_after_capture;

  private:
    std::mutex mu_;
};

// The working directory is a private folder while it lives.
class InTempDir {
  public:
    InTempDir() : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    ~InTempDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    InTempDir(const InTempDir&) = delete;
    InTempDir& operator=(const InTempDir&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::filesystem::path old_;
};

// The value after `flag` in a command line, or "" when absent.
inline std::string arg_after(const std::vector<std::string>& argv, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == flag)
            return argv[i + 1];
    return "";
}

// One loop's world: settings, the recording sink, the clock, templates and an
// inline scheduler.
struct DesktopLoop {
    scan::ScanSettings settings;
    RecordingEvents events;
    StepClock clock;
    scan::TemplateCache templates{std::vector<dsp::ReferenceSource>{}, 16};
    scan::InlineBlockScheduler blocks;
    std::optional<scan::EngineContext> ctx;

    DesktopLoop() {
        settings.scope = "Custom Range (Start-Stop MHz)";
        settings.lna_db = 16;
        settings.vga_db = 20;
    }
    scan::EngineContext& make(radio::HackrfRunner& runner) {
        ctx.emplace(scan::EngineContext{.settings = settings,
                                        .radio = runner,
                                        .templates = templates,
                                        .events = events,
                                        .control = clock,
                                        .blocks = blocks});
        return *ctx;
    }
};

}  // namespace orvane::test
