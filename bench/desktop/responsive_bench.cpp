// The whole desktop window in-process under a virtual X server, its main loop
// run as Tk runs it, with the simulated radio first on PATH and unpaced: how
// long the GUI thread goes between two UI drains, and how long a drain takes,
// while real work feeds the window, against the same window idle for the
// same time in the same run.
//
// BM_ScanDrains: a continuous full-range sweep at the finest bins for a fixed
//   number of passes (engine 0: the legacy hackrf_sweep engine at 50 kHz bins,
//   engine 1: the 20 MHz sweep engine at FFT 40000), the monitor window open
//   as the tab's default pop-out leaves it.
// BM_ScanMemory: resident memory over a long continuous scan with fading on:
//   at start, after warm-up, peak and end, and the sizes of the window's
//   growing tables at the end.
// BM_UpstreamPush: "Push All Now" of 4000 pending signals to the recording
//   ingest server, from the click until the server has them all.
//
// Run with --benchmark_repetitions=3; the summary at the end gives the
// medians of the repetitions, each against its idle baseline, with the load
// average of the machine.
#include <benchmark/benchmark.h>

#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "compute/fake_host_env.h"
#include "desktop/application.h"
#include "desktop/scan_monitor.h"
#include "desktop/scanner_settings.h"
#include "desktop/tab_scanner.h"
#include "desktop/tab_upstream.h"
#include "logs/scan_peak_store.h"
#include "temp_dir.h"
#include "upstream/ingest_peers.h"
#include "xvfb_bench_main.h"
#include "xvfb_display.h"

namespace {

using namespace orvane;
namespace sui = desktop::scanner_ui;
using App = desktop::VazaDIZovuzudoVez;

constexpr std::size_t TIMING_CAPACITY = 200000;  // drains kept (about 2.7 h of them)
constexpr double DRAIN_PERIOD_MS = App::UI_DRAIN_PERIOD_MS;

double mono_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// VmRSS and VmHWM of this process in KiB.
std::pair<double, double> rss_and_peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    double rss = -1.0, hwm = -1.0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atof(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::atof(line.c_str() + 6);
    }
    return {rss, hwm};
}

// Gaps between drain starts and drain lengths, in ms.
struct DrainFigures {
    std::size_t drains = 0;
    double max_gap_ms = 0.0;
    double mean_drain_ms = 0.0;
    double mean_drain_cpu_ms = 0.0;  // the GUI thread's own share of it
    double p99_drain_ms = 0.0;
    double max_drain_ms = 0.0;
};

DrainFigures figures_of(const std::vector<desktop::DrainTimings::Sample>& s) {
    DrainFigures f;
    f.drains = s.size();
    if (s.empty())
        return f;
    std::vector<double> d;
    double cpu_ms = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        d.push_back(s[i].duration_sec * 1e3);
        cpu_ms += s[i].cpu_sec * 1e3;
        if (i > 0)
            f.max_gap_ms = std::max(f.max_gap_ms, (s[i].start_sec - s[i - 1].start_sec) * 1e3);
    }
    double sum = 0.0;
    for (double v : d)
        sum += v;
    f.mean_drain_ms = sum / static_cast<double>(d.size());
    f.mean_drain_cpu_ms = cpu_ms / static_cast<double>(d.size());
    std::sort(d.begin(), d.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(d.size())));
    f.p99_drain_ms = d[std::max<std::size_t>(rank, 1) - 1];
    f.max_drain_ms = d.back();
    return f;
}

// The desktop as the program makes it, in a working folder of its own, the
// simulator first on PATH and unpaced. Everything it changed is put back.
class DesktopUnderTest {
  public:
    DesktopUnderTest() {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        const char* p = std::getenv("PATH");
        set_env("PATH", std::string(ORVANE_BINARY_DIR) + "/sim-bin:" + (p != nullptr ? p : ""));
        set_env("HACKRF_SIM_SPEED", "0");
        set_env("XDG_CACHE_HOME", dir_.path().string());
        set_env("TMPDIR", dir_.path().string());
        auto created = desktop::TclInterp::create("orvane-responsive-bench");
        if (!created) {
            error_ = created.error();
            return;
        }
        tcl_ = std::move(created).value();
        auto env = std::make_shared<compute::testing::FakeHostEnv>();
        env->cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
        hw_ = std::make_unique<compute::AutoHardwareResources>(env, "cpu", 0);
        app_ = std::make_unique<App>(*tcl_, std::vector<desktop::DependencyStatus>{}, "",
                                     desktop::DesktopSeams{{}, hw_.get(),
                                                           (dir_.path() / "logs").string()});
        tcl_->call({"update"});
    }
    ~DesktopUnderTest() {
        if (app_ && !app_->closed())
            app_->on_close();
        app_.reset();
        tcl_.reset();
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        std::filesystem::current_path(old_cwd_);
    }
    DesktopUnderTest(const DesktopUnderTest&) = delete;
    DesktopUnderTest& operator=(const DesktopUnderTest&) = delete;

