// The live spectrum analyzer tab under the test's virtual X server, against
// the simulated radio: its controls, a run that finds the simulator's tone,
// the boxes of a missing tool, a failing board and a refused start, a stale
// worker's stop, and a close while a capture hangs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/chart_view.h"
#include "desktop/tab_spectrum_analyzer.h"
#include "gui_pump.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace spectrum_analyzer_test {

namespace fs = std::filesystem;
using Tab = SpectrumAnalyzerTab;

// The radio tools among this process's children, zombies included: one not
// reaped shows here. (The test's own X server is a child too.)
std::vector<std::string> child_processes() {
    // Zombies count because a dead child keeps its /proc entry, with this process as parent, until
    // it is waited for. An empty result therefore means the tool was both ended and reaped.
    std::vector<std::string> out;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are not processes have no readable stat line, and a process can vanish
        // between the listing and the open. Both fail here and are skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        // The command name may itself hold blanks or brackets, so the fields are counted from the
        // last closing bracket and not by splitting the whole line.
        if (close == std::string::npos)
            continue;
        // Skips the bracket and the blank after it. From "812 (hackrf_transfer) Z 790 1" the
        // stream starts at "Z", giving state Z and parent 790, and the entry kept is "812
        // (hackrf_transfer)".
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && line.find("hackrf") != std::string::npos)
            out.push_back(line.substr(0, close + 1));
    }
    return out;
}

// Tests drive the tab through its real widgets and Tcl variables and read the results back from
// the app, the tab, the /proc list and the capture file. Frames are drawn only while Tcl events
// are served, so each wait goes through the pump and not a plain sleep.
class SpectrumAnalyzer : public test::ScannerFixture {
  protected:
    SpectrumAnalyzer() : ScannerFixture("orvane-spectrum-analyzer-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function. Without this check
        // the app would be built on a half-prepared fixture.
        if (HasFatalFailure())
            return;
        make_app();
        tab = app->spectrum_analyzer_tab();
        ASSERT_NE(tab, nullptr);
    }
    void TearDown() override {
        tab = nullptr;
        ScannerFixture::TearDown();
    }

    std::string box_title() { return var("box_title"); }
    std::string box_text() { return var("box_text"); }
    bool frame_file_exists() const { return fs::exists(dir.path() / "hackrf_sa_frame.bin"); }
    // The running flag alone is not enough: the stop button clears it at once, while the worker,
    // its capture file and the tool go away later. All four conditions must hold at the same
    // moment within the given seconds.
    bool wait_stopped(double sec) {
        return test::pump_until(*tcl, [&] {
            return !app->is_sa_running.load() && tab->running_workers() == 0 &&
                   !fs::exists(dir.path() / "hackrf_sa_frame.bin") && child_processes().empty();
        }, sec);
    }
    // The count is the tab's total, not an increase. To wait for new frames, read frames_drawn()
    // first and add to it.
    bool wait_frames(std::uint64_t n, double sec) {
        return test::pump_until(*tcl, [&] { return tab->frames_drawn() >= n; }, sec);
    }

    // Borrowed from the app, so it must not be used once the app has been reset, as the close test
    // does.
    Tab* tab = nullptr;
};

