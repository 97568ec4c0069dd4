/*
 * Builds the whole main window in a real Tcl interpreter and checks it from the outside, with the
 * process CPU set and the hardware resources handed in through DesktopSeams. The tests act mainly
 * through widgets and Tcl variables, then read back widget text, the app's getters or the fake's
 * CPU list, so they cover the way from a click to its effect. The app works on the interpreter and
 * the resources without owning them, so it has to be destroyed before either. The working
 * directory is a temporary one, since closing the app deletes capture files there.
 */
#include "desktop/application.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compute/fake_host_env.h"
#include "desktop/run_desktop.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"
#include "dsp/engine.h"
#include "gui_pump.h"
#include "temp_dir.h"

namespace orvane::desktop {
namespace {

using App = VazaDIZovuzudoVez;

// The process CPU set as a test wants it, recording every change.
class FakeAffinity : public compute::CpuAffinity {
  public:
    explicit FakeAffinity(bool can) : can_(can) {}
    // Hands out a copy made under the lock, so the caller's list does not change with a later
    // set_process_cpus.
    std::optional<std::vector<int>> get_process_cpus() override {
        std::lock_guard<std::mutex> lock(mu_);
        return cpus_;
    }
    bool set_process_cpus(const std::vector<int>& cpus) override {
        std::lock_guard<std::mutex> lock(mu_);
        cpus_ = cpus;
        return true;
    }
    bool supported() override { return can_; }

  private:
    // Guards cpus_ only. can_ is set in the constructor and not written again, so supported()
    // reads it without the lock.
    std::mutex mu_;
    bool can_;
    // Six CPUs with gaps in their numbering, so that a test can tell pinning that picks from this
    // set (0, 2, 4, 6 for four cores) from pinning that just counts up from 0.
    std::vector<int> cpus_{0, 2, 4, 6, 8, 10};
};

class DesktopApp : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd = std::filesystem::current_path();
        // The temporary captures live in the working directory.
        std::filesystem::current_path(dir.path());
        open(true);
    }
    // The app goes first because it holds a reference to the interpreter. The old directory is
    // restored before the fixture's members are destroyed, so the temporary one is no longer in
    // use when dir goes.
    void TearDown() override {
        app.reset();
        tcl.reset();
        std::filesystem::current_path(old_cwd);
    }

    // Can be called again within a test to start over with a new window. The old app is dropped
    // before anything it refers to is replaced: it was given the interpreter by reference and hw
    // as a plain pointer.
    void open(bool affinity_supported) {
        app.reset();
        tcl.reset();
        auto created = TclInterp::create("orvane-test");
        ASSERT_TRUE(created) << created.error();
        tcl = std::move(created).value();
        auto env = std::make_shared<compute::testing::FakeHostEnv>();
        // The count behind each "/8" in the resource bar and the upper end of the spin box.
        env->cpus = 8;
        hw = std::make_unique<compute::AutoHardwareResources>(env, "cpu", 0);
        affinity = std::make_shared<FakeAffinity>(affinity_supported);
        app = std::make_unique<App>(*tcl, std::vector<DependencyStatus>{}, "  secret ",
                                    DesktopSeams{affinity, hw.get()});
        // Lets pending layout work finish without running timers, so a test begins before the
        // app's periodic work has gone on.
        tcl->call({"update", "idletasks"});
    }

    // Runs one Tcl command and returns its result. A failing command marks the test as failed and
    // yields an empty string, so the test goes on to its remaining checks.
    std::string get(std::initializer_list<std::string_view> words) {
        auto r = tcl->call(words);
        EXPECT_TRUE(r) << r.error();
        return r ? r.value() : std::string();
    }

    // Members are destroyed from the last to the first, so app, declared last, goes before hw and
    // tcl even without TearDown.
    test::TempDir dir;
    std::filesystem::path old_cwd;
    std::unique_ptr<TclInterp> tcl;
    std::unique_ptr<compute::AutoHardwareResources> hw;
    std::shared_ptr<FakeAffinity> affinity;
    std::unique_ptr<App> app;
};