    const std::string& error() const { return error_; }
    App& app() { return *app_; }
    desktop::TclInterp& tcl() { return *tcl_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void set(const char* var, const std::string& value) { tcl_->set_var(var, value); }

    // Runs the main loop as Tk_MainLoop does (blocking for the next event;
    // the 50 ms drain timer always comes) until `done` or the time-out.
    bool run_until(const std::function<bool()>& done, double timeout_sec) {
        const double end = mono_sec() + timeout_sec;
        while (!done()) {
            if (mono_sec() >= end)
                return false;
            Tcl_DoOneEvent(TCL_ALL_EVENTS);
        }
        return true;
    }
    void run_for(double sec) {
        run_until([] { return false; }, sec);
    }
    bool wait_idle(double sec) {
        return run_until(
            [&] { return !app_->is_scanning.load() && app_->scan_worker_count() == 0; }, sec);
    }

    // The window idle for `sec`, timed as a baseline.
    DrainFigures idle_figures(double sec) {
        app_->record_drain_timings(TIMING_CAPACITY);
        run_for(sec);
        const DrainFigures f = figures_of(app_->drain_timings().samples());
        app_->record_drain_timings(0);
        return f;
    }

  private:
    void set_env(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old)
                                                     : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    orvane::test::TempDir dir_;
    std::filesystem::path old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::string error_;
    std::unique_ptr<desktop::TclInterp> tcl_;
    std::unique_ptr<compute::AutoHardwareResources> hw_;
    std::unique_ptr<App> app_;
};

// The tab set for a continuous full-range sweep at the engine's finest bins.
void set_full_range_sweep(DesktopUnderTest& d, int engine) {
    d.set(sui::SCOPE_VAR, desktop::SCOPE_FULL_BAND);
    d.set(sui::ENGINE_VAR, engine == 0 ? desktop::SCAN_ENGINES[4] : desktop::SCAN_ENGINES[1]);
    // 40000 points: 5 kHz sweep bins for the 20 MHz sweep; the legacy sweep's
    // bins follow the merge resolution, whose default 0.01 MHz gives its
    // narrowest, 50 kHz.
    d.set(sui::FFT_VAR, desktop::FFT_RES_CHOICES[0]);
    d.set(sui::CONTINUOUS_VAR, "1");
    d.set(sui::FADE_VAR, "1");
}

// The newest pass the tab has registered a detection of. The window's own
// pass count follows the engine only at the engine's idle points, which the
// legacy sweep's one long tool run never reaches.
std::int64_t registered_pass(const App& app) {
    std::int64_t pass = 0;
    for (const auto* e : app.tracker().live_entries())
        pass = std::max(pass, e->last_pass);
    return pass;
}

// Calls `fn` at most every 0.25 s, its last answer in between.
class Throttled {
  public:
    explicit Throttled(std::function<std::int64_t()> fn) : fn_(std::move(fn)) {}
    std::int64_t operator()() {
        const double now = mono_sec();
        if (now >= next_) {
            next_ = now + 0.25;
            last_ = fn_();
        }
        return last_;
    }

