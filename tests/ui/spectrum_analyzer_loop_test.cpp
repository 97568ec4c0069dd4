/*
 * Runs the spectrum analyzer loop against scripted captures and checks what it hands its owner.
 * For each burst the loop takes a config, issues a hackrf_transfer command, turns the captured I/Q
 * into a frame and pauses. The fake runner plays back the outcomes queued in captures and keeps
 * the command lines in calls, while Recorder stands in for the owner's hooks. A run ends when
 * current() turns false, or when a capture fails or was stopped. The SaFrameSlot tests cover the
 * hand-over from a publishing thread to a drawing one, where a newer frame replaces an undrawn
 * one.
 */
#include "ui/spectrum_analyzer_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture_outcomes.h"
#include "compute/dsp_pool.h"
#include "temp_dir.h"

namespace orvane::ui {
namespace spectrum_analyzer_loop_test {

namespace fs = std::filesystem;

// Interleaved int8 I/Q of a tone `offset_hz` from the centre.
std::vector<std::int8_t> tone_burst(std::size_t samples, double offset_hz, double rate_hz) {
    std::vector<std::int8_t> iq(samples * 2);
    for (std::size_t n = 0; n < samples; ++n) {
        const double ph = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(n) / rate_hz;
        iq[2 * n] = static_cast<std::int8_t>(std::lround(90.0 * std::cos(ph)));
        iq[2 * n + 1] = static_cast<std::int8_t>(std::lround(90.0 * std::sin(ph)));
    }
    return iq;
}

// Records what the loop hands its owner. The run stays current until the
// test's limit of bursts (each ends in a pause), after which the loop must
// leave on its own.
struct Recorder {
    std::vector<SaConfig> configs;  // served one per burst, the last repeated
    std::size_t served = 0;
    std::size_t max_bursts = 100;
    int resets = 0;
    std::vector<SaFrame> frames;
    std::vector<std::pair<std::string, std::string>> boxes;
    int stops = 0;
    std::vector<double> sleeps;

    // The lambdas hold this, so the Recorder must outlive the run. dsp_executor is left unset,
    // which keeps the transforms on the loop's own thread unless a test fills it in.
    SaLoopHooks hooks() {
        SaLoopHooks h;
        h.config = [this] {
            // served counts on past the end and the min holds the index at the last config. The
            // empty list is handled first, because size() - 1 would wrap around.
            const SaConfig c =
                configs.empty() ? SaConfig{} : configs[std::min(served, configs.size() - 1)];
            ++served;
            return c;
        };
        // Pauses are what is counted, so a skipped or timed-out capture uses up the limit too. A
        // call to stop also ends the run.
        h.current = [this] { return stops == 0 && sleeps.size() < max_bursts; };
        h.bias_tee = [] { return std::string("1"); };
        h.reset_holds = [this] { ++resets; };
        h.frame = [this](SaFrame f) { frames.push_back(std::move(f)); };
        h.error_box = [this](const std::string& t, const std::string& m) {
            boxes.emplace_back(t, m);
        };
        h.stop = [this] { ++stops; };
        h.sleep = [this](double s) { sleeps.push_back(s); };
        return h;
    }
};

class SaLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        // The frame file has a relative name, so each test works inside its own temporary
        // directory.
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        // A file the previous run left: the loop's end removes it.
        std::ofstream(radio::SA_FRAME_FILE) << "stale";
    }
    // Leaves the directory before dir is destroyed, since members are destroyed after TearDown.
    void TearDown() override { fs::current_path(old_cwd); }
    bool frame_file_exists() const { return fs::exists(dir.path() / radio::SA_FRAME_FILE); }

    test::TempDir dir;
    fs::path old_cwd;
    radio::FakeHackrfRunner runner;
    Recorder rec;
};

