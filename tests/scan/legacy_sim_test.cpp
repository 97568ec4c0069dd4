// Both legacy engines against the HackRF simulator, run as real processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "legacy_harness.h"
#include "scan/engine_context.h"
#include "scan/legacy_step_engine.h"
#include "scan/legacy_sweep_engine.h"
#include "dsp/engine.h"
#include "dsp/reference_sources.h"
#include "scan/single_freq_verify.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

// These must match the frequencies in kScene. Both lie inside 424 to 436 MHz: the 4 MHz steps
// centre at 426, 430 and 434, so the first step holds one carrier and the third the other.
constexpr double kCarriersMhz[] = {426.4, 433.92};
constexpr const char* kScene = R"({"seed": 3, "noise_dbfs_hz": -113, "carriers": [
    {"name": "a", "freq_mhz": 426.4, "level_db": -38, "kind": "tone"},
    {"name": "b", "freq_mhz": 433.92, "level_db": -40, "kind": "tone"}],
    "spurs": []})";

enum class Engine { Step, Sweep };

// One scan against the simulator processes. Build the SimulatorEnv after this object, since the
// scene file is written into tmp.
struct SimRun {
    test::TempDir tmp;
    ScanSettings sc;
    radio::ProcessHackrfRunner radio;
    TemplateCache templates{std::vector<dsp::ReferenceSource>{}};
    test::LegacyRecordingEvents events;
    test::ManualControl control;
    InlineBlockScheduler blocks;
    LegacyScanInputs in;

    SimRun() {
        sc.scope = "Custom Range (Start-Stop MHz)";
        sc.start_mhz = 424;
        sc.stop_mhz = 436;
        sc.bw_mhz = 4;
        sc.res_mhz = 0.05;
        // The threshold sits 15 dB under the weaker carrier, which leaves room for level lost
        // between bins.
        sc.power_thresh_db = -55;
        sc.lna_db = 16;
        sc.vga_db = 20;
        sc.continuous = false;
        in.step_file = (tmp.path() / "hackrf_unified_step.bin").string();
    }
    void run(Engine e) {
        // The engine is written into the settings as well as chosen by the branch below, so that
        // the two agree.
        sc.engine = e == Engine::Step ? ScanEngine::LegacyStep : ScanEngine::LegacySweep;
        EngineContext ctx{.settings = sc,
                          .radio = radio,
                          .templates = templates,
                          .events = events,
                          .control = control,
                          .blocks = blocks};
        if (e == Engine::Step)
            run_legacy_step_scan(ctx, in);
        else
            run_legacy_sweep_scan(ctx, in);
    }
};

class LegacySimTest : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so a build without the simulator
    // reports skips and not failures.
    void SetUp() override {
        if (!test::SimulatorEnv::available())
            GTEST_SKIP() << "simulator not built";
    }
};

// The checks run both ways: each carrier needs a detection within the tolerance, and each
// detection has to lie within 0.2 MHz of a carrier and reach the threshold. The first check alone
// would pass an engine that reports everything.
TEST_F(LegacySimTest, BothEnginesFindTheSceneCarriersAndNothingElse) {
    struct Case {
        Engine engine;
        double tolerance_mhz;  // a bin of the engine's spectrum, or a key
        const char* done;
    };
    for (const Case c : {Case{Engine::Step, 0.01, "Legacy single-pass scan completed (3 channels)"},
                         Case{Engine::Sweep, 0.05, "Legacy single-pass sweep completed"}}) {
        SCOPED_TRACE(c.done);
        SimRun r;
        test::SimulatorEnv env(r.tmp.path(), kScene);
        r.run(c.engine);
        // front() is evaluated only when the expectation fails, which is when logs has an element.
        EXPECT_TRUE(r.events.logs.empty()) << r.events.logs.front();
        EXPECT_EQ(r.events.single_pass_labels, std::vector<std::string>{c.done});
        const auto items = r.events.items();
        for (const double f : kCarriersMhz) {
            SCOPED_TRACE(f);
            const bool found = std::any_of(items.begin(), items.end(), [&](const auto& it) {
                return std::abs(it.freq_mhz - f) <= c.tolerance_mhz;
            });
            EXPECT_TRUE(found);
        }
        for (const auto& it : items) {
            const bool near = std::abs(it.freq_mhz - kCarriersMhz[0]) < 0.2 ||
                              std::abs(it.freq_mhz - kCarriersMhz[1]) < 0.2;
            EXPECT_TRUE(near) << it.freq_mhz << " MHz at " << it.power_db << " dB";
            EXPECT_GE(it.power_db, r.sc.power_thresh_db);
        }
        EXPECT_FALSE(r.events.peaks.empty());
        EXPECT_FALSE(std::filesystem::exists(r.in.step_file));
    }
}

