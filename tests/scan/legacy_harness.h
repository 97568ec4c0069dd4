/*
 * Records what an engine reports and scripts what it sees, so a test can run a whole scan and then
 * compare plain vectors. The engine calls the event sink, which stores under a mutex and can run
 * hooks through which a test throws or stops the scan. Time moves only by sleeps and explicit
 * advances. Input comes either from the bursts, failures and sweep lines built here for the fake
 * runner, or from simulator processes reached through a temporary environment.
 */
#pragma once
// What the legacy engine tests share: an event sink that records everything,
// a run control whose clock moves only when told, captures and sweep lines
// for the scripted runner, and the simulator on PATH.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture_outcomes.h"
#include "radio/hackrf_runner.h"
#include "scan/engine_seams.h"

namespace orvane::test {

// The recorded fields are public and read without the mutex, so read them once the run has
// returned or from the thread that delivers the events.
class LegacyRecordingEvents : public scan::EngineEvents {
  public:
    void on_batch(scan::DetectionBatch batch) override {
        // The hook is copied under the lock and called after its release, because the mutex is not
        // recursive and a hook may call back into this sink.
        std::function<void(const scan::DetectionBatch&)> hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            batches.push_back(batch);
            hook = on_batch_hook;
        }
        if (hook)
            hook(batch);
    }
    void on_pass_complete(std::int64_t pass_num) override {
        std::lock_guard<std::mutex> lock(mu_);
        passes_completed.push_back(pass_num);
        // on_stop runs with mu_ held, so it must not call an event method of this object, which
        // would deadlock. A stop_after_passes of zero turns this off; once the count is reached,
        // every further pass calls on_stop again.
        if (stop_after_passes > 0 && passes_completed.size() >= stop_after_passes && on_stop)
            on_stop();
    }
    void on_single_pass_done(std::string_view label) override {
        std::lock_guard<std::mutex> lock(mu_);
        single_pass_labels.emplace_back(label);
    }
    void log(std::string_view text) override {
        std::lock_guard<std::mutex> lock(mu_);
        logs.emplace_back(text);
    }
    void log_stamped(std::string_view text) override { log(text); }
    void on_progress(double pct, std::string_view activity) override {
        std::lock_guard<std::mutex> lock(mu_);
        progress.emplace_back(pct, std::string(activity));
    }
    void on_peak(double lo_mhz, double hi_mhz, double max_db) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            peaks.push_back({lo_mhz, hi_mhz, max_db});
            hook = on_peak_hook;
        }
        if (hook)
            hook();
    }

    // Every item of every batch, in order.
    std::vector<scan::DetectionItem> items() const {
        std::vector<scan::DetectionItem> out;
        for (const auto& b : batches)
            out.insert(out.end(), b.items.begin(), b.items.end());
        return out;
    }

    std::vector<scan::DetectionBatch> batches;
    std::vector<std::int64_t> passes_completed;
    std::vector<std::string> single_pass_labels;
    std::vector<std::string> logs;
    std::vector<std::pair<double, std::string>> progress;
    struct Peak {
        double lo_mhz, hi_mhz, max_db;
    };
    std::vector<Peak> peaks;
    std::function<void(const scan::DetectionBatch&)> on_batch_hook;
    std::function<void()> on_peak_hook;
    std::size_t stop_after_passes = 0;
    std::function<void()> on_stop;

  private:
    std::mutex mu_;
};

// The monotonic clock stands still unless the test moves it; sleeps return at once.
class ManualControl final : public scan::RunControl {
  public:
    bool stopped() const override { return stopped_; }
    // Sleeping adds the full time to the clock even when already stopped; the return value tells
    // the caller whether to give up.
    bool sleep_for(double seconds) override {
        now_sec_ += seconds;
        return stopped_;
    }
    double monotonic_now_sec() const override { return now_sec_; }
    double wall_now_epoch() const override { return 1.7e9 + now_sec_; }
    void stop() { stopped_ = true; }
    void advance(double seconds) { now_sec_ += seconds; }

