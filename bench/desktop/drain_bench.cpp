// One UI drain with every queue full, through real widgets on a virtual X
// server: 16 batches of 31 detections registered by the desktop tracker (their
// new rows inserted into the discovery tree, their feed lines appended), 40
// feed lines into a scan feed that already holds 999 lines, 20 upstream lines
// into a full upstream log, up to 250 dirty rows refreshed in the tree, and the
// status label. The budget is a tenth of the 50 ms drain period; the counters
// give each stage's share in ms per drain and the whole drain's share of the
// period (period_pct). Tk's redisplay of what the drain changed runs at idle
// time after the drain and is reported apart (redraw_ms).
//
// Arguments: new=0 revisits live entries (a long scan's steady state: every
// detection updates a row, which goes through the dirty set), new=1 finds new
// signals only (each a row insert and a feed line; the live table reaches its
// 5000-entry cap and evicts the oldest rows). trees=2 adds the monitor
// window's tree, which every row change also reaches.
//
// BM_PlainScriptDrain does the same widget work (rows, evictions, scroll, feed
// and upstream lines, status label) as a plain wish script, drain_plain.tcl,
// in an interpreter of its own, timed on the same clock; the summary printed
// at the end sets each drain against the period and against that script,
// taking each case's median over --benchmark_repetitions (3 for the figures
// we quote; the machine's load average is printed with them).
//
// The trees are made by create_discovery_tree and changed through
// DiscoveryRows and the row-delta functions the scanner tab calls, so their
// cost is the product's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "desktop/discovery_rows.h"
#include "desktop/discovery_tree.h"
#include "desktop/log_widget.h"
#include "desktop/tcl_interp.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "scan/desktop_tracker.h"
#include "scan/tracking_rules.h"
#include "ui/ui_drain.h"
#include "ui/ui_event_queue.h"
#include "xvfb_bench_main.h"
#include "xvfb_display.h"

namespace {

using namespace orvane;

constexpr double DRAIN_PERIOD_MS = 50.0;
constexpr std::size_t DETECTIONS_PER_BATCH = 31;
constexpr std::size_t LIVE_ROWS_AT_START = 3000;
constexpr std::int64_t FADE_LIMIT = 2;
// Keys 0.01 MHz apart, the default merge resolution, so no two merge.
constexpr double KEY_STEP_MHZ = 0.01;
constexpr double FIRST_FREQ_MHZ = 30.0;
constexpr double LAST_FREQ_MHZ = 5990.0;

// Stages are timed in this thread's CPU time: the machine is shared, and
// wall time would count other processes' turns on the cores.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}
double ms_since(double t0) { return thread_cpu_ms() - t0; }

struct StageTimes {
    double tracker_ms = 0;  // _register_unified_batch_ui alone
    double rows_ms = 0;     // its delta into the trees (rows, evictions, the scroll)
    double feed_ms = 0;     // the batches' feed lines and the 40 queued ones, one insertion
    double upstream_ms = 0;
    double tree_ms = 0;  // the dirty-row flush
    double status_ms = 0;
};

// The window, the tracker and the drain, wired as the scanner tab wires them.
class DrainScene {
  public:
    explicit DrainScene(int trees) {
        auto r = desktop::TclInterp::create("orvane-drain-bench");
        if (!r) {
            std::fprintf(stderr, "[!] %s\n", r.error().c_str());
            std::exit(1);
        }
        tcl_ = std::move(r).value();
        build_window(trees);
        tracker_ = std::make_unique<scan::DesktopTracker>(diagnostics_);
        tracker_->begin_scan(scan::ScanSettings{});
        fix_.lat = 48.137154;
        fix_.lon = 11.576124;
        fix_.alt = 519.0;
        fix_.mode = "3D Fix";

        // The live table and its rows as a scan that has run a while leaves them.
        for (std::size_t n = 0; n < LIVE_ROWS_AT_START; n += DETECTIONS_PER_BATCH) {
            scan::DetectionBatch batch = new_signals_batch(1);
            apply(tracker_->_register_unified_batch_ui(batch, fix_, filters_));
        }
        revisit_count_ = tracker_->live_count();
        flush_batch_feed_lines(nullptr);
        std::vector<std::string> lines;
        for (int i = 0; i < desktop::MAX_LOG_WIDGET_LINES - 1; ++i)
            lines.push_back(feed_line(i));
        desktop::_append_text_widget_batch(*tcl_, feed_, lines);
        desktop::_append_text_widget_batch(*tcl_, upstream_log_, lines);
        tcl_->call({"update"});

        times_ = StageTimes{};
        drain_ = std::make_unique<ui::UiDrain>(queue_, handlers(), [this] { return fake_now_; });
    }