TEST_F(DesktopApp, WindowTitleSizeAndTheEightTabsInOrder) {
    EXPECT_EQ(get({"wm", "title", "."}), "Orvane-Client V3");
    // The idle tasks run in open() settle the layout only. A full update also handles window
    // events, after which the real size can be read.
    tcl->call({"update"});
    EXPECT_EQ(get({"winfo", "width", "."}), "1280");
    EXPECT_EQ(get({"winfo", "height", "."}), "960");
    const std::vector<std::string> labels = {
        " 1. Record Sequence ",      " 2. Replay Sequence ",
        " 3. FFT & 1MHz Templates ", " 4. 20MHz->1MHz Scanner (0) ",
        " 5. Signal & FFT Graphs ",  " 6. Live Spectrum Analyzer ",
        " 7. GPS Settings ",         " 8. Server Upstream (OFF) "};
    auto tabs = get({"llength", get({App::NOTEBOOK, "tabs"})});
    ASSERT_EQ(tabs, "8");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string frame = get({"lindex", get({App::NOTEBOOK, "tabs"}), std::to_string(i)});
        EXPECT_EQ(get({App::NOTEBOOK, "tab", frame, "-text"}), labels[i]) << i;
        // Every tab is built: no frame is left empty.
        EXPECT_NE(get({"winfo", "children", frame}), "") << frame;
    }
    // Every label is shown whole: the tabs are not squeezed into the width.
    EXPECT_LE(std::stoi(get({"winfo", "reqwidth", App::NOTEBOOK})),
              std::stoi(get({"winfo", "width", App::NOTEBOOK})));
    // The notebook keeps 5 px from the window's edges.
    EXPECT_EQ(get({"dict", "get", get({"pack", "info", App::NOTEBOOK}), "-padx"}), "5");
    EXPECT_EQ(get({"dict", "get", get({"pack", "info", App::NOTEBOOK}), "-pady"}), "5");
}

TEST_F(DesktopApp, ResourceBarWidgetsLeftToRight) {
    EXPECT_EQ(get({"pack", "slaves", App::BAR}),
              std::string(App::BAR_CORES_LABEL) + " " + App::BAR_CORES_SPIN + " " +
                  App::BAR_AFFINITY + " " + App::BAR_FREE_RAM + " " + App::BAR_RESOURCES);
    EXPECT_EQ(get({App::BAR_CORES_LABEL, "cget", "-text"}), "DSP CPU Cores:");
    EXPECT_EQ(get({App::BAR_CORES_LABEL, "cget", "-font"}), "Helvetica 9 bold");
    // Compared as numbers inside Tcl, because the spin box may report its limit as 1.0 and not as
    // 1.
    EXPECT_EQ(get({"expr", get({App::BAR_CORES_SPIN, "cget", "-from"}) + " == 1"}), "1");
    EXPECT_EQ(get({"expr", get({App::BAR_CORES_SPIN, "cget", "-to"}) + " == 8"}), "1");
    EXPECT_EQ(get({App::BAR_CORES_SPIN, "cget", "-width"}), "4");
    // Eight cores: the desktop keeps one for the GUI.
    EXPECT_EQ(get({App::BAR_CORES_SPIN, "get"}), "7");
    EXPECT_EQ(app->_get_dsp_worker_count(), 7);
    EXPECT_EQ(get({App::BAR_AFFINITY, "cget", "-text"}), "Pin CPU Affinity");
    EXPECT_EQ(tcl->get_var(App::AFFINITY_VAR).value(), "0");
    EXPECT_EQ(get({App::BAR_FREE_RAM, "cget", "-text"}), "Free RAM (GC)");
    EXPECT_EQ(get({App::BAR_RESOURCES, "cget", "-font"}), "Helvetica 9");
    EXPECT_EQ(get({"dict", "get", get({"pack", "info", App::BAR_RESOURCES}), "-side"}), "right");
    // The first resource tick has refreshed the label already.
    const std::string text = get({App::BAR_RESOURCES, "cget", "-text"});
    EXPECT_EQ(text.rfind("RAM: ", 0), 0u) << text;
    EXPECT_NE(text.find("% (7/8) | Compute: CPU Only (--cpu)"), std::string::npos) << text;
    EXPECT_EQ(get({App::BAR_RESOURCES, "cget", "-foreground"}), "#005a9e");
    // Just the tick made during construction: open() ran idle tasks only, so no timer has fired
    // since.
    EXPECT_EQ(app->resource_tick_count(), 1u);
}

