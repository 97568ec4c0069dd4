// The live spectrum analyzer tab in the real window, on a virtual X server.
//
// BM_AnalyzerLive runs the tab against the simulated radio paced as a real
// board (20 MS/s, FFT 4096, averaging 4) for --live_sec seconds (60 unless
// given; shorter for trying) with the GUI thread in Tcl's own event loop, and
// counts the worker's frames: captured (offered to the frame slot), replaced
// before the GUI took them, plotted, and rendered into the photo. The figure
// we want is rendered per captured = 1.
//
// BM_AnalyzerFrame20000 times one frame at FFT 20000 with the waterfall on
// through the tab's own drawing path: _update_sa_plot (traces, holds, fill,
// peak, waterfall row) and the idle redraw it asks for (figure render, photo
// block), in this thread's CPU time, so on one core. Its baselines in the same
// run: BM_WelchOfBurst, the worker's Welch spectrum of the same 160,000-sample
// burst, and BM_CairoFill, a plain cairo paint of an image the size of the
// figure. The summary at the end sets the frame against both (medians of
// --benchmark_repetitions; 3 for the figures we quote) and prints the load
// average.
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/application.h"
#include "desktop/chart_view.h"
#include "desktop/tab_spectrum_analyzer.h"
#include "desktop/tcl_interp.h"
#include "dsp/engine.h"
#include "gui_pump.h"
#include "temp_dir.h"
#include "ui/spectrum_analyzer_view.h"
#include "xvfb_bench_main.h"
#include "xvfb_display.h"

namespace {

using namespace orvane;
using Tab = desktop::SpectrumAnalyzerTab;

constexpr double FRAME_GOAL_MS = 16.0;
constexpr int BIG_FFT = 20000;
constexpr int BIG_AVG = 8;
constexpr double SR_MHZ = 20.0;
constexpr double CENTRE_MHZ = 100.0;

double live_sec = 60.0;

double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double wall_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// A burst as hackrf_transfer writes it: int8 I/Q, a tone 2 MHz above the
// centre over noise, different for each seed.
std::vector<std::int8_t> burst(std::size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<std::int8_t> iq(2 * samples);
    const double w = 2.0 * M_PI * 2.0 / SR_MHZ;
    for (std::size_t n = 0; n < samples; ++n) {
        const double ph = w * static_cast<double>(n);
        const double i = 40.0 * std::cos(ph) + noise(rng);
        const double q = 40.0 * std::sin(ph) + noise(rng);
        iq[2 * n] = static_cast<std::int8_t>(std::clamp(std::lround(i), -127L, 127L));
        iq[2 * n + 1] = static_cast<std::int8_t>(std::clamp(std::lround(q), -127L, 127L));
    }
    return iq;
}

void welch(const std::vector<std::int8_t>& iq, std::vector<float>& psd) {
    dsp::Orvane20MHzEngine::compute_welch_psd_db_from_int8(iq, true, SR_MHZ * 1e6, BIG_FFT,
                                                           "Blackman", BIG_AVG, true, psd);
}

// The window in a working folder of its own (the capture file lands there),
// with the simulated radio first on PATH at the real board's pace.
class Window {
  public:
    explicit Window(const char* name) {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        auto r = desktop::TclInterp::create(name);
        if (!r) {
            error = r.error();
            return;
        }
        tcl = std::move(r).value();
        app = std::make_unique<desktop::VazaDIZovuzudoVez>(
            *tcl, std::vector<desktop::DependencyStatus>{}, "",
            desktop::DesktopSeams{{}, nullptr, (dir_.path() / "logs").string()});
        tab = app->spectrum_analyzer_tab();
        tcl->call({desktop::VazaDIZovuzudoVez::NOTEBOOK, "select", ".nb.tab6"});
        tcl->call({"update"});
    }
    ~Window() {
        tab = nullptr;
        app.reset();
        tcl.reset();
        std::filesystem::current_path(old_cwd_);
    }

    std::string error;
    std::unique_ptr<desktop::TclInterp> tcl;
    std::unique_ptr<desktop::VazaDIZovuzudoVez> app;
    Tab* tab = nullptr;