    // Every queue full, with the tree flush due.
    void fill_queue(bool new_signals) {
        for (std::size_t b = 0; b < ui::UI_DRAIN_BATCHES; ++b) {
            scan::DetectionBatch batch = new_signals ? new_signals_batch(2) : revisit_batch(2);
            queue_._enqueue_ui_batch(std::move(batch));
        }
        for (std::size_t i = 0; i < ui::UI_DRAIN_LOG_LINES; ++i)
            queue_._enqueue_ui_log(feed_line(line_no_++));
        for (std::size_t i = 0; i < ui::UI_DRAIN_UPSTREAM_LINES; ++i)
            queue_._enqueue_ui_upstream_log(
                fmt::format("[+] Upstream push #{} OK: 31 signals (HTTP 200, 14 ms)", line_no_++));
        queue_._enqueue_ui_status();
        fake_now_ += ui::UI_TREE_FLUSH_MIN_SEC;
    }

    Status drain() { return drain_->drain_once(); }
    // Tk's redisplay of the drain's changes.
    void redraw() { tcl_->call({"update", "idletasks"}); }

    const StageTimes& times() const { return times_; }
    std::size_t live_count() const { return tracker_->live_count(); }
    std::size_t dirty_count() const { return tracker_->dirty_row_count(); }
    std::size_t feed_lines_held() {
        return static_cast<std::size_t>(
            std::atoi(tcl_->call({feed_, "index", "end-1c"}).value().c_str()));
    }
    std::size_t tree_rows() {
        std::size_t n = 0;
        for (const char* tier : {"tier1", "tier2", "tier3", "tier4"}) {
            auto c = tcl_->call({trees_[0], "children", tier});
            if (c)
                n += static_cast<std::size_t>(
                    std::atoi(tcl_->call({"llength", c.value()}).value().c_str()));
        }
        return n;
    }

  private:
    void build_window(int trees) {
        tcl_->call({"wm", "title", ".", "Orvane-Client V3"});
        tcl_->call({"wm", "geometry", ".", "1280x960"});
        add_tree(".tab", 11);
        status_label_ = ".status";
        tcl_->call({"ttk::label", status_label_, "-text", "State: Idle"});
        tcl_->call({"pack", status_label_, "-side", "top", "-fill", "x"});
        tcl_->call({"pack", ".tab", "-side", "top", "-fill", "both", "-expand", "1"});
        feed_ = desktop::create_log_widget(*tcl_, ".feed", 7);
        tcl_->call({"pack", ".feed", "-side", "top", "-fill", "x"});
        upstream_log_ = desktop::create_log_widget(*tcl_, ".upstream", 7);
        tcl_->call({"pack", ".upstream", "-side", "top", "-fill", "x"});
        if (trees > 1) {
            tcl_->call({"toplevel", ".monitor"});
            tcl_->call({"wm", "geometry", ".monitor", "1320x800"});
            add_tree(".monitor.list", 16);
            tcl_->call({"pack", ".monitor.list", "-fill", "both", "-expand", "1"});
        }
    }

    // The discovery tree as the scanner tab and the monitor window make it.
    void add_tree(const std::string& frame, int height_rows) {
        tcl_->call({"ttk::frame", frame});
        const std::string tree = desktop::create_discovery_tree(*tcl_, frame, height_rows);
        trees_.push_back(tree);
        rows_.push_back(std::make_unique<desktop::DiscoveryRows>(*tcl_, tree));
        row_views_.push_back(rows_.back().get());
    }