TEST_F(DesktopApp, AffinityBoxOnlyWhereAffinityCanBeSet) {
    EXPECT_TRUE(tcl->widget_exists(App::BAR_AFFINITY));
    open(false);
    EXPECT_FALSE(app->cpu_affinity_supported());
    EXPECT_FALSE(tcl->widget_exists(App::BAR_AFFINITY));
    EXPECT_EQ(get({"pack", "slaves", App::BAR}), std::string(App::BAR_CORES_LABEL) + " " +
                                                     App::BAR_CORES_SPIN + " " + App::BAR_FREE_RAM +
                                                     " " + App::BAR_RESOURCES);
}

TEST_F(DesktopApp, CoresSpinBoxClampsAndWritesBackOnEveryTrigger) {
    // Each way the user can leave a value: arrows (-command), Return, focus-out.
    const auto run_trigger = [&](const std::string& trigger) {
        // The script is fetched and evaluated directly, which runs what the widget would run
        // without needing keyboard focus or made-up events. Arrows keep theirs in the -command
        // option, the other two in the widget's bindings.
        std::string script = trigger == "arrows" ? get({App::BAR_CORES_SPIN, "cget", "-command"})
                                                 : get({"bind", App::BAR_CORES_SPIN, trigger});
        ASSERT_FALSE(script.empty()) << trigger;
        ASSERT_TRUE(tcl->eval(script)) << trigger;
    };
    struct Case {
        std::string typed;
        std::string trigger;
        std::string shown;
    };
    // Text that is not a whole number counts as 1, and that includes "2.5", which is not cut to 2.
    // Numbers outside 1 to 8 go to the nearer end, so -3 gives 1 and 99 gives 8. Spaces around a
    // number are ignored.
    const std::vector<Case> cases = {
        {"abc", "<Return>", "1"}, {"0", "<FocusOut>", "1"}, {"99", "arrows", "8"},
        {"-3", "<Return>", "1"},  {" 5 ", "<Return>", "5"}, {"2.5", "<FocusOut>", "1"},
        {"3", "arrows", "3"},     {"", "<FocusOut>", "1"},
    };
    for (const auto& c : cases) {
        // Writing the variable puts the text into the box as typing would, and nothing is
        // corrected until the trigger runs.
        ASSERT_TRUE(tcl->set_var(App::CORES_VAR, c.typed));
        run_trigger(c.trigger);
        EXPECT_EQ(get({App::BAR_CORES_SPIN, "get"}), c.shown) << "'" << c.typed << "'";
        const int n = std::stoi(c.shown);
        EXPECT_EQ(app->_get_dsp_worker_count(), n) << "'" << c.typed << "'";
        // The pool is resized at once, not at the next block.
        EXPECT_EQ(app->dsp_pool()->current_size(), n) << "'" << c.typed << "'";
        const std::string bar = get({App::BAR_RESOURCES, "cget", "-text"});
        EXPECT_NE(bar.find("(" + c.shown + "/8)"), std::string::npos) << bar;
    }
}