  private:
    test::TempDir dir_;
    std::filesystem::path old_cwd_;
};

struct Run {
    std::int64_t iterations = 0;
    double value = 0.0;
};
double median_of(const std::vector<Run>& runs) {
    // The library sizes a case with short runs first; the reported ones have
    // the most iterations.
    std::int64_t most = 0;
    for (const Run& r : runs)
        most = std::max(most, r.iterations);
    std::vector<double> v;
    for (const Run& r : runs)
        if (r.iterations == most)
            v.push_back(r.value);
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
std::map<std::string, std::vector<Run>>& figures() {
    static std::map<std::string, std::vector<Run>> all;
    return all;
}
void keep(const std::string& name, std::int64_t iterations, double value) {
    figures()[name].push_back({iterations, value});
}

void BM_AnalyzerLive(benchmark::State& state) {
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "";
    ::setenv("PATH", (std::string(SIM_BIN_DIR) + ":" + old_path).c_str(), 1);
    ::unsetenv("HACKRF_SIM_SPEED");
    Window win("orvane-analyzer-bench-live");
    if (!win.error.empty()) {
        state.SkipWithError(win.error.c_str());
        return;
    }
    desktop::TclInterp& tcl = *win.tcl;
    Tab& tab = *win.tab;
    tcl.set_var(Tab::FFT_VAR, "4096");
    tcl.set_var(Tab::WATERFALL_VAR, "1");

    ui::SaFrameCounts counts;
    std::uint64_t plotted = 0;
    std::uint64_t rendered = 0;
    double gui_cpu_ms = 0.0;
    double run_ms = 0.0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_ms();
        const double t0 = wall_ms();
        tcl.call({tab.start_button(), "invoke"});
        if (!win.app->is_sa_running.load()) {
            state.SkipWithError("the analyzer did not start");
            break;
        }
        // Tcl's own loop, as the program's main loop runs it.
        const auto ms = std::to_string(static_cast<long long>(live_sec * 1000.0));
        tcl.eval("set ::orvane_live_done 0; after " + ms + " {set ::orvane_live_done 1}; "
                 "vwait ::orvane_live_done");
        // The frame in flight is let through, so every capture counted has
        // met its fate (plotted or replaced) when the counts are read.
        // (The worker goes on meanwhile: the counts are those of the moment
        // the condition held, and the idle render that follows runs no drain.)
        test::pump_until(tcl, [&] {
            counts = tab.frame_counts();
            return counts.offered == counts.taken + counts.replaced;
        }, 2.0);
        tcl.call({"update", "idletasks"});
        plotted = tab.frames_drawn();
        rendered = tab.frames_rendered();
        run_ms = wall_ms() - t0;
        gui_cpu_ms = thread_cpu_ms() - cpu0;
        tcl.call({tab.stop_button(), "invoke"});
        test::pump_until(tcl, [&] { return tab.running_workers() == 0; }, 25.0);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    if (counts.offered == 0) {
        state.SkipWithError("no frame was captured");
        return;
    }
    const double captured = static_cast<double>(counts.offered);
    state.counters["captured"] = captured;
    state.counters["replaced"] = static_cast<double>(counts.replaced);
    state.counters["handed"] = static_cast<double>(counts.taken);
    state.counters["plotted"] = static_cast<double>(plotted);
    state.counters["rendered"] = static_cast<double>(rendered);
    state.counters["rendered_per_captured"] = static_cast<double>(rendered) / captured;
    state.counters["captured_per_sec"] = captured / (run_ms / 1e3);
    state.counters["gui_cpu_pct"] = gui_cpu_ms / run_ms * 100.0;
    keep("live_captured", 1, captured);
    keep("live_replaced", 1, static_cast<double>(counts.replaced));
    keep("live_plotted", 1, static_cast<double>(plotted));
    keep("live_rendered", 1, static_cast<double>(rendered));
    keep("live_ratio", 1, static_cast<double>(rendered) / captured);
    keep("live_fps", 1, captured / (run_ms / 1e3));
    keep("live_gui_cpu_pct", 1, gui_cpu_ms / run_ms * 100.0);
}
BENCHMARK(BM_AnalyzerLive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The frames handed to the tab: spectra of different bursts, made before
// timing so the loop sees drawing only.
struct BigFrames {
    BigFrames() {
        freq_mhz = ui::sa_frequency_axis(CENTRE_MHZ, SR_MHZ, BIG_FFT);
        for (unsigned seed = 1; seed <= 8; ++seed) {
            std::vector<float> psd;
            welch(burst(static_cast<std::size_t>(BIG_FFT) * BIG_AVG, seed), psd);
            psd_db.push_back(std::move(psd));
        }
    }
    std::vector<float> freq_mhz;
    std::vector<std::vector<float>> psd_db;
};

void BM_AnalyzerFrame20000(benchmark::State& state) {
    Window win("orvane-analyzer-bench-frame");
    if (!win.error.empty()) {
        state.SkipWithError(win.error.c_str());
        return;
    }
    desktop::TclInterp& tcl = *win.tcl;
    Tab& tab = *win.tab;
    tcl.set_var(Tab::FFT_VAR, std::to_string(BIG_FFT));
    tcl.set_var(Tab::WATERFALL_VAR, "1");
    const BigFrames frames;
    // Plotting needs a run; no worker is started, the frames come from here.
    win.app->is_sa_running = true;
    // The waterfall's history and the holds as a run that has gone a while
    // has them.
    for (int i = 0; i < ui::SA_WATERFALL_ROWS; ++i)
        tab._update_sa_plot(frames.freq_mhz, frames.psd_db[static_cast<std::size_t>(i) % 8]);
    tcl.call({"update", "idletasks"});

    std::size_t k = 0;
    double cpu_ms = 0.0;
    const std::uint64_t rendered0 = tab.frames_rendered();
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        tab._update_sa_plot(frames.freq_mhz, frames.psd_db[k++ % frames.psd_db.size()]);
        // The tab's idle redraw: render and photo.
        tcl.call({"update", "idletasks"});
        cpu_ms += thread_cpu_ms() - t0;
    }
    const auto n = static_cast<std::int64_t>(state.iterations());
    if (tab.frames_rendered() - rendered0 != static_cast<std::uint64_t>(n))
        state.SkipWithError("a frame was not rendered");
    win.app->is_sa_running = false;
    const chart::Figure& fig = tab.chart().figure();
    state.counters["width_px"] = fig.width_px();
    state.counters["height_px"] = fig.height_px();
    state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
    if (n > 0)
        keep("frame_ms", n, cpu_ms / static_cast<double>(n));
    keep("width_px", 1, fig.width_px());
    keep("height_px", 1, fig.height_px());
}
BENCHMARK(BM_AnalyzerFrame20000)->Unit(benchmark::kMillisecond);

void BM_WelchOfBurst(benchmark::State& state) {
    const auto iq = burst(static_cast<std::size_t>(BIG_FFT) * BIG_AVG, 1);
    std::vector<float> psd;
    double cpu_ms = 0.0;
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        welch(iq, psd);
        cpu_ms += thread_cpu_ms() - t0;
        benchmark::DoNotOptimize(psd.data());
    }
    const auto n = static_cast<std::int64_t>(state.iterations());
    if (n > 0)
        keep("welch_ms", n, cpu_ms / static_cast<double>(n));
}
BENCHMARK(BM_WelchOfBurst)->Unit(benchmark::kMillisecond);

// A plain cairo paint of an image the figure's size on screen (as the frame
// case measured it; 1000 x 600, the figure's own size, before that).
void BM_CairoFill(benchmark::State& state) {
    const auto& w = figures()["width_px"];
    const auto& h = figures()["height_px"];
    const int width = w.empty() ? 1000 : static_cast<int>(w.back().value);
    const int height = h.empty() ? 600 : static_cast<int>(h.back().value);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    double cpu_ms = 0.0;
    int shade = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        cairo_set_source_rgb(cr, 0.07, 0.08, static_cast<double>(shade++ % 16) / 100.0);
        cairo_paint(cr);
        cairo_surface_flush(surface);
        cpu_ms += thread_cpu_ms() - t0;
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    const auto n = static_cast<std::int64_t>(state.iterations());
    if (n > 0)
        keep("fill_ms", n, cpu_ms / static_cast<double>(n));
}
BENCHMARK(BM_CairoFill)->Unit(benchmark::kMillisecond);

void print_summary() {
    double load[3] = {-1.0, -1.0, -1.0};
    if (::getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1.0;
    auto m = [](const char* name) { return median_of(figures()[name]); };
    std::printf("\nLive spectrum analyzer, medians of the runs; load average %.2f %.2f %.2f on "
                "%ld CPUs\n",
                load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
    if (m("live_captured") > 0.0) {
        std::printf("live, FFT 4096, %.0f s: captured %.0f (%.1f/s), replaced undrawn %.0f, "
                    "plotted %.0f, rendered %.0f; rendered/captured %.4f (goal 1); GUI thread "
                    "%.1f%% CPU\n",
                    live_sec, m("live_captured"), m("live_fps"), m("live_replaced"),
                    m("live_plotted"), m("live_rendered"), m("live_ratio"),
                    m("live_gui_cpu_pct"));
    }
    const double frame = m("frame_ms");
    const double fill = m("fill_ms");
    const double welch_ms = m("welch_ms");
    if (frame > 0.0) {
        std::printf("frame, FFT %d with waterfall, %.0f x %.0f px: %.2f ms CPU (goal under %.0f "
                    "ms)",
                    BIG_FFT, m("width_px"), m("height_px"), frame, FRAME_GOAL_MS);
        if (fill > 0.0)
            std::printf("; cairo fill %.3f ms, frame/fill %.1fx", fill, frame / fill);
        if (welch_ms > 0.0)
            std::printf("; Welch of the burst %.2f ms, frame/Welch %.2fx", welch_ms,
                        frame / welch_ms);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --live_sec=N is this benchmark's own; the library refuses words it does not know.
    constexpr std::string_view kLiveSec = "--live_sec=";
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0 && arg.starts_with(kLiveSec)) {
            char* end = nullptr;
            const double sec = std::strtod(argv[i] + kLiveSec.size(), &end);
            if (end == argv[i] + kLiveSec.size() || *end != '\0' || !(sec > 0.0)) {
                std::fprintf(stderr, "[!] --live_sec needs a number of seconds above 0: %s\n",
                             argv[i]);
                return 1;
            }
            live_sec = sec;
            continue;
        }
        argv[kept++] = argv[i];
    }
    return orvane::bench::run_benchmarks_on_xvfb(kept, argv, &print_summary);
}
