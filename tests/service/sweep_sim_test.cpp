// The three sweep-based engines against the HackRF simulator, run as real
// processes through ProcessHackrfRunner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_harness.h"
#include "npz_probe.h"
#include "sim_env.h"
#include "temp_dir.h"

namespace orvane::service {
namespace {

using scan::run_sweep_run;
using scan::run_hybrid_pass;

using test::kSimDir;
// These must match the frequencies in the scene written below, since the checks compare the
// entries with them.
constexpr double kCarriersMhz[] = {426.4, 433.92};

// The simulator alone on PATH with a two-tone scene, no pacing; restored after.
class SimEnv {
  public:
    // The environment belongs to the whole process and is inherited by the tools it starts, so
    // this object must exist before an engine runs.
    explicit SimEnv(const std::filesystem::path& dir) {
        const auto scene = dir / "scene.json";
        // The unnamed stream is closed at the end of the statement, so the scene is complete
        // before a simulator process can open it.
        std::ofstream(scene) << R"({"seed": 3, "noise_dbfs_hz": -113, "carriers": [
            {"name": "a", "freq_mhz": 426.4, "level_db": -38, "kind": "tone"},
            {"name": "b", "freq_mhz": 433.92, "level_db": -40, "kind": "tone"}],
            "spurs": []})";
        set("PATH", kSimDir);
        set("HACKRF_SIM_SPEED", "0");
        set("HACKRF_SIM_SCENE", scene.string());
        // Values left in the caller's shell could alter the output or end a run early, so they are
        // removed for the test and put back later.
        for (const char* v :
             {"HACKRF_SIM_50OHM", "HACKRF_SIM_CAPTURE", "HACKRF_SIM_EXIT_CODE",
              "HACKRF_SIM_NO_BOARD", "HACKRF_SIM_SEED", "HACKRF_SIM_STALL_AFTER_LINES",
              "HACKRF_SIM_STALL_AFTER_SEC", "HACKRF_SIM_EXIT_AFTER_LINES"})
            set(v, std::nullopt);
    }
    ~SimEnv() {
        // Going backwards means that a name changed twice would end with its oldest value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv. An unset variable is kept as nullopt, apart from an empty one, so that it can be
    // unset again.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SweepSimTest : public ::testing::Test {
  protected:
    // A skip here returns before the environment is touched and keeps the test body from running;
    // env_ is optional for that reason.
    void SetUp() override {
        if (::access((kSimDir + "/hackrf_sweep").c_str(), X_OK) != 0)
            GTEST_SKIP() << "simulator not built";
        env_.emplace(tmp.path());
        auto& sc = h.settings.scan;
        // The range is one 20 MHz frame with both carriers well inside it.
        sc.start_mhz = 420;
        sc.stop_mhz = 440;
        sc.continuous = false;
        sc.fft20_size = 20000;
        sc.stall_timeout = 20;
    }
    // Every carrier found, and nothing else.
    void expect_carriers_only(const std::vector<scan::ServiceDiscoveryEntry>& entries,
                              double tol_mhz) {
        // An empty list fails here, while the second loop alone would accept it.
        for (double f : kCarriersMhz) {
            const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
                return std::fabs(e.freq_mhz - f) <= tol_mhz;
            });
            EXPECT_TRUE(found) << f;
        }
        // Several entries may belong to one carrier; what fails is an entry with no carrier within
        // the tolerance.
        for (const auto& e : entries) {
            const bool near =
                std::any_of(std::begin(kCarriersMhz), std::end(kCarriersMhz),
                            [&](double f) { return std::fabs(e.freq_mhz - f) <= tol_mhz; });
            EXPECT_TRUE(near) << e.freq_mhz;
        }
    }
    // Declared before env_ and so destroyed after it: the variables are restored before the folder
    // with the scene goes away.
    test::TempDir tmp;
    std::optional<SimEnv> env_;
    test::EngineHarness h;
    radio::ProcessHackrfRunner runner;
};