TEST_F(SpectrumAnalyzer, ControlsStartAtTheirDefaultsAndFeedTheConfiguration) {
    const std::vector<std::pair<const char*, const char*>> defaults = {
        {Tab::FREQ_VAR, "100.0"},    {Tab::SR_VAR, "20"},        {Tab::LNA_VAR, "24"},
        {Tab::VGA_VAR, "20"},        {Tab::AMP_VAR, "0"},        {Tab::FFT_VAR, "4096"},
        {Tab::WINDOW_VAR, "Blackman"}, {Tab::AVG_VAR, "4"},      {Tab::MAX_HOLD_VAR, "1"},
        {Tab::MIN_HOLD_VAR, "0"},    {Tab::DC_VAR, "1"},         {Tab::PEAK_VAR, "1"},
        {Tab::CMAP_VAR, "viridis"},  {Tab::FILL_VAR, "1"},       {Tab::WATERFALL_VAR, "1"},
        {Tab::GRID_VAR, "1"},
    };
    for (const auto& [name, value] : defaults)
        EXPECT_EQ(var(name), value) << name;
    // These two are compared as numbers, so "-110" and "-110.0" both pass, while the settings
    // above must match as text.
    EXPECT_DOUBLE_EQ(std::stod(var(Tab::REF_VAR)), 0.0);
    EXPECT_DOUBLE_EQ(std::stod(var(Tab::FLOOR_VAR)), -110.0);
    EXPECT_FALSE(disabled(tab->start_button()));
    EXPECT_TRUE(disabled(tab->stop_button()));
    EXPECT_EQ(get({tab->peak_label(), "cget", "-text"}), "Peak: -- MHz | -- dBFS");
    EXPECT_EQ(get({tab->color_button(), "cget", "-background"}), "#00e5ff");
    EXPECT_EQ(get({tab->color_button(), "cget", "-foreground"}), "black");
    // Ties the controls' starting values to the defaults of SaConfig: changing one side without
    // the other fails here.
    EXPECT_EQ(tab->sa_cfg(), ui::SaConfig{});
    EXPECT_EQ(tab->chart().figure().axes_count(), 2u);

    // Every capture setting reaches the configuration at once.
    set(Tab::FREQ_VAR, "433.92");
    set(Tab::SR_VAR, "10");
    set(Tab::FFT_VAR, "20000");
    set(Tab::WINDOW_VAR, "Kaiser");
    set(Tab::AVG_VAR, "8");
    set(Tab::AMP_VAR, "1");
    set(Tab::DC_VAR, "0");
    const ui::SaConfig cfg = tab->sa_cfg();
    EXPECT_EQ(cfg.freq, 433.92);
    EXPECT_EQ(cfg.sr, 10.0);
    EXPECT_EQ(cfg.fft_size, 20000);
    EXPECT_EQ(cfg.window, "Kaiser");
    EXPECT_EQ(cfg.avg, 8);
    EXPECT_EQ(cfg.amp, "1");
    EXPECT_FALSE(cfg.dc_remove);

    // A moved gain slider comes to rest on the radio's steps.
    tcl->call({".nb", "select", tab->lna_scale().substr(0, tab->lna_scale().find(".settings"))});
    // Selecting the notebook page and serving its events lets Tk lay the sliders out before they
    // are moved. The second update runs whatever the moves left queued before the variables are
    // read.
    tcl->call({"update"});
    tcl->call({tab->lna_scale(), "set", "21"});
    tcl->call({tab->vga_scale(), "set", "33"});
    tcl->call({"update"});
    // The LNA gain moves in steps of 8, so 21 lies between 16 and 24 and goes to the nearer 24.
    // The VGA gain moves in steps of 2, and 33, midway between 32 and 34, goes to 32.
    EXPECT_EQ(var(Tab::LNA_VAR), "24");
    EXPECT_EQ(var(Tab::VGA_VAR), "32");
    EXPECT_EQ(tab->sa_cfg().lna, 24);
    EXPECT_EQ(tab->sa_cfg().vga, 32);
}

TEST_F(SpectrumAnalyzer, FrequencyStepsLayoutAndLevels) {
    struct Step {
        const char* from;
        const char* button;
        const char* want;
    };
    // A press moves by 1 MHz and keeps the fraction, so 99.5 becomes 100.5, while whole results
    // are written without a decimal point. 6000 is the ceiling, and unreadable text counts as 100,
    // which makes 101 after one step up.
    for (const Step& s : {Step{"100.0", "down", "99"}, Step{"6000", "up", "6000"},
                          Step{"99.5", "up", "100.5"}, Step{"junk", "up", "101"}}) {
        set(Tab::FREQ_VAR, s.from);
        const std::string b =
            std::string(s.button) == "up" ? tab->freq_up_button() : tab->freq_down_button();
        tcl->call({b, "invoke"});
        EXPECT_EQ(var(Tab::FREQ_VAR), s.want) << s.from << " " << s.button;
    }

    // Without the waterfall one plot carries the frequency label.
    set(Tab::WATERFALL_VAR, "0");
    ASSERT_EQ(tab->chart().figure().axes_count(), 1u);
    EXPECT_EQ(tab->spectrum_axes()->xlabel, "Frequency (MHz)");
    // The pointer is null while the waterfall is off, so code using it has to check for that and
    // ask again after a switch.
    EXPECT_EQ(tab->waterfall_axes(), nullptr);
    set(Tab::WATERFALL_VAR, "1");
    ASSERT_EQ(tab->chart().figure().axes_count(), 2u);
    EXPECT_EQ(tab->spectrum_axes()->xlabel, "");
    EXPECT_EQ(tab->waterfall_axes()->ylabel, "History (Frames)");

    // The lower limit is the floor, and the upper is the reference level but at least 5 above the
    // floor. With -60 over -62 that gives -62 + 5 = -57, and with -60 over -40 it gives -35, so
    // the axis never turns upside down.
    struct Level {
        const char* ref;
        const char* floor;
        double lo;
        double hi;
    };
    // Within the sliders' ranges (a slider keeps its variable inside them).
    for (const Level& l : {Level{"-50", "-110", -110.0, -50.0},
                           Level{"-60", "-62", -62.0, -57.0},
                           Level{"-60", "-40", -40.0, -35.0}}) {
        set(Tab::REF_VAR, l.ref);
        set(Tab::FLOOR_VAR, l.floor);
        const auto y = tab->spectrum_axes()->fixed_ylim();
        ASSERT_TRUE(y);
        EXPECT_EQ(y->lo, l.lo) << l.ref << " over " << l.floor;
        EXPECT_EQ(y->hi, l.hi) << l.ref << " over " << l.floor;
    }
    set(Tab::GRID_VAR, "0");
    EXPECT_FALSE(tab->spectrum_axes()->grid.visible);
}

