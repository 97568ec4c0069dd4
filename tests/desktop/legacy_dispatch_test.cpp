// The scan worker runs the two legacy engines from the "Engine:" box and
// their texts reach the UI event queue. No display needed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/scan_worker.h"
#include "radio/hackrf_runner.h"
#include "temp_dir.h"
#include "ui/ui_event_queue.h"

namespace orvane::desktop {
namespace {

// Puts the simulator's folder in place of the whole PATH, so a lookup through PATH finds no hackrf
// tool from elsewhere, and sets the variables that name the scene. The environment belongs to the
// whole process, so the destructor must undo this before another test runs.
class SimOnPath {
  public:
    explicit SimOnPath(const std::filesystem::path& dir) {
        // Copied into a string because the pointer from getenv may not stay valid after the setenv
        // below.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const auto scene = dir / "scene.json";
        // The temporary stream closes at the end of this statement, so the scene is completely
        // written before its path is published. Its tone at 433.92 MHz lies inside the 424-436 MHz
        // range that the test scans.
        std::ofstream(scene) << R"({"seed": 3, "noise_dbfs_hz": -113, "carriers": [
            {"name": "b", "freq_mhz": 433.92, "level_db": -40, "kind": "tone"}], "spurs": []})";
        ::setenv("PATH", (std::string(ORVANE_BINARY_DIR) + "/sim-bin").c_str(), 1);
        ::setenv("HACKRF_SIM_SPEED", "0", 1);
        ::setenv("HACKRF_SIM_SCENE", scene.c_str(), 1);
    }
    ~SimOnPath() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("HACKRF_SIM_SPEED");
        ::unsetenv("HACKRF_SIM_SCENE");
    }

  private:
    std::string saved_path_;
};

TEST(LegacyDispatch, EachLegacyEngineRunsAndEndsItsSinglePass) {
    if (!std::filesystem::exists(std::string(ORVANE_BINARY_DIR) + "/sim-bin/hackrf_transfer"))
        GTEST_SKIP() << "simulator not built";
    struct Case {
        scan::ScanEngine engine;
        const char* label;
    };
    // The range 424 to 436 MHz is 12 MHz wide, which at a bandwidth of 4 MHz makes the 3 channels
    // named in the first label. The sweep's label carries no count.
    for (const Case c : {Case{scan::ScanEngine::LegacyStep,
                              "Legacy single-pass scan completed (3 channels)"},
                         Case{scan::ScanEngine::LegacySweep, "Legacy single-pass sweep completed"}}) {
        SCOPED_TRACE(c.label);
        test::TempDir tmp;
        // Declared after tmp and so destroyed before it: the environment stops pointing at the
        // scene file while its folder still exists.
        SimOnPath sim(tmp.path());
        ScanRunRequest req;
        req.settings.engine = c.engine;
        req.settings.scope = "Custom Range (Start-Stop MHz)";
        req.settings.start_mhz = 424;
        req.settings.stop_mhz = 436;
        req.settings.bw_mhz = 4;
        req.settings.res_mhz = 0.05;
        req.settings.lna_db = 16;
        req.settings.continuous = false;
        req.run_id = 7;
        req.legacy.step_file = (tmp.path() / "hackrf_unified_step.bin").string();
        radio::ProcessHackrfRunner radio;
        ui::UiEventQueue queue;
        ScanActivity activity;
        std::atomic<bool> scanning{true};
        // Same number as req.run_id, so the run counts as the current session; the reset event is
        // expected to carry it too.
        std::atomic<std::int64_t> session{7};
        // Called directly on the test's thread, so a single drain after it returns is enough and
        // no waiting is needed.
        run_scan_worker(req, radio, queue, activity, nullptr, scanning, session);

        const ui::UiDrainTake take = queue.take_for_drain();
        // front() is evaluated only when the check fails, that is when the list is not empty.
        EXPECT_TRUE(take.feed_lines.empty()) << take.feed_lines.front();
        bool found = false;
        // A hit may lie one res_mhz step from the tone, so 433.87 to 433.97 MHz is accepted.
        for (const auto& b : take.batches)
            for (const auto& it : b.items)
                found = found || std::abs(it.freq_mhz - 433.92) <= 0.05;
        EXPECT_TRUE(found);
        // Fatal on a mismatch, since the checks below index both events. Their order matters as
        // well: the completion text comes before the reset of the scan controls.
        ASSERT_EQ(take.events.size(), 2u);
        EXPECT_EQ(take.events[0].kind, ui::UiEventKind::single_pass_done);
        EXPECT_EQ(take.events[0].label, c.label);
        EXPECT_EQ(take.events[1].kind, ui::UiEventKind::reset_scan_ui);
        EXPECT_EQ(take.events[1].scan_session_id, 7);
    }
}

}  // namespace
}  // namespace orvane::desktop