TEST_F(SaLoop, ToneBurstGivesASpectrumPeakingAtTheTone) {
    SaConfig cfg;
    cfg.freq = 433.92;
    cfg.lna = 20;
    cfg.vga = 21;
    cfg.amp = "1";
    rec.configs = {cfg};
    rec.max_bursts = 1;
    runner.captures.push_back(test::capture_ok(tone_burst(65536, 2.5e6, 20e6)));

    run_spectrum_analyzer_loop(runner, rec.hooks());

    ASSERT_EQ(runner.calls.size(), 1u);
    // The gains are aligned on the way: 20 / 8 = 2.5 rounds to the even 2 and gives 16, 21 / 2 =
    // 10.5 rounds to 10 and gives 20. The value after -p comes from the bias_tee hook, and the
    // frequency goes out in whole Hz.
    EXPECT_EQ(runner.calls[0],
              (std::vector<std::string>{"hackrf_transfer", "-r", "hackrf_sa_frame.bin", "-a", "1",
                                        "-p", "1", "-f", "433920000", "-l", "16", "-g", "20", "-s",
                                        "20000000", "-n", "65536"}));
    ASSERT_EQ(rec.frames.size(), 1u);
    const SaFrame& f = rec.frames[0];
    ASSERT_EQ(f.psd_db.size(), 4096u);
    ASSERT_EQ(f.freq_mhz.size(), 4096u);
    EXPECT_FLOAT_EQ(f.freq_mhz.front(), static_cast<float>(433.92 - 10.0));
    EXPECT_FLOAT_EQ(f.freq_mhz.back(), static_cast<float>(433.92 + 10.0));
    const auto peak = sa_find_peak(f.freq_mhz, f.psd_db);
    ASSERT_TRUE(peak);
    // 433.92 + 2.5 MHz, to within one step of a 4096-point axis that includes both edges.
    EXPECT_NEAR(peak->freq_mhz, 436.42, 20.0 / 4095.0);
    EXPECT_GT(peak->value_db, -10.0);
    EXPECT_EQ(rec.resets, 1);
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_EQ(rec.stops, 0);
    EXPECT_FALSE(frame_file_exists());
}

// The live frame's transforms spread over the DSP pool when the owner hands
// one in, asked for anew at every frame; the spectra are those of the loop's
// own thread to the bit.
TEST_F(SaLoop, FramesSpreadOverTheDspPoolEqualThoseOfOneThread) {
    SaConfig cfg;
    cfg.avg = 8;
    rec.configs = {cfg};
    rec.max_bursts = 2;
    const auto burst = tone_burst(65536, -3.1e6, 20e6);
    for (int i = 0; i < 2; ++i)
        runner.captures.push_back(test::capture_ok(burst));
    auto pool = std::make_shared<compute::DspPool>(2, "sa_test");
    int asked = 0;
    SaLoopHooks hooks = rec.hooks();
    hooks.dsp_executor = [&] {
        ++asked;
        return compute::DspExecutor{pool, 2};
    };
    run_spectrum_analyzer_loop(runner, hooks);

    // The reference run gets a fresh runner with the same two bursts, and a Recorder whose pause
    // count starts at zero.
    radio::FakeHackrfRunner alone_runner;
    for (int i = 0; i < 2; ++i)
        alone_runner.captures.push_back(test::capture_ok(burst));
    Recorder alone;
    alone.configs = {cfg};
    alone.max_bursts = 2;
    run_spectrum_analyzer_loop(alone_runner, alone.hooks());

    // One request per frame. The thread count shows that the pool took part; without it the
    // comparison below could be the loop's own thread against itself.
    EXPECT_EQ(asked, 2);
    EXPECT_GE(pool->started_threads(), 1) << "the pool was never asked to help";
    ASSERT_EQ(rec.frames.size(), 2u);
    ASSERT_EQ(alone.frames.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(rec.frames[i].psd_db.size(), 4096u);
        EXPECT_TRUE(rec.frames[i].psd_db == alone.frames[i].psd_db) << "frame " << i;
    }
}

TEST_F(SaLoop, BurstLengthFollowsFftSizeTimesAveraging) {
    struct Case {
        int fft_size;
        int avg;
        const char* samples;
    };
    // The burst is fft_size * avg but at least 65536: 4096 * 4 = 16384 and 512 * 1 are raised to
    // it, while 20000 * 8 = 160000 and 16384 * 32 = 524288 stand.
    for (const Case& c : {Case{4096, 4, "65536"}, Case{20000, 8, "160000"}, Case{512, 1, "65536"},
                          Case{16384, 32, "524288"}}) {
        radio::FakeHackrfRunner r;
        Recorder one;
        SaConfig cfg;
        cfg.fft_size = c.fft_size;
        cfg.avg = c.avg;
        one.configs = {cfg};
        one.max_bursts = 1;
        // An empty capture will do, as the test looks at the command line alone; its last word is
        // the -n value.
        r.captures.push_back(test::capture_ok({}));
        run_spectrum_analyzer_loop(r, one.hooks());
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].back(), c.samples) << c.fft_size << " x " << c.avg;
    }
}