TEST_F(SpectrumAnalyzer, TraceColourChooserPaintsTheButtonAndTheTraceAndCancelKeepsThem) {
    // Answers the colour chooser with `color`, or cancels it when empty, and
    // keeps the dialog's title.
    auto answer_chooser = [&](const std::string& color) {
        ASSERT_TRUE(tcl->set_var("chooser_answer", color));
        // The chooser is modal: the button's invoke does not return until the dialog closes. The
        // answer must therefore be scheduled beforehand, and the procedure retries every 20 ms
        // until the dialog window exists.
        ASSERT_TRUE(tcl->eval(R"tcl(
            set ::chooser_title ""
            proc ::answer_chooser {} {
                set w .__tk__color
                if {![winfo exists $w]} { after 20 ::answer_chooser; return }
                set ::chooser_title [wm title $w]
                if {$::chooser_answer eq ""} { $w.bot.cancel invoke; return }
                # The colour the dialog's OK hands back.
                set ::tk::dialog::color::__tk__color(finalColor) $::chooser_answer
                $w.bot.ok invoke
            }
            after 20 ::answer_chooser
        )tcl"));
    };
    answer_chooser("#202020");
    tcl->call({tab->color_button(), "invoke"});
    EXPECT_EQ(var("chooser_title"), "Choose Spectrum Trace Color");
    EXPECT_EQ(tab->sa_trace_color(), "#202020");
    EXPECT_EQ(get({tab->color_button(), "cget", "-background"}), "#202020");
    EXPECT_EQ(get({tab->color_button(), "cget", "-foreground"}), "white");
    // Colour channels run from 0 to 1, so hex 20, which is 32, becomes 32 / 255, about 0.125.
    EXPECT_DOUBLE_EQ(tab->live_line()->style.color.r, 0x20 / 255.0);
    EXPECT_DOUBLE_EQ(tab->live_line()->style.color.b, 0x20 / 255.0);

    answer_chooser("");
    tcl->call({tab->color_button(), "invoke"});
    // The helper empties the title before each dialog, so this shows that a second chooser really
    // opened and was cancelled.
    EXPECT_EQ(var("chooser_title"), "Choose Spectrum Trace Color");
    EXPECT_EQ(tab->sa_trace_color(), "#202020");
    EXPECT_EQ(get({tab->color_button(), "cget", "-background"}), "#202020");
}

TEST_F(SpectrumAnalyzer, RunFindsTheSimulatorsToneAndStopKeepsThePicture) {
    // The scene's 433.92 MHz tone, off centre so the DC removal leaves it alone.
    set(Tab::FREQ_VAR, "430");
    tcl->call({tab->start_button(), "invoke"});
    EXPECT_TRUE(app->is_sa_running.load());
    EXPECT_TRUE(disabled(tab->start_button()));
    EXPECT_FALSE(disabled(tab->stop_button()));
    ASSERT_TRUE(wait_frames(3, 30.0));

    const std::string peak = get({tab->peak_label(), "cget", "-text"});
    // rfind with position 0 tests for a prefix. Bins are about 20 / 4096 = 0.005 MHz apart, so the
    // peak lands near 433.92 and the later digits are left open.
    EXPECT_EQ(peak.rfind("Peak: 433.9", 0), 0u) << peak;
    EXPECT_TRUE(tab->peak_marker()->visible);
    EXPECT_EQ(tab->peak_annotation()->text.rfind("433.9", 0), 0u);
    ASSERT_EQ(tab->live_line()->x().size(), 4096u);
    // The axis spans half the sample rate on each side of the centre: 430 - 10 to 430 + 10 MHz,
    // both ends included.
    EXPECT_FLOAT_EQ(static_cast<float>(tab->live_line()->x().front()), 420.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(tab->live_line()->x().back()), 440.0f);
    EXPECT_EQ(tab->max_hold_line()->y().size(), 4096u);
    EXPECT_TRUE(tab->min_hold_line()->y().empty()) << "not ticked";
    EXPECT_EQ(tab->holds().min_db().size(), 4096u) << "updated all the same";
    ASSERT_NE(tab->fill_area(), nullptr);
    EXPECT_EQ(tab->fill_area()->alpha, 0.18);
    EXPECT_EQ(tab->fill_area()->baseline, -110.0);
    ASSERT_TRUE(tab->waterfall().present());
    ASSERT_NE(tab->waterfall_image(), nullptr);
    EXPECT_EQ(tab->waterfall_image()->rows(), 60);
    EXPECT_EQ(tab->waterfall_image()->cols(), 4096);
    // The newest row is the live trace; the history below it is its own.
    EXPECT_EQ(tab->waterfall_image()->value(0, 100),
              static_cast<float>(tab->live_line()->y()[100]));
    EXPECT_EQ(tab->waterfall_image()->value(59, 100), tab->waterfall().value(59, 100));
    // The hold already includes the frame on show, so it can never lie below the live trace. Every
    // 97th bin is sampled.
    for (std::size_t i = 0; i < tab->max_hold_line()->y().size(); i += 97)
        ASSERT_GE(tab->max_hold_line()->y()[i], tab->live_line()->y()[i]) << i;

    // Display choices take effect with the next frame; the holds go on.
    set(Tab::FILL_VAR, "0");
    set(Tab::PEAK_VAR, "0");
    set(Tab::MIN_HOLD_VAR, "1");
    // Read after the settings are changed, so the next frame counted is one drawn with the new
    // choices.
    const auto seen = tab->frames_drawn();
    ASSERT_TRUE(wait_frames(seen + 1, 10.0));
    EXPECT_EQ(tab->fill_area(), nullptr);
    EXPECT_FALSE(tab->peak_marker()->visible);
    EXPECT_EQ(tab->min_hold_line()->y().size(), 4096u);

    // A new FFT size restarts holds and waterfall at the new width.
    set(Tab::FFT_VAR, "8192");
    // Waits for the widths and not for a frame count, since the count does not tell which FFT size
    // a frame was made with.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return tab->live_line()->x().size() == 8192u && tab->waterfall_image() != nullptr &&
               tab->waterfall_image()->cols() == 8192;
    }, 20.0));
    EXPECT_EQ(tab->holds().max_db().size(), 8192u);

    tcl->call({tab->stop_button(), "invoke"});
    EXPECT_FALSE(app->is_sa_running.load());
    EXPECT_FALSE(disabled(tab->start_button()));
    EXPECT_TRUE(disabled(tab->stop_button()));
    ASSERT_TRUE(wait_stopped(10.0)) << "worker ended, capture file removed, tool reaped";
    const auto last = tab->frames_drawn();
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(tab->frames_drawn(), last) << "drawing stops with the run";
    EXPECT_EQ(tab->live_line()->x().size(), 8192u) << "the last picture stays";

    // Memory relief at its highest level takes the waterfall and the max hold
    // of a stopped analyzer; the min hold stays.
    app->_apply_ram_relief("SOFT");
    EXPECT_TRUE(tab->waterfall().present());
    app->_apply_ram_relief("HIGH");
    EXPECT_FALSE(tab->waterfall().present());
    EXPECT_EQ(tab->waterfall_image(), nullptr);
    EXPECT_TRUE(tab->holds().max_db().empty());
    EXPECT_EQ(tab->holds().min_db().size(), 8192u);
}