TEST_F(DesktopApp, PinningFollowsTheBoxAndTheCount) {
    tcl->set_var(App::CORES_VAR, "4");
    get({App::BAR_AFFINITY, "invoke"});  // ticks the box and applies
    EXPECT_EQ(tcl->get_var(App::AFFINITY_VAR).value(), "1");
    // Four cores take the first four entries of the initial set, not CPUs 0 to 3.
    EXPECT_EQ(affinity->get_process_cpus(), (std::vector<int>{0, 2, 4, 6}));
    EXPECT_NE(get({App::BAR_RESOURCES, "cget", "-text"}).find("(4/8 [Pinned])"), std::string::npos);
    get({App::BAR_AFFINITY, "invoke"});  // off: the initial set comes back
    // All six CPUs return, so the initial set must have been remembered from before pinning
    // narrowed it to four.
    EXPECT_EQ(affinity->get_process_cpus(), (std::vector<int>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(get({App::BAR_RESOURCES, "cget", "-text"}).find("[Pinned]"), std::string::npos);
}

TEST_F(DesktopApp, CheckBoxVariablesAreMirroredForWorkers) {
    EXPECT_EQ(app->_bias_tee_flag(), "0");
    EXPECT_TRUE(app->_peak_center_cached());
    // A check box bound to the variable, as the scanner tab will have.
    tcl->call({"ttk::checkbutton", ".bias", "-variable", App::BIAS_TEE_VAR});
    // Invoking the box flips the variable from 0 to 1, and the mirror has to follow that write by
    // itself, since nothing else tells the app.
    tcl->call({".bias", "invoke"});
    EXPECT_EQ(app->_bias_tee_flag(), "1");
    tcl->set_var(App::PEAK_CENTER_VAR, "0");
    EXPECT_FALSE(app->_peak_center_cached());
    // A worker thread reads the mirrors, never the variables.
    std::string seen;
    // The join ends the thread before seen is read, so the plain string needs no lock.
    std::thread([&] { seen = app->_bias_tee_flag(); }).join();
    EXPECT_EQ(seen, "1");
}

TEST_F(DesktopApp, DrainTimerRunsEventsFromWorkersOnTheGuiThread) {
    const auto first = app->drain_count();
    // Later counts are taken relative to this one, because drains have already happened by the
    // time the test starts.
    EXPECT_GE(first, 1u);  // the first drain runs during construction
    const auto gui = std::this_thread::get_id();
    std::vector<int> ran;
    bool off_gui = false;
    std::thread worker([&] {
        for (int i = 0; i < 40; ++i)
            app->ui_queue()._enqueue_ui_event(ui::UiEvent::call([&, i] {
                // Both variables are used on the GUI thread alone as long as the queue does its
                // job, which is why they have no lock.
                off_gui = off_gui || std::this_thread::get_id() != gui;
                ran.push_back(i);
            }));
    });
    // The GUI thread waits here and cannot drain meanwhile, so all 40 events are queued before the
    // first one runs. They then take 16, 16 and 8, which makes the three drains expected below.
    worker.join();
    // 16 events per drain: three drains at least, 50 ms apart.
    ASSERT_TRUE(test::pump_until(
        *tcl, [&] { return ran.size() == 40; }, 5.0));
    EXPECT_FALSE(off_gui);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_GE(app->drain_count() - first, 3u);
    test::pump_for(*tcl, 0.3);
    // The queue is empty by now, so the further drains show that the timer goes on without work.
    // 0.3 s has room for about six at 50 ms, and three more are enough.
    EXPECT_GE(app->drain_count() - first, 6u);
}

TEST_F(DesktopApp, StartsWithTheAnalyzerDefaultsAndTakesTheCommandLinePrefill) {
    auto& diag = app->rf_diagnostics();
    EXPECT_TRUE(diag.enabled());
    EXPECT_EQ(diag.spur_mask_mode(), "tag");
    EXPECT_DOUBLE_EQ(diag.spur_tol_mhz(), 0.5);
    EXPECT_TRUE(app->has_default_upstream_password());

    const auto mask = dir.path() / "spurs.json";
    diag::RFDiagnosticAnalyzer writer;
    // Writes a mask of two spurs with a saved tolerance of 0.75, the value the second case below
    // has to end up with.
    ASSERT_TRUE(writer.save_spur_mask(mask.string(), {{433.92, -40.0}, {1250.0, -35.0}}, 400.0,
                                      1300.0, 16, 20, false, 0.75));
    struct Case {
        DesktopPrefill prefill;
        std::string mode;
        double tol_mhz;
        std::size_t spurs;
    };
    // The cases run in order on one app and what they load stays. The first finds 0 spurs because
    // nothing was loaded yet, the second loads 2, and the third names no file and so still has
    // those 2, while its own tolerance of 0.5 replaces the 0.75.
    const std::vector<Case> cases = {
        // A file that is not there leaves the mask as it is; the rest applies.
        {{.spur_mask_mode = "filter",
          .spur_mask_tol_mhz = 0.25,
          .spur_mask = (dir.path() / "missing.json").string()},
         "filter",
         0.25,
         0},
        // The mask is loaded last, so the tolerance saved with it wins.
        {{.spur_mask_mode = "filter", .spur_mask_tol_mhz = 0.3, .spur_mask = mask.string()},
         "filter",
         0.75,
         2},
        // An unknown mode is taken as "tag", as on the command line.
        {{.spur_mask_mode = "bogus", .spur_mask_tol_mhz = 0.5, .spur_mask = ""}, "tag", 0.5, 2},
    };
    for (const auto& c : cases) {
        prefill_desktop(*app, c.prefill);
        EXPECT_EQ(diag.spur_mask_mode(), c.mode);
        EXPECT_DOUBLE_EQ(diag.spur_tol_mhz(), c.tol_mhz);
        EXPECT_EQ(diag.spur_freqs().size(), c.spurs);
    }
    // The loaded frequencies are still matched after the last case, although it changed the mode
    // and the tolerance.
    EXPECT_TRUE(diag.is_masked_spur(433.92));
}

TEST_F(DesktopApp, APrefillStepThatFailsEndsThePrefillQuietly) {
    // A variable whose write is refused stands for any step that fails: the
    // steps before it hold, none after it runs, and nothing is thrown.
    ASSERT_TRUE(tcl->call({"trace", "add", "variable", RecordTab::FREQ2_VAR, "write",
                           "apply {{args} {error refused}}"}));
    // The fields are filled on both sides of the refused write: the first file and frequency and
    // the second file are applied before it, the bandwidth, the diagnostics switch and the mask
    // mode after it. Moving a step in the prefill across that point changes what is expected
    // below.
    DesktopPrefill prefill;
    prefill.bin1 = "/data/a.bin";
    prefill.bin1_freq_mhz = 433.92;
    prefill.bin2 = "/data/b.bin";
    prefill.bin2_freq_mhz = 868.3;
    prefill.input_bw_mhz = 10.0;
    prefill.rf_diag = false;
    prefill.spur_mask_mode = "filter";
    prefill_desktop(*app, prefill);
    EXPECT_EQ(get({"set", RecordTab::CUSTOM1_VAR}), "/data/a.bin");
    EXPECT_EQ(get({"set", RecordTab::FREQ1_VAR}), "433.92");
    EXPECT_EQ(get({"set", RecordTab::CUSTOM2_VAR}), "/data/b.bin");
    // The steps after the refused one never ran.
    EXPECT_EQ(get({"set", scanner_ui::INPUT_BW_VAR}), "4");
    // Still on, though the prefill asked for off: that step comes after the refused one.
    EXPECT_TRUE(app->rf_diagnostics().enabled());
    EXPECT_EQ(app->rf_diagnostics().spur_mask_mode(), "tag");
    EXPECT_EQ(get({"winfo", "exists", "."}), "1");
}

TEST_F(DesktopApp, FreeRamButtonReleasesTheWindowCacheAtOnce) {
    dsp::Orvane20MHzEngine::get_window("Hann", 256);
    dsp::Orvane20MHzEngine::get_window("Blackman", 512);
    // The window cache is static and shared by the whole process, so earlier tests may have left
    // entries in it and the count is a lower bound.
    ASSERT_GE(dsp::Orvane20MHzEngine::window_cache_size(), 2u);
    // No 10 s throttle: a click right after start-up still relieves.
    get({App::BAR_FREE_RAM, "invoke"});
    EXPECT_EQ(dsp::Orvane20MHzEngine::window_cache_size(), 0u);
    const std::string bar = get({App::BAR_RESOURCES, "cget", "-text"});
    EXPECT_EQ(bar.rfind("RAM: ", 0), 0u) << bar;
}

TEST_F(DesktopApp, NothingCallsBackIntoTheObjectOnceItIsGone) {
    app.reset();
    // The widgets are still there, their commands and traces are not.
    EXPECT_FALSE(tcl->call({App::BAR_FREE_RAM, "invoke"}));
    EXPECT_FALSE(tcl->eval(get({"wm", "protocol", ".", "WM_DELETE_WINDOW"})));
    // Here success is the proof: a write trace left on the variable would run on this write and
    // reach the destroyed app or fail, while a plain variable just takes the value.
    EXPECT_TRUE(tcl->set_var(App::CORES_VAR, "3"));
    EXPECT_TRUE(tcl->set_var(App::BIAS_TEE_VAR, "1"));
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(tcl->pending_timers(), 0u);
}

bool process_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
    // because a refusal for lack of rights would mean that it does exist. A child that has ended
    // but was not waited for still counts as existing, so true means it was reaped as well.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(DesktopApp, CloseStopsToolsRemovesCapturesAndEndsTimers) {
    // Relative names, so the files land in the temporary directory. The third is not one of the
    // app's captures and shows that closing removes those by name and does not empty the
    // directory.
    for (const char* f : {App::UNIFIED_STEP_FILE, App::SA_FRAME_FILE, "keep_me.bin"})
        std::ofstream(f) << "iq";
    platform::ProcessOptions opts;
    opts.capture_stdout = false;
    platform::SpawnFault fault{};
    std::string error;
    // Sleeps far longer than the test takes, so finding it gone means that closing ended it.
    auto sleeper = platform::ChildProcess::start({"sleep", "60"}, opts, fault, error);
    ASSERT_TRUE(sleeper) << error;
    // Taken now, because the process object is moved into the app on the next line.
    const int pid = sleeper->pid();
    app->radio_processes().adopt(RadioActivity::Scan, std::move(*sleeper));
    app->is_scanning = true;
    app->dsp_pool()->executor();  // a pool exists before close

    // The window manager's close request runs the registered protocol.
    ASSERT_TRUE(tcl->eval(get({"wm", "protocol", ".", "WM_DELETE_WINDOW"})));

    EXPECT_TRUE(app->closed());
    EXPECT_FALSE(app->is_scanning);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(App::UNIFIED_STEP_FILE));
    EXPECT_FALSE(std::filesystem::exists(App::SA_FRAME_FILE));
    EXPECT_TRUE(std::filesystem::exists("keep_me.bin"));
    // Zero also tells that the pool created above was shut down, not merely left idle.
    EXPECT_EQ(app->dsp_pool()->current_size(), 0);
    EXPECT_EQ(tcl->pending_timers(), 0u);
    EXPECT_FALSE(tcl->widget_exists("."));
    // The app object outlives its window, so its counter can still be read. An unchanged count
    // after 0.2 s, time for about four drains, shows that the timer did not start itself again.
    const auto drains = app->drain_count();
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(app->drain_count(), drains);
    // A second request finds nothing left to do.
    app->on_close();
}

}  // namespace
}  // namespace orvane::desktop