  private:
    std::function<std::int64_t()> fn_;
    double next_ = 0.0;
    std::int64_t last_ = 0;
};

// Medians of the repetitions per case, for the summary.
std::map<std::string, std::map<std::string, std::vector<double>>>& results() {
    static std::map<std::string, std::map<std::string, std::vector<double>>> all;
    return all;
}
// The case a benchmark's figures are kept under: its name and arguments.
std::string case_name(const benchmark::State& state, const char* name, std::size_t args) {
    std::string out = name;
    for (std::size_t i = 0; i < args; ++i)
        out += "/" + std::to_string(state.range(i));
    return out;
}
thread_local std::string current_case;
void keep(benchmark::State& state, const std::string& key, double v) {
    state.counters[key] = v;
    results()[current_case][key].push_back(v);
}
double median(std::vector<double> v) {
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void keep_drains(benchmark::State& state, const std::string& prefix, const DrainFigures& f) {
    keep(state, prefix + "drains", static_cast<double>(f.drains));
    keep(state, prefix + "max_gap_ms", f.max_gap_ms);
    keep(state, prefix + "mean_drain_ms", f.mean_drain_ms);
    keep(state, prefix + "mean_drain_cpu_ms", f.mean_drain_cpu_ms);
    keep(state, prefix + "p99_drain_ms", f.p99_drain_ms);
    keep(state, prefix + "max_drain_ms", f.max_drain_ms);
}

void BM_ScanDrains(benchmark::State& state) {
    const int engine = static_cast<int>(state.range(0));
    const auto passes = static_cast<std::int64_t>(state.range(1));
    // The legacy sweep at 50 kHz bins fills the UI queue with batches of tens
    // of thousands of detections, gigabytes of them within a minute, before
    // the tab has registered a first whole pass: the scan also ends at this
    // time.
    const auto max_sec = static_cast<double>(state.range(2));
    current_case = case_name(state, "BM_ScanDrains", 3);
    for (auto _ : state) {
        DesktopUnderTest d;
        if (!d.error().empty()) {
            state.SkipWithError(d.error().c_str());
            return;
        }
        App& app = d.app();
        set_full_range_sweep(d, engine);
        app.record_drain_timings(TIMING_CAPACITY);
        const std::uint64_t drains_before = app.drain_count();
        const double t0 = mono_sec();
        app.start_unified_scan();
        // Pass `passes` is over once a later one has been registered.
        Throttled pass([&] { return registered_pass(app); });
        const bool done = d.run_until(
            [&] { return pass() > passes || mono_sec() - t0 >= max_sec; }, max_sec + 60.0);
        keep(state, "passes", static_cast<double>(pass()));
        const double scan_sec = mono_sec() - t0;
        const DrainFigures scan = figures_of(app.drain_timings().samples());
        app.record_drain_timings(0);
        keep(state, "rows", static_cast<double>(app.tracker().live_count()));
        keep(state, "history", static_cast<double>(app.tracker().history_size()));
        app.stop_unified_scan();
        if (!done || !d.wait_idle(30.0)) {
            state.SkipWithError("the scan did not reach its passes or did not stop");
            return;
        }
        // What the stopped run left queued is drained before the baseline.
        d.run_until([&] { return app.ui_queue().sizes().batches == 0; }, 60.0);
        d.tcl().call({sui::CLEAR_BUTTON, "invoke"});
        d.run_for(0.5);
        const DrainFigures idle = d.idle_figures(scan_sec);
        keep(state, "scan_sec", scan_sec);
        keep(state, "all_drains", static_cast<double>(app.drain_count() - drains_before));
        keep_drains(state, "", scan);
        keep_drains(state, "idle_", idle);
    }
}
BENCHMARK(BM_ScanDrains)
    ->ArgNames({"engine", "passes", "max_sec"})
    ->Args({0, 3, 20})
    ->Args({1, 3, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ScanMemory(benchmark::State& state) {
    const auto passes = static_cast<std::int64_t>(state.range(1));
    const int engine = static_cast<int>(state.range(0));
    const auto max_sec = static_cast<double>(state.range(2));
    const std::int64_t warm_passes = std::max<std::int64_t>(1, passes / 10);
    current_case = case_name(state, "BM_ScanMemory", 3);
    for (auto _ : state) {
        DesktopUnderTest d;
        if (!d.error().empty()) {
            state.SkipWithError(d.error().c_str());
            return;
        }
        App& app = d.app();
        set_full_range_sweep(d, engine);
        // The Wi-Fi band, so that a pass takes seconds and thousands of them
        // fit in a run.
        d.set(sui::SCOPE_VAR, desktop::SCOPE_CUSTOM);
        d.set(sui::START_VAR, "2400");
        d.set(sui::STOP_VAR, "2480");
        d.run_for(0.5);
        const double start_kib = rss_and_peak_kib().first;
        app.start_unified_scan();
        double warm_kib = -1.0;
        double peak_kib = start_kib;
        double next_sample = 0.0;
        Throttled pass([&] { return registered_pass(app); });
        const double t0 = mono_sec();
        const bool done = d.run_until(
            [&] {
                const double now = mono_sec();
                if (now >= next_sample) {
                    next_sample = now + 0.25;
                    const double rss = rss_and_peak_kib().first;
                    peak_kib = std::max(peak_kib, rss);
                    // Warm once a tenth of the passes or of the time is over.
                    if (warm_kib < 0.0 && (pass() > warm_passes || now - t0 >= max_sec / 10.0))
                        warm_kib = rss;
                }
                return pass() > passes || now - t0 >= max_sec;
            },
            max_sec + 60.0);
        const double end_kib = rss_and_peak_kib().first;
        keep(state, "scan_sec", mono_sec() - t0);
        keep(state, "passes", static_cast<double>(pass()));
        keep(state, "start_MiB", start_kib / 1024.0);
        keep(state, "warm_MiB", warm_kib / 1024.0);
        keep(state, "peak_MiB", std::max(peak_kib, end_kib) / 1024.0);
        keep(state, "end_MiB", end_kib / 1024.0);
        keep(state, "end_per_warm", warm_kib > 0.0 ? end_kib / warm_kib : -1.0);
        // The tables a long scan grows, at the end.
        keep(state, "live", static_cast<double>(app.tracker().live_count()));
        keep(state, "history", static_cast<double>(app.tracker().history_size()));
        keep(state, "dirty_rows", static_cast<double>(app.tracker().dirty_row_count()));
        keep(state, "feed_history", static_cast<double>(app.scan_feed_history().size()));
        keep(state, "scan_peaks", static_cast<double>(app.scan_peaks().size()));
        const auto q = app.ui_queue().sizes();
        keep(state, "ui_batches", static_cast<double>(q.batches));
        app.stop_unified_scan();
        if (!done || !d.wait_idle(30.0)) {
            state.SkipWithError("the scan did not reach its passes or did not stop");
            return;
        }
    }
}
BENCHMARK(BM_ScanMemory)
    ->ArgNames({"engine", "passes", "max_sec"})
    ->Args({0, 2000, 3600})
    ->Args({0, 2000, 420})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_UpstreamPush(benchmark::State& state) {
    constexpr std::size_t SIGNALS = App::MAX_UPSTREAM_PENDING;
    current_case = "BM_UpstreamPush";
    for (auto _ : state) {
        DesktopUnderTest d;
        if (!d.error().empty()) {
            state.SkipWithError(d.error().c_str());
            return;
        }
        App& app = d.app();
        test::IngestServer server(d.dir());
        if (!server.ok()) {
            state.SkipWithError("the ingest server did not start");
            return;
        }
        d.set(desktop::upstream_ui::URL_VAR, server.url());
        // 4000 signals found by the tab, 25 kHz apart, through its own drain.
        for (std::size_t n = 0; n < SIGNALS; n += 40) {
            scan::DetectionBatch batch;
            for (std::size_t i = n; i < std::min(SIGNALS, n + 40); ++i) {
                scan::DetectionItem item;
                item.freq_mhz = 100.0 + 0.025 * static_cast<double>(i);
                item.power_db = -40.0;
                batch.items.push_back(item);
            }
            app.ui_queue()._enqueue_ui_batch(std::move(batch), 1, true);
        }
        if (!d.run_until([&] { return app.tracker().history_size() >= SIGNALS; }, 120.0)) {
            state.SkipWithError("the signals were not registered");
            return;
        }
        d.run_for(1.0);
        ui::DesktopUpstream& up = app.upstream_tab()->upstream();
        app.record_drain_timings(TIMING_CAPACITY);
        const double t0 = mono_sec();
        d.tcl().call({desktop::upstream_ui::PUSH_BUTTON, "invoke"});
        const double click_ms = (mono_sec() - t0) * 1e3;
        const bool sent = d.run_until(
            [&] { return up.telemetry().sent >= static_cast<std::int64_t>(SIGNALS); }, 300.0);
        const double push_sec = mono_sec() - t0;
        const DrainFigures push = figures_of(app.drain_timings().samples());
        app.record_drain_timings(0);
        if (!sent) {
            state.SkipWithError("the server did not get every signal");
            return;
        }
        const DrainFigures idle = d.idle_figures(std::max(push_sec, 1.0));
        keep(state, "push_sec", push_sec);
        keep(state, "click_ms", click_ms);
        keep_drains(state, "", push);
        keep_drains(state, "idle_", idle);
    }
}
BENCHMARK(BM_UpstreamPush)->Iterations(1)->Unit(benchmark::kSecond);

void print_summary() {
    double load[3] = {-1.0, -1.0, -1.0};
    if (::getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1.0;
    std::printf("\nMedians of the repetitions; load average %.2f %.2f %.2f on %ld CPUs\n", load[0],
                load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
    for (const auto& [name, figures] : results()) {
        std::printf("%s\n", name.c_str());
        for (const auto& [key, values] : figures)
            std::printf("  %-18s %12.3f  (runs %zu)\n", key.c_str(), median(values),
                        values.size());
        const auto has = [&](const std::string& k) { return figures.count(k) != 0; };
        if (has("max_gap_ms") && has("idle_max_gap_ms")) {
            const double gap = median(figures.at("max_gap_ms"));
            const double idle_gap = median(figures.at("idle_max_gap_ms"));
            const double mean = median(figures.at("mean_drain_ms"));
            const double idle_mean = median(figures.at("idle_mean_drain_ms"));
            const double mean_cpu = median(figures.at("mean_drain_cpu_ms"));
            std::printf("  longest gap %.1f ms = %.2fx idle (%.1f ms), %.2f drain periods; "
                        "mean drain %.3f ms = %.1fx idle (%.3f ms), of it %.3f ms the GUI "
                        "thread's own CPU\n",
                        gap, gap / idle_gap, idle_gap, gap / DRAIN_PERIOD_MS, mean,
                        idle_mean > 0.0 ? mean / idle_mean : -1.0, idle_mean, mean_cpu);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return orvane::bench::run_benchmarks_on_xvfb(argc, argv, &print_summary);
}