TEST_F(SpectrumAnalyzer, ToolFailuresEndTheRunWithTheirBox) {
    struct Case {
        const char* name;
        const char* env;
        const char* value;
        const char* title;
        const char* text;
    };
    // Needs a name of its own because the case table keeps only its c_str() pointer, which must
    // stay valid through the loop.
    const std::string empty_dir = (dir.path() / "nothing").string();
    fs::create_directories(empty_dir);
    for (const Case& c :
         {Case{"no board", "HACKRF_SIM_NO_BOARD", "1", "Spectrum Analyzer Error",
               "hackrf_open() failed: HackRF not found (-5)"},
          Case{"missing tool", "PATH", empty_dir.c_str(), "Error",
               "'hackrf_transfer' not found in PATH."}}) {
        // The loop does not put a setting back before the next case, so the board case comes
        // first: it needs the tool to be found on PATH, while the missing-tool case never gets to
        // run it.
        set_env(c.env, c.value);
        answer_next_box();
        tcl->call({tab->start_button(), "invoke"});
        // The failure may show up only after the button's invoke has returned, so events are
        // served until the box appears. A refused start, by contrast, shows its box within the
        // invoke itself.
        ASSERT_TRUE(test::pump_until(*tcl, [&] { return !box_title().empty(); }, 20.0)) << c.name;
        EXPECT_EQ(box_title(), c.title) << c.name;
        EXPECT_EQ(box_text(), c.text) << c.name;
        ASSERT_TRUE(wait_stopped(10.0)) << c.name;
        EXPECT_FALSE(disabled(tab->start_button())) << c.name;
        EXPECT_TRUE(disabled(tab->stop_button())) << c.name;
        EXPECT_EQ(tab->frames_drawn(), 0u) << c.name;
    }
}

