// The scanner tab's engines under the test's virtual X server, against the
// simulated radio: what the two 20 MHz engines' feed says about the board, a
// failing board and a missing tool, where the capture lives and that it goes;
// a single pass of each legacy engine; and the "Logs Folder" box when no file
// browser can be started.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gui_pump.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace {

namespace sui = scanner_ui;
namespace fs = std::filesystem;

class ScannerEngines : public test::ScannerFixture {
  protected:
    ScannerEngines() : ScannerFixture("orvane-scanner-engines-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        if (HasFatalFailure())
            return;
        make_app(dir.path() / "logs");
        set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
        set(sui::START_VAR, "2420");
        set(sui::STOP_VAR, "2460");
    }

    std::size_t count_in_feed(const std::string& part) {
        const std::string feed = feed_text();
        std::size_t n = 0;
        for (auto at = feed.find(part); at != std::string::npos; at = feed.find(part, at + 1))
            ++n;
        return n;
    }
    bool step_file_exists() const { return fs::exists(dir.path() / "hackrf_unified_step.bin"); }
};

TEST_F(ScannerEngines, IqSinglePassShowsTheBoardOnceAndNoServiceLines) {
    set(sui::CONTINUOUS_VAR, "0");
    tcl->call({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(count_in_feed("\n[HW] call hackrf_set_sample_rate(20000000 Hz/20.000 MHz)\n"), 1u)
        << feed_text();
    EXPECT_EQ(count_in_feed("[✓] 20 MHz -> 1 MHz single-pass scan completed (3 20 MHz dumps)"),
              1u);
    EXPECT_EQ(count_in_feed("RF Engine started"), 0u);
    EXPECT_EQ(count_in_feed("[!]"), 0u) << feed_text();
    EXPECT_FALSE(step_file_exists());
}

TEST_F(ScannerEngines, IqCaptureLivesInTheWorkingDirectoryUntilTheScanStops) {
    // Every capture hangs, as with a stuck board: only a stop ends it.
    set_env("HACKRF_SIM_STALL_AFTER_SEC", "0");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return step_file_exists(); }, 20.0)) << feed_text();
    tcl->call({sui::STOP_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(10.0));
    EXPECT_FALSE(step_file_exists());
    EXPECT_EQ(count_in_feed("[!] Scanner stopped."), 1u);
}