TEST_F(SweepSimTest, TwentyMhzSweepSinglePassFindsTheCarriersAndDumpsTheFrame) {
    h.settings.scan.engine = scan::ScanEngine::Sweep20MHz;
    // 20 MHz in 5 kHz steps gives the roughly 4000 values expected in the dump.
    h.settings.scan.bin_width_hz = 5000;
    h.dump_dir = tmp.path().string();
    auto& rt = h.make(runner);

    EXPECT_FALSE(run_sweep_run(rt));

    expect_carriers_only(h.entries(), 0.05);
    EXPECT_EQ(rt.counters.total_blocks, 1);
    EXPECT_TRUE(rt.first_rf_seen);
    EXPECT_TRUE(h.console.matching("hackrf_sweep exited").empty());
    const auto dump = tmp.path() / "swp20_p1_420MHz.npz";
    ASSERT_TRUE(std::filesystem::exists(dump));
    const std::string probe = test::numpy_probe(dump.string());
    // 420e6 and 440e6 as little-endian doubles.
    EXPECT_NE(probe.find("f_start_hz <f8 () 00000000b108b941"), std::string::npos)
        << probe.substr(0, 200);
    EXPECT_NE(probe.find("f_stop_hz <f8 () 00000000de39ba41"), std::string::npos)
        << probe.substr(0, 200);
    // The tool adjusts its FFT size: about 4000 values of 5 kHz.
    const auto at = probe.find("psd_db <f4 (");
    ASSERT_NE(at, std::string::npos) << probe.substr(0, 200);
    // The searched text is 12 characters long, so parsing starts at the first digit of the array
    // size and stops after the last.
    const long n = std::stol(probe.substr(at + 12));
    EXPECT_GE(n, 4000);
    EXPECT_LE(n, 4100);
}

TEST_F(SweepSimTest, LegacySweepSinglePassFindsTheCarriers) {
    h.settings.scan.engine = scan::ScanEngine::LegacySweep;
    h.settings.scan.bin_width_hz = 50000;
    auto& rt = h.make(runner);
    EXPECT_FALSE(run_sweep_run(rt));
    const auto e = h.entries();
    // Every hot bin is its own entry: the carriers' neighbouring bins too.
    expect_carriers_only(e, 0.1);
    for (const auto& x : e)
        EXPECT_GT(x.snr_db, 10.0) << x.freq_mhz;
}

TEST_F(SweepSimTest, HybridSinglePassZoomsOnTheCarriers) {
    h.settings.scan.engine = scan::ScanEngine::HybridTrigger;
    h.settings.scan.bin_width_hz = 50000;
    // This limit on zooms is also the upper bound for the block count below.
    h.settings.scan.hybrid_max_zooms = 4;
    auto& rt = h.make(runner);
    // The runtime holds the folder for the I/Q capture, so it is set after make and before the
    // pass.
    rt.temp_dir = tmp.path().string();
    EXPECT_FALSE(run_hybrid_pass(rt));
    expect_carriers_only(h.entries(), 0.1);
    // Each carrier gives at least one candidate key (its neighbouring bins may
    // give more); every zoom succeeded and started its key's cool-down.
    EXPECT_GE(rt.counters.total_blocks, 2);
    EXPECT_LE(rt.counters.total_blocks, 4);
    // Times are stored by key, so equal numbers mean that no key was zoomed on twice in this pass.
    EXPECT_EQ(rt.hybrid.last_zoom_mono_sec.size(), static_cast<std::size_t>(rt.counters.total_blocks));
    EXPECT_TRUE(h.console.matching("zoom warning").empty());
    // The capture file name contains the process id; the file must be gone once the pass is over.
    EXPECT_FALSE(std::filesystem::exists(radio::hybrid_iq_file(rt.temp_dir, ::getpid())));
}

}  // namespace
}  // namespace orvane::service