    ui::UiDrainHandlers handlers() {
        ui::UiDrainHandlers h;
        h.register_batch = [this](const scan::DetectionBatch& batch) {
            auto t0 = thread_cpu_ms();
            scan::TrackerDelta delta = tracker_->_register_unified_batch_ui(batch, fix_, filters_);
            times_.tracker_ms += ms_since(t0);
            t0 = thread_cpu_ms();
            apply(delta);
            times_.rows_ms += ms_since(t0);
        };
        h.log_scan_batch = [this](const std::vector<std::string>& lines) {
            const auto t0 = thread_cpu_ms();
            flush_batch_feed_lines(&lines);
            times_.feed_ms += ms_since(t0);
        };
        h.append_upstream_lines = [this](const std::vector<std::string>& lines) {
            const auto t0 = thread_cpu_ms();
            desktop::_append_text_widget_batch(*tcl_, upstream_log_, lines);
            times_.upstream_ms += ms_since(t0);
        };
        h.dirty_row_count = [this] { return tracker_->dirty_row_count(); };
        h.flush_dirty_rows = [this](std::size_t max_rows) {
            const auto t0 = thread_cpu_ms();
            desktop::flush_dirty_rows(row_views_, *tracker_, max_rows, FADE_LIMIT);
            times_.tree_ms += ms_since(t0);
        };
        // Runs after every drain that registered a batch.
        h.update_status = [this](std::optional<double>) {
            auto t0 = thread_cpu_ms();
            if (!batch_feed_lines_.empty()) {
                flush_batch_feed_lines(nullptr);
                times_.feed_ms += ms_since(t0);
                t0 = thread_cpu_ms();
            }
            if (!pending_scroll_row_.empty()) {
                desktop::scroll_to_pending_row(row_views_, pending_scroll_row_);
                times_.rows_ms += ms_since(t0);
                t0 = thread_cpu_ms();
            }
            const std::string text =
                scan::_build_scan_status_text("Scanning 2437 MHz", tracker_->pass_count(),
                                              tracker_->live_count(), tracker_->history_size(),
                                              tracker_->_count_matched_discoveries());
            if (text != status_text_) {
                status_text_ = text;
                tcl_->call({status_label_, "configure", "-text", text});
            }
            times_.status_ms += ms_since(t0);
        };
        return h;
    }

    // What the window does with a tracker delta: its rows through the trees'
    // shared code; the feed lines wait for the end of the batches.
    void apply(const scan::TrackerDelta& delta) {
        desktop::apply_row_delta(row_views_, delta, *tracker_, FADE_LIMIT, pending_scroll_row_);
        // Each insertion into the feed lays its last lines out again to
        // scroll to the end, so the batches' lines go in with the drain's
        // queued lines, in order, as one insertion.
        batch_feed_lines_.insert(batch_feed_lines_.end(), delta.feed_lines.begin(),
                                 delta.feed_lines.end());
    }

    // The batches' lines, then `queued` (if any), in one append.
    void flush_batch_feed_lines(const std::vector<std::string>* queued) {
        if (queued && batch_feed_lines_.empty()) {
            desktop::_append_text_widget_batch(*tcl_, feed_, *queued);
            return;
        }
        if (queued)
            batch_feed_lines_.insert(batch_feed_lines_.end(), queued->begin(), queued->end());
        desktop::_append_text_widget_batch(*tcl_, feed_, batch_feed_lines_);
        batch_feed_lines_.clear();
    }

    // Detections of frequencies never seen: each becomes a new entry.
    scan::DetectionBatch new_signals_batch(std::int64_t pass_num) {
        scan::DetectionBatch batch;
        batch.pass_num = pass_num;
        for (std::size_t i = 0; i < DETECTIONS_PER_BATCH; ++i) {
            if (next_new_mhz_ > LAST_FREQ_MHZ)
                next_new_mhz_ = FIRST_FREQ_MHZ;
            batch.items.push_back(item(next_new_mhz_, i));
            next_new_mhz_ += KEY_STEP_MHZ;
        }
        return batch;
    }

    // Detections of entries found earlier, in order, each a row update.
    scan::DetectionBatch revisit_batch(std::int64_t pass_num) {
        scan::DetectionBatch batch;
        batch.pass_num = pass_num;
        for (std::size_t i = 0; i < DETECTIONS_PER_BATCH; ++i) {
            const double f = FIRST_FREQ_MHZ + static_cast<double>(revisit_next_) * KEY_STEP_MHZ;
            revisit_next_ = (revisit_next_ + 1) % revisit_count_;
            batch.items.push_back(item(f, i));
        }
        return batch;
    }

