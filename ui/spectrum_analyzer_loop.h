#pragma once
// The live spectrum analyzer's capture worker and its hand-off of spectra to
// the GUI thread. The worker captures one burst after another with
// hackrf_transfer, turns each into a Welch spectrum and offers it to the
// frame slot; the slot keeps only the newest frame and asks for at most one
// draw at a time, so a slow GUI skips frames instead of queueing them.
//
// Thread-safety: SaFrameSlot may be used from any thread (its own lock is
// `_sa_frame_lock`). run_spectrum_analyzer_loop runs on the worker thread and
// reaches its owner only through the hooks, which must return promptly.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compute/dsp_pool.h"
#include "radio/hackrf_runner.h"
#include "ui/spectrum_analyzer_view.h"

namespace orvane::ui {

struct SaFrame {
    std::vector<float> freq_mhz;
    std::vector<float> psd_db;
};

// How many frames went through a slot: offered by the worker, replaced
// before the GUI took them (dropped undrawn) and taken by the GUI. Whether
// the display keeps up with the captures is read from these.
struct SaFrameCounts {
    std::uint64_t offered = 0;
    std::uint64_t replaced = 0;
    std::uint64_t taken = 0;
};

class SaFrameSlot {
  public:
    // Replaces the pending frame (one not drawn yet is dropped). True when
    // the caller must post a draw: none was outstanding.
    bool offer(SaFrame frame);
    // The drain: takes the pending frame and clears the posted mark.
    std::optional<SaFrame> take();
    bool draw_posted() const;
    SaFrameCounts counts() const;

  private:
    mutable std::mutex _sa_frame_lock;
    std::optional<SaFrame> pending_;
    bool posted_ = false;
    SaFrameCounts counts_;
};

inline constexpr double SA_PAUSE_AFTER_TIMEOUT_SEC = 0.5;
inline constexpr double SA_PAUSE_BETWEEN_BURSTS_SEC = 0.020;

struct SaLoopHooks {
    // The current configuration, copied under its lock.
    std::function<SaConfig()> config;
    // False once the run was stopped or replaced by a newer one.
    std::function<bool()> current;
    // `_bias_tee_flag`: "1" or "0".
    std::function<std::string()> bias_tee;
    // Posted to the GUI thread by the owner.
    std::function<void()> reset_holds;
    std::function<void(SaFrame)> frame;
    std::function<void(const std::string& title, const std::string& text)> error_box;
    std::function<void()> stop;  // a stop with this run's number
    // Waits up to `sec`; returns early when the run is no longer current.
    std::function<void(double sec)> sleep;
    // The DSP pool a frame's transforms may spread over, taken anew for every
    // frame (its size follows the worker setting); empty or without a pool,
    // each frame is computed on the loop's own thread.
    std::function<compute::DspExecutor()> dsp_executor;
};

// Returns when the run is no longer current, or after a failure it reported
// through error_box and stop. The capture file is removed when it returns.
void run_spectrum_analyzer_loop(radio::HackrfRunner& runner, const SaLoopHooks& hooks);

}  // namespace orvane::ui