  private:
    bool stopped_ = false;
    double now_sec_ = 100.0;
};

// Interleaved int8 I/Q of a tone at `cycles` per sample with amplitude `amp` (of 128).
inline std::vector<std::int8_t> tone_bytes(std::size_t samples, double cycles, double amp) {
    std::vector<std::int8_t> out(2 * samples);
    for (std::size_t k = 0; k < samples; ++k) {
        const double ph = 2.0 * 3.14159265358979323846 * cycles * static_cast<double>(k);
        out[2 * k] = static_cast<std::int8_t>(std::lround(amp * std::cos(ph)));
        out[2 * k + 1] = static_cast<std::int8_t>(std::lround(amp * std::sin(ph)));
    }
    return out;
}

inline radio::CaptureOutcome capture_failed(int rc, std::string output) {
    radio::CaptureOutcome c;
    c.started = true;
    c.status.exit_code = rc;
    c.output = std::move(output);
    return c;
}

// A hackrf_sweep data line of 5 MHz from low_mhz with 50 kHz bins at -90 dB
// except the given (bin, dB) pairs.
inline std::string sweep_line(double low_mhz, std::vector<std::pair<int, double>> hot = {}) {
    std::vector<double> v(100, -90.0);
    // Bins must be 0 to 99, as the index is not checked; bin 10 starts at low_mhz + 0.5 MHz.
    for (const auto& [k, db] : hot)
        v[static_cast<std::size_t>(k)] = db;
    std::string line = fmt::format("2024-01-01, 00:00:00.000000, {:.0f}, {:.0f}, 50000.00, 400",
                                   low_mhz * 1e6, (low_mhz + 5.0) * 1e6);
    for (double x : v)
        line += fmt::format(", {:.2f}", x);
    return line;
}

inline radio::FakeHackrfRunner::ScriptedStream stream_of(std::vector<std::string> lines,
                                                         int rc = 0) {
    radio::FakeHackrfRunner::ScriptedStream s;
    s.lines = std::move(lines);
    s.end.started = true;
    s.end.status.exit_code = rc;
    return s;
}

// The simulator first on PATH with its own scene and no pacing; every fault
// variable cleared unless given. Restored afterwards.
class SimulatorEnv {
  public:
    // PATH is replaced, not extended, so tools are looked up in sim-bin alone. The extra pairs go
    // last and can therefore override anything set before them, PATH included.
    SimulatorEnv(const std::filesystem::path& dir, const std::string& scene_json,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
        const auto scene = dir / "scene.json";
        // The temporary stream closes at the end of the statement, so the scene is written out
        // before a process can read it.
        std::ofstream(scene) << scene_json;
        set("PATH", std::string(ORVANE_BINARY_DIR) + "/sim-bin");
        set("HACKRF_SIM_SPEED", "0");
        set("HACKRF_SIM_SCENE", scene.string());
        for (const char* v :
             {"HACKRF_SIM_50OHM", "HACKRF_SIM_CAPTURE", "HACKRF_SIM_EXIT_CODE",
              "HACKRF_SIM_NO_BOARD", "HACKRF_SIM_SEED", "HACKRF_SIM_STALL_AFTER_LINES",
              "HACKRF_SIM_STALL_AFTER_SEC", "HACKRF_SIM_EXIT_AFTER_LINES",
              "HACKRF_SIM_START_DELAY_SEC"})
            set(v, std::nullopt);
        for (const auto& [k, v] : extra)
            set(k, v);
    }
    ~SimulatorEnv() {
        // Newest first matters when a name was set twice: an extra PATH saved the sim-bin value,
        // and the original, saved earlier, has to be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    SimulatorEnv(const SimulatorEnv&) = delete;
    SimulatorEnv& operator=(const SimulatorEnv&) = delete;

    static bool available() {
        return std::filesystem::exists(std::string(ORVANE_BINARY_DIR) + "/sim-bin/hackrf_sweep");
    }

  private:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // empty optional records that the variable was unset, so the destructor removes it instead
        // of leaving it empty.
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::test