TEST_F(SaLoop, HoldsRestartOnlyWhenCentreRateOrFftSizeChange) {
    SaConfig a;
    SaConfig window_and_gains = a;
    window_and_gains.window = "Hamming";
    window_and_gains.lna = 40;
    SaConfig moved = window_and_gains;
    moved.freq = 101.0;
    SaConfig wider = moved;
    wider.fft_size = 8192;
    // Seen from the config before it, the second changes window and gain, the third the frequency,
    // the fourth nothing and the fifth the FFT size.
    rec.configs = {a, window_and_gains, moved, moved, wider};
    rec.max_bursts = 5;
    for (int i = 0; i < 5; ++i)
        runner.captures.push_back(test::capture_ok(tone_burst(65536, 1e6, 20e6)));

    run_spectrum_analyzer_loop(runner, rec.hooks());

    // The first burst, the move and the new FFT size.
    EXPECT_EQ(rec.resets, 3);
    ASSERT_EQ(rec.frames.size(), 5u);
    EXPECT_EQ(rec.frames[3].psd_db.size(), 4096u);
    EXPECT_EQ(rec.frames[4].psd_db.size(), 8192u);
    EXPECT_EQ(runner.calls[1][10], "40");  // the new LNA gain reached the command line
}

TEST_F(SaLoop, ShortOrMissingBurstsAreSkippedSilently) {
    // A frame needs one whole transform, 4096 samples of two bytes, and not the full 65536 samples
    // asked for. The last capture therefore gives a frame and the first does not.
    rec.max_bursts = 3;
    runner.captures.push_back(test::capture_ok(std::vector<std::int8_t>(2 * 4095)));  // one short
    radio::CaptureOutcome missing = test::capture_ok({});
    missing.file_present = false;
    runner.captures.push_back(missing);
    runner.captures.push_back(
        test::capture_ok(std::vector<std::int8_t>(2 * 4096)));  // exactly one frame

    run_spectrum_analyzer_loop(runner, rec.hooks());

    EXPECT_EQ(runner.calls.size(), 3u);
    EXPECT_EQ(rec.frames.size(), 1u);
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_EQ(rec.stops, 0);
    // Skipped bursts pause as long as good ones, so a row of bad captures does not spin.
    EXPECT_EQ(rec.sleeps, (std::vector<double>{0.02, 0.02, 0.02}));
}

TEST_F(SaLoop, TimeoutPausesAndCapturesAgainWithoutAMessage) {
    rec.max_bursts = 2;
    radio::CaptureOutcome slow = test::capture_ok({});
    // The outcome also carries a failing status, signal 9, so the timeout has to be recognised
    // before the exit status is judged, or the run would end with an error box.
    slow.timed_out = true;
    slow.status.exit_code = -1;
    slow.status.term_signal = 9;
    runner.captures.push_back(slow);
    runner.captures.push_back(test::capture_ok(tone_burst(65536, 1e6, 20e6)));

    run_spectrum_analyzer_loop(runner, rec.hooks());

    EXPECT_EQ(runner.calls.size(), 2u);
    ASSERT_GE(rec.sleeps.size(), 1u);
    EXPECT_EQ(rec.sleeps[0], 0.5);
    EXPECT_EQ(rec.frames.size(), 1u);
    EXPECT_TRUE(rec.boxes.empty());
}

TEST_F(SaLoop, FailuresEndTheRunWithTheirBox) {
    struct Case {
        const char* name;
        radio::CaptureOutcome outcome;
        const char* title;
        const char* text;
    };
    radio::CaptureOutcome failed = test::capture_ok({});
    failed.status.exit_code = 1;
    // The box quotes the hackrf_open line and leaves out the usage text in front of it.
    failed.output =
        "Usage:\n\t-r <filename> # Receive data into file\n"
        "hackrf_open() failed: HackRF not found (-5)\n";
    radio::CaptureOutcome silent = test::capture_ok({});
    silent.status.exit_code = 3;
    radio::CaptureOutcome unstartable;
    unstartable.spawn_error = "fork: Resource temporarily unavailable";
    radio::CaptureOutcome missing;
    missing.not_found = true;
    const std::vector<Case> cases = {
        {"non-zero exit", failed, "Spectrum Analyzer Error",
         "hackrf_open() failed: HackRF not found (-5)"},
        {"silent exit", silent, "Spectrum Analyzer Error", "Exit code 3"},
        {"cannot start", unstartable, "Spectrum Analyzer Error",
         "fork: Resource temporarily unavailable"},
        {"missing tool", missing, "Error", "'hackrf_transfer' not found in PATH."},
    };
    for (const Case& c : cases) {
        // Written anew for each case, because the run before removed it.
        std::ofstream(radio::SA_FRAME_FILE) << "stale";
        radio::FakeHackrfRunner r;
        Recorder one;
        r.captures.push_back(c.outcome);
        // A good capture waits behind the failure: a loop that carried on would take it and show a
        // second call and a frame.
        r.captures.push_back(test::capture_ok(tone_burst(65536, 1e6, 20e6)));
        run_spectrum_analyzer_loop(r, one.hooks());
        EXPECT_EQ(r.calls.size(), 1u) << c.name << ": no burst after the failure";
        ASSERT_EQ(one.boxes.size(), 1u) << c.name;
        EXPECT_EQ(one.boxes[0].first, c.title) << c.name;
        EXPECT_EQ(one.boxes[0].second, c.text) << c.name;
        EXPECT_EQ(one.stops, 1) << c.name;
        EXPECT_TRUE(one.frames.empty()) << c.name;
        EXPECT_FALSE(frame_file_exists()) << c.name;
    }
}