// A board that is not there: the single pass ends at the first step, a
// continuous scan goes on step after step, 3 s apart.
TEST_F(ScannerEngines, IqFailingBoardEndsASinglePassAndRetriesAContinuousScan) {
    set_env("HACKRF_SIM_NO_BOARD", "1");
    const std::string failed =
        "[!] 20MHz Capture failed @ 2428 MHz: hackrf_open() failed: HackRF not found (-5)";
    set(sui::CONTINUOUS_VAR, "0");
    tcl->call({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(20.0)) << feed_text();
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(count_in_feed(failed), 1u) << feed_text();
    EXPECT_EQ(count_in_feed("Auto-recovery"), 0u);
    EXPECT_EQ(count_in_feed("single-pass"), 0u);
    EXPECT_FALSE(disabled(sui::START_BUTTON));

    set(sui::CONTINUOUS_VAR, "1");
    tcl->call({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return feed_text().find("@ 2444 MHz: hackrf_open() failed") != std::string::npos;
    }, 20.0)) << feed_text();
    EXPECT_TRUE(app->is_scanning.load());
    EXPECT_EQ(count_in_feed(failed), 2u);
    EXPECT_GE(count_in_feed("[*] Auto-recovery: retrying in 3s..."), 1u);
    tcl->call({sui::STOP_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(10.0));
}

TEST_F(ScannerEngines, SweepWithoutTheToolEndsWithItsMessage) {
    set_env("PATH", dir.path().string());
    set(sui::ENGINE_VAR, "20MHz Sweep -> 1MHz FFT Match (TEST)");
    tcl->call({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(20.0)) << feed_text();
    test::pump_for(*tcl, 0.2);
    EXPECT_EQ(count_in_feed("[!] 'hackrf_sweep' not found in PATH. Switch Engine to '20MHz IQ -> "
                            "1MHz FFT Match (TEST)'."),
              1u)
        << feed_text();
    EXPECT_EQ(count_in_feed("retrying"), 0u);
    EXPECT_FALSE(disabled(sui::START_BUTTON));
    EXPECT_TRUE(disabled(sui::STOP_BUTTON));
}

// The two legacy entries of the "Engine:" box run from the tab: one single
// pass over a scene of one tone puts rows at the tone, and only there, into
// the tree and ends with the engine's own label.
TEST_F(ScannerEngines, LegacyEnginesSinglePassPutTheCarrierIntoTheTree) {
    const fs::path scene = dir.path() / "scene.json";
    std::ofstream(scene) << R"({"seed": 3, "noise_dbfs_hz": -113, "spurs": [], "carriers": [)"
                         << R"({"name": "t", "freq_mhz": 2437.0, "level_db": -40, "kind": "tone"}]})";
    set_env("HACKRF_SIM_SCENE", scene.string());
    // The legacy engines test power alone, without an SNR test: at full LNA
    // gain the simulator's noise floor clears the threshold.
    set(sui::LNA_VAR, "16");
    struct Case {
        const char* engine;
        const char* label;
    };
    for (const Case c :
         {Case{"hackrf_transfer (Legacy Step + Match)", "[✓] Legacy single-pass scan completed"},
          Case{"hackrf_sweep (Legacy Fast + Verify)", "[✓] Legacy single-pass sweep completed"}}) {
        SCOPED_TRACE(c.engine);
        tcl->call({sui::CLEAR_BUTTON, "invoke"});
        set(sui::ENGINE_VAR, c.engine);
        set(sui::CONTINUOUS_VAR, "0");
        tcl->call({sui::START_BUTTON, "invoke"});
        ASSERT_TRUE(app->is_scanning.load()) << feed_text();
        ASSERT_TRUE(wait_idle(120.0)) << feed_text();
        test::pump_for(*tcl, 0.3);  // the last drain's rows and lines
        EXPECT_EQ(count_in_feed(c.label), 1u) << feed_text();
        EXPECT_EQ(count_in_feed("[!]"), 0u) << feed_text();

        std::size_t rows = 0;
        bool at_tone = false;
        for (const auto& tier : list(get({sui::TREE, "children", ""}))) {
            for (const auto& row : list(get({sui::TREE, "children", tier}))) {
                const double f = std::stod(list(get({sui::TREE, "item", row, "-values"}))[0]);
                EXPECT_NEAR(f, 2437.0, 0.1) << row;
                at_tone = at_tone || std::abs(f - 2437.0) <= 0.02;
                ++rows;
            }
        }
        EXPECT_TRUE(at_tone) << feed_text();
        EXPECT_EQ(rows, app->tracker().live_count());
        EXPECT_FALSE(step_file_exists());
        EXPECT_FALSE(disabled(sui::START_BUTTON));
    }
}

TEST_F(ScannerEngines, LogsFolderWithoutAFileBrowserExplainsInABox) {
    set_env("PATH", dir.path().string());
    answer_next_box();
    const std::string before = feed_text();
    tcl->call({sui::LOGS_BUTTON, "invoke"});
    EXPECT_EQ(tcl->get_var("box_title").value(), "Logs Folder");
    const std::string log_dir = (dir.path() / "logs").string();
    EXPECT_EQ(tcl->get_var("box_text").value(),
              "Persistent scan logs are saved in:\n" + log_dir +
                  "\n(xdg-open: not found in PATH)");
    EXPECT_TRUE(fs::is_directory(log_dir));
    // A start that failed leaves no file browser behind to reap.
    EXPECT_EQ(app->opener_child_count(), 0u);
    // The box is the only report: nothing in the feed.
    EXPECT_EQ(feed_text(), before);
}

}  // namespace
}  // namespace orvane::desktop