TEST_F(SpectrumAnalyzer, RefusedStartsSayWhyAndStartNothing) {
    struct Case {
        const char* name;
        bool scanning;
        const char* freq;
        const char* title;
        const char* text;
    };
    for (const Case& c :
         {Case{"scan running", true, "100.0", "HackRF Busy",
               "Stop any active recording, replay, or scan before starting."},
          Case{"not a number", false, "abc", "Invalid Frequency",
               "Enter a Center Frequency between 1 MHz and 6000 MHz."},
          Case{"above the range", false, "6000.5", "Invalid Frequency",
               "Enter a Center Frequency between 1 MHz and 6000 MHz."}}) {
        app->is_scanning = c.scanning;
        set(Tab::FREQ_VAR, c.freq);
        // A refused start must not use up a run number, because those numbers tell the current run
        // from earlier ones.
        const auto run_before = app->_sa_session_id.load();
        answer_next_box();
        tcl->call({tab->start_button(), "invoke"});
        EXPECT_EQ(box_title(), c.title) << c.name;
        EXPECT_EQ(box_text(), c.text) << c.name;
        EXPECT_FALSE(app->is_sa_running.load()) << c.name;
        EXPECT_EQ(app->_sa_session_id.load(), run_before) << c.name;
        EXPECT_EQ(tab->running_workers(), 0u) << c.name;
    }
    app->is_scanning = false;
}

TEST_F(SpectrumAnalyzer, AnEarlierRunsLateStopIsIgnored) {
    tcl->call({tab->start_button(), "invoke"});
    const auto first = app->_sa_session_id.load();
    tcl->call({tab->stop_button(), "invoke"});
    tcl->call({tab->start_button(), "invoke"});
    EXPECT_GT(app->_sa_session_id.load(), first);
    // Plays the part of the first run's worker reporting its end late. Its number no longer
    // matches the current run, so neither the flag nor the buttons may change.
    tab->stop_spectrum_analyzer(first);
    EXPECT_TRUE(app->is_sa_running.load());
    EXPECT_FALSE(disabled(tab->stop_button()));
    // The new run keeps drawing.
    const auto seen = tab->frames_drawn();
    EXPECT_TRUE(wait_frames(seen + 2, 30.0));
    tcl->call({tab->stop_button(), "invoke"});
    EXPECT_TRUE(wait_stopped(10.0));
}

TEST_F(SpectrumAnalyzer, CloseWhileACaptureHangsEndsTheToolAndRemovesItsFile) {
    // Set before the start because the tool gets its environment when it is launched.
    set_env("HACKRF_SIM_STALL_AFTER_SEC", "0.05");
    tcl->call({tab->start_button(), "invoke"});
    // Both the file and the process must exist before closing; otherwise the checks at the end
    // could pass with nothing to clean up.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return frame_file_exists() && !child_processes().empty();
    }, 20.0));
    app->on_close();
    app.reset();
    // No events are served after the close, so closing and destroying the app must themselves have
    // ended the tool and removed the file by now.
    EXPECT_FALSE(frame_file_exists());
    EXPECT_TRUE(child_processes().empty()) << child_processes().front();
}

}  // namespace spectrum_analyzer_test
}  // namespace orvane::desktop