// continuous is on to show that these errors end the scan by themselves and are not followed by
// another pass. No batch, pass or label may appear, only the one log line.
TEST_F(LegacySimTest, MissingBoardAndMissingToolEndTheScan) {
    struct Case {
        Engine engine;
        bool no_board;
        const char* log;
    };
    const std::vector<Case> cases = {
        {Engine::Step, true, "[!] Halted at 426 MHz: hackrf_open() failed: HackRF not found (-5)"},
        {Engine::Sweep, true,
         "[!] hackrf_sweep failed (code 1): hackrf_open() failed: HackRF not found (-5)"},
        {Engine::Step, false, "[!] 'hackrf_transfer' not found in PATH."},
        {Engine::Sweep, false, "[!] 'hackrf_sweep' not found in PATH."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        SimRun r;
        r.sc.continuous = true;
        std::vector<std::pair<std::string, std::string>> extra;
        // With no board the tool starts and exits with an error. The other rows point PATH at the
        // temporary directory, which holds no tools, so the tool cannot be started at all.
        if (c.no_board)
            extra.emplace_back("HACKRF_SIM_NO_BOARD", "1");
        else
            extra.emplace_back("PATH", r.tmp.path().string());  // no tools there
        test::SimulatorEnv env(r.tmp.path(), kScene, extra);
        r.run(c.engine);
        EXPECT_EQ(r.events.logs, std::vector<std::string>{c.log});
        EXPECT_TRUE(r.events.batches.empty());
        EXPECT_TRUE(r.events.passes_completed.empty());
        EXPECT_TRUE(r.events.single_pass_labels.empty());
    }
}

// Three captures are made: one verified without templates, one raw to build a template from, and
// one verified against that template. The tuned 433.9 MHz is 0.02 MHz off the carrier, well inside
// the 4 MHz width.
TEST_F(LegacySimTest, VerificationCaptureSeesTheCarrier) {
    SimRun r;
    test::SimulatorEnv env(r.tmp.path(), kScene);
    // The template is a first capture at the same frequency; a second one
    // compares with it as PRIMARY.
    VerifyCaptureParams p;
    p.match.freq_mhz = 433.9;
    p.match.bw_mhz = 4.0;
    p.lna_db = 16;
    p.vga_db = 20;
    p.file = r.in.step_file;
    const VerifyOutcome first = _capture_and_match_single_freq(r.radio, p);
    ASSERT_FALSE(first.error) << *first.error;
    // ASSERT rather than EXPECT, because the next check dereferences peak_db.
    ASSERT_TRUE(first.peak_db);
    // The carrier's level, less up to 1.42 dB when it falls between two bins.
    EXPECT_NEAR(*first.peak_db, -40.0, 2.0);
    EXPECT_FALSE(first.match_info);

    radio::CaptureRequest again;
    // The command uses the same frequency, gains and bandwidth as p, so that the two signatures
    // are comparable.
    again.inv = with_capture_file(
        radio::verification_step_cmd(433.9, {16, 20}, false, false, 4.0), r.in.step_file);
    again.file = r.in.step_file;
    const auto cap = r.radio.capture(again);
    ASSERT_TRUE(cap.ok(8192));
    const auto iq = dsp::Orvane20MHzEngine::int8_to_iq(cap.iq, true);
    const std::vector<dsp::LegacyTemplate> templates = {
        {"b", 433.92, dsp::_compute_normalized_signature(iq)}};
    // Only the address is stored, so templates has to outlive the call below.
    p.match.legacy_templates = &templates;
    const VerifyOutcome second = _capture_and_match_single_freq(r.radio, p);
    ASSERT_TRUE(second.match_info);
    EXPECT_EQ(second.match_info->tag, "PRIMARY");
    EXPECT_GT(second.match_info->sim, 80.0);
}

}  // namespace
}  // namespace orvane::scan