    scan::DetectionItem item(double freq_mhz, std::size_t i) {
        scan::DetectionItem it;
        it.freq_mhz = freq_mhz;
        it.power_db = -52.0 + static_cast<double>((item_no_++ * 7) % 23);
        // Every fourth slice was compared with the reference templates.
        if (i % 4 == 0) {
            dsp::MatchInfo m;
            m.ref = "wifi_ch6.bin";
            m.sim = 40.0 + static_cast<double>(i);
            m.matched = m.sim >= 55.0;
            m.tag = m.matched ? "PRIMARY" : "No Match";
            m.has_metrics = true;
            m.cos_pct = m.sim + 3.0;
            m.corr_pct = m.sim - 2.0;
            m.js_pct = m.sim + 1.0;
            m.kl_div = 0.21;
            m.snr_db = 14.5;
            it.match_info = m;
        }
        return it;
    }

    static std::string feed_line(std::size_t n) {
        return fmt::format(
            "[*] Block {:.1f} MHz: 31 slice(s) above -55 dB, peak -41.3 dB | line {}",
            2400.0 + static_cast<double>(n % 200) * 16.0, n);
    }

    std::unique_ptr<desktop::TclInterp> tcl_;
    std::vector<std::string> trees_;
    std::vector<std::unique_ptr<desktop::DiscoveryRows>> rows_;
    std::vector<desktop::DiscoveryRows*> row_views_;
    std::vector<std::string> batch_feed_lines_;
    std::string feed_;
    std::string upstream_log_;
    std::string status_label_;
    std::string status_text_;
    std::string pending_scroll_row_;

    diag::RFDiagnosticAnalyzer diagnostics_{true, "tag", 0.5};
    std::unique_ptr<scan::DesktopTracker> tracker_;
    scan::FixSnapshot fix_;
    scan::UpstreamFilters filters_;

    ui::UiEventQueue queue_;
    std::unique_ptr<ui::UiDrain> drain_;
    double fake_now_ = 1000.0;
    StageTimes times_;

    double next_new_mhz_ = FIRST_FREQ_MHZ;
    std::size_t revisit_count_ = 1;
    std::size_t revisit_next_ = 0;
    std::size_t item_no_ = 0;
    std::size_t line_no_ = 0;
};

// Per-drain figures of every run of each case, with its iteration count.
// The library first runs a case with fewer iterations to size it; the runs it
// reports (one per repetition) are those with the most.
struct Run {
    std::int64_t iterations = 0;
    double value = 0.0;
};
struct Figures {
    std::vector<Run> drain_ms;
    std::vector<Run> tracker_ms;
    std::vector<Run> plain_ms;
};
// The median of the reported runs and how many there were; -1 without any.
std::pair<double, std::size_t> median_of(const std::vector<Run>& runs) {
    std::int64_t most = 0;
    for (const Run& r : runs)
        most = std::max(most, r.iterations);
    std::vector<double> v;
    for (const Run& r : runs) {
        if (r.iterations == most)
            v.push_back(r.value);
    }
    if (v.empty())
        return {-1.0, 0};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0, n};
}
std::map<std::pair<std::int64_t, std::int64_t>, Figures>& figures() {
    static std::map<std::pair<std::int64_t, std::int64_t>, Figures> all;
    return all;
}