TEST_F(SaLoop, StoppedCaptureEndsQuietly) {
    radio::CaptureOutcome stopped = test::capture_ok(tone_burst(65536, 1e6, 20e6));
    // The data is complete and the exit code is 0, so it is this flag that must discard the burst.
    // Unlike a failure, it leads to neither a box nor a call to stop.
    stopped.stopped = true;
    stopped.status.exit_code = 0;
    runner.captures.push_back(stopped);
    runner.captures.push_back(test::capture_ok(tone_burst(65536, 1e6, 20e6)));

    run_spectrum_analyzer_loop(runner, rec.hooks());

    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_TRUE(rec.frames.empty());
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_EQ(rec.stops, 0);
    EXPECT_FALSE(frame_file_exists());
}

TEST(SaFrameSlot, KeepsTheNewestFrameAndAsksForOneDrawAtATime) {
    SaFrameSlot slot;
    EXPECT_FALSE(slot.take());
    // True from offer means the caller must post a draw. The second offer finds one already
    // posted, returns false and replaces the frame, so take yields 2.0.
    EXPECT_TRUE(slot.offer(SaFrame{{1.0f}, {-1.0f}}));
    EXPECT_FALSE(slot.offer(SaFrame{{2.0f}, {-2.0f}}));
    EXPECT_TRUE(slot.draw_posted());
    auto f = slot.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->freq_mhz, std::vector<float>{2.0f});
    EXPECT_FALSE(slot.draw_posted());
    // A drain with nothing pending (its frame taken by an earlier one) draws
    // nothing and the next offer posts again.
    EXPECT_FALSE(slot.take());
    EXPECT_TRUE(slot.offer(SaFrame{{3.0f}, {-3.0f}}));
    // The frame replaced before the drain is the one dropped undrawn.
    const SaFrameCounts c = slot.counts();
    // 3 offered = 1 replaced + 1 taken + the one still in the slot.
    EXPECT_EQ(c.offered, 3u);
    EXPECT_EQ(c.replaced, 1u);
    EXPECT_EQ(c.taken, 1u);
}

TEST(SaFrameSlot, APublisherNeverHasMoreThanOneDrawOutstanding) {
    SaFrameSlot slot;
    std::atomic<int> outstanding{0};
    std::atomic<int> worst{0};
    std::atomic<bool> done{false};
    constexpr int FRAMES = 20000;
    std::thread worker([&] {
        for (int i = 0; i < FRAMES; ++i) {
            if (slot.offer(SaFrame{{static_cast<float>(i)}, {0.0f}})) {
                const int now = ++outstanding;
                int w = worst.load();
                // Raises worst to now. A failed exchange reloads w, so the loop ends once worst is
                // at least now.
                while (now > w && !worst.compare_exchange_weak(w, now)) {
                }
            }
        }
        done = true;
    });
    float last = -1.0f;
    bool ordered = true;
    // Runs on after the worker is done until no draw is posted; otherwise the last frame could
    // stay in the slot and taken + replaced would fall short of offered.
    while (!done.load() || slot.draw_posted()) {
        if (outstanding.load() > 0) {
            // Counted down before take, because take allows the next offer to return true. In the
            // other order the worker could count up first and record two draws where there was
            // one.
            --outstanding;
            if (auto f = slot.take()) {
                ordered = ordered && f->freq_mhz[0] > last;
                last = f->freq_mhz[0];
            }
        }
    }
    worker.join();
    // Every frame is either taken or replaced by a newer one, none lost between.
    const SaFrameCounts c = slot.counts();
    EXPECT_EQ(c.offered, static_cast<std::uint64_t>(FRAMES));
    EXPECT_EQ(c.taken + c.replaced, c.offered);
    EXPECT_EQ(worst.load(), 1);
    EXPECT_TRUE(ordered);
    // Whole numbers of this size are exact in float, so 19999 can be compared for equality.
    EXPECT_EQ(last, static_cast<float>(FRAMES - 1));
}

}  // namespace spectrum_analyzer_loop_test
}  // namespace orvane::ui