void BM_UiDrainFull(benchmark::State& state) {
    const bool new_signals = state.range(0) != 0;
    DrainScene scene(static_cast<int>(state.range(1)));
    double redraw_ms = 0.0;
    double drain_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.fill_queue(new_signals);
        state.ResumeTiming();
        const auto t0 = thread_cpu_ms();
        const Status st = scene.drain();
        drain_ms += ms_since(t0);
        state.PauseTiming();
        if (!st) {
            state.SkipWithError(st.error.c_str());
            break;
        }
        const auto r0 = thread_cpu_ms();
        scene.redraw();
        redraw_ms += ms_since(r0);
        state.ResumeTiming();
    }
    const StageTimes& t = scene.times();
    const auto per_drain = [](double v) {
        return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
    };
    state.counters["tracker_ms"] = per_drain(t.tracker_ms);
    state.counters["rows_ms"] = per_drain(t.rows_ms);
    state.counters["feed_ms"] = per_drain(t.feed_ms);
    state.counters["upstream_ms"] = per_drain(t.upstream_ms);
    state.counters["tree_ms"] = per_drain(t.tree_ms);
    state.counters["status_ms"] = per_drain(t.status_ms);
    state.counters["drain_ms"] = per_drain(drain_ms);
    state.counters["period_pct"] = per_drain(drain_ms / DRAIN_PERIOD_MS * 100.0);
    state.counters["redraw_ms"] = per_drain(redraw_ms);
    // The scene stays bounded however long it runs.
    state.counters["live"] = static_cast<double>(scene.live_count());
    state.counters["tree_rows"] = static_cast<double>(scene.tree_rows());
    state.counters["feed_lines"] = static_cast<double>(scene.feed_lines_held());
    const int iterations = static_cast<int>(state.iterations());
    if (iterations > 0) {
        Figures& f = figures()[{state.range(0), state.range(1)}];
        f.drain_ms.push_back({iterations, drain_ms / iterations});
        f.tracker_ms.push_back({iterations, t.tracker_ms / iterations});
    }
}
BENCHMARK(BM_UiDrainFull)
    ->ArgNames({"new", "trees"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

// The same widget work as a plain script: a fresh interpreter sources
// drain_plain.tcl, builds the same window with the same rows and lines, and
// runs its drain procedure, timed on this thread's CPU clock as ours is.
void BM_PlainScriptDrain(benchmark::State& state) {
    const std::int64_t new_signals = state.range(0);
    auto r = desktop::TclInterp::create("orvane-drain-plain");
    if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    auto tcl = std::move(r).value();
    const std::string drain = fmt::format("plain::drain {}", new_signals);
    for (const auto& step :
         {tcl->call({"source", DRAIN_PLAIN_TCL}),
          tcl->call({"plain::setup", std::to_string(state.range(1)),
                     std::to_string((LIVE_ROWS_AT_START + DETECTIONS_PER_BATCH - 1) /
                                    DETECTIONS_PER_BATCH * DETECTIONS_PER_BATCH)})}) {
        if (!step) {
            state.SkipWithError(step.error().c_str());
            return;
        }
    }
    double drain_ms = 0.0;
    double redraw_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = thread_cpu_ms();
        const auto st = tcl->eval(drain);
        drain_ms += ms_since(t0);
        state.PauseTiming();
        if (!st) {
            state.SkipWithError(st.error().c_str());
            break;
        }
        const auto r0 = thread_cpu_ms();
        tcl->call({"update", "idletasks"});
        redraw_ms += ms_since(r0);
        state.ResumeTiming();
    }
    state.counters["drain_ms"] =
        benchmark::Counter(drain_ms, benchmark::Counter::kAvgIterations);
    state.counters["redraw_ms"] =
        benchmark::Counter(redraw_ms, benchmark::Counter::kAvgIterations);
    if (state.iterations() > 0)
        figures()[{state.range(0), state.range(1)}].plain_ms.push_back(
            {static_cast<std::int64_t>(state.iterations()),
             drain_ms / static_cast<double>(state.iterations())});
}
BENCHMARK(BM_PlainScriptDrain)
    ->ArgNames({"new", "trees"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

// Ratios within this run, from the medians of the repetitions: the drain
// against its budget (a tenth of the period) and, without the tracker's own
// work, against the plain script.
void print_summary() {
    double load[3] = {-1.0, -1.0, -1.0};
    if (::getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1.0;
    std::printf("\nUI drain, CPU ms per drain, medians of the runs (budget %.1f ms = 10%% of the "
                "%.0f ms period); load average %.2f %.2f %.2f on %ld CPUs\n",
                DRAIN_PERIOD_MS / 10.0, DRAIN_PERIOD_MS, load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-16s %5s %9s %11s %11s %11s %13s %15s\n", "case", "runs", "drain_ms",
                "period_pct", "tracker_ms", "widgets_ms", "plain_tcl_ms", "widgets/plain");
    for (const auto& [key, f] : figures()) {
        const auto [drain_ms, runs] = median_of(f.drain_ms);
        if (drain_ms < 0.0)
            continue;
        const double tracker_ms = median_of(f.tracker_ms).first;
        const double widgets_ms = drain_ms - tracker_ms;
        const double plain_ms = median_of(f.plain_ms).first;
        std::printf("new=%lld trees=%lld %5zu %9.2f %10.1f%% %11.2f %11.2f",
                    static_cast<long long>(key.first), static_cast<long long>(key.second),
                    runs, drain_ms, drain_ms / DRAIN_PERIOD_MS * 100.0, tracker_ms,
                    widgets_ms);
        if (plain_ms > 0.0)
            std::printf(" %13.2f %14.2fx\n", plain_ms, widgets_ms / plain_ms);
        else
            std::printf(" %13s %15s\n", "-", "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    return orvane::bench::run_benchmarks_on_xvfb(argc, argv, &print_summary);
}
