/*
 * Captures bursts on a worker loop, turns them into spectra and provides the slot that holds the
 * newest one for drawing. Each pass reads a fresh configuration, captures, checks the outcome and
 * passes a frame to hooks.frame; the loop never touches SaFrameSlot itself. A timeout only delays
 * the next pass, whereas other failures report through error_box and then stop.
 */
#include "ui/spectrum_analyzer_loop.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"

namespace orvane::ui {

namespace {

constexpr const char* ERROR_TITLE = "Spectrum Analyzer Error";

std::int64_t rate_hz(double sr_mhz) { return static_cast<std::int64_t>(sr_mhz * 1e6); }

}  // namespace

// The posted mark outlives a replaced frame. Three offers before one take return true, false,
// false and leave offered 3, replaced 2, taken 1.
bool SaFrameSlot::offer(SaFrame frame) {
    std::lock_guard<std::mutex> lock(_sa_frame_lock);
    ++counts_.offered;
    if (pending_)
        ++counts_.replaced;
    pending_ = std::move(frame);
    if (posted_)
        return false;
    posted_ = true;
    return true;
}

std::optional<SaFrame> SaFrameSlot::take() {
    std::lock_guard<std::mutex> lock(_sa_frame_lock);
    std::optional<SaFrame> out = std::move(pending_);
    // A moved-from optional still holds a value, so without this reset the next take would return
    // a hollow frame.
    pending_.reset();
    if (out)
        ++counts_.taken;
    // Cleared even when nothing was pending, since a mark left set would keep later offers from
    // requesting a draw.
    posted_ = false;
    return out;
}

bool SaFrameSlot::draw_posted() const {
    std::lock_guard<std::mutex> lock(_sa_frame_lock);
    return posted_;
}

SaFrameCounts SaFrameSlot::counts() const {
    std::lock_guard<std::mutex> lock(_sa_frame_lock);
    return counts_;
}

void run_spectrum_analyzer_loop(radio::HackrfRunner& runner, const SaLoopHooks& hooks) {
    // Lives outside the try block, so one object covers every burst and also the handlers below.
    radio::TempCaptureFile file(radio::SA_FRAME_FILE);
    try {
        std::optional<SaConfig> previous;
        std::vector<float> psd;  // reused from burst to burst
        while (hooks.current()) {
            const SaConfig cfg = hooks.config();
            // The first pass has no previous configuration and resets too. Later, holds gathered
            // for another frequency, rate or size would not line up with the new bins.
            if (!previous || sa_view_changed(*previous, cfg))
                hooks.reset_holds();
            previous = cfg;

            radio::CaptureRequest req;
            req.inv = radio::sa_frame_cmd(cfg.freq, radio::_sanitize_hackrf_gains(static_cast<double>(cfg.lna), static_cast<double>(cfg.vga)),
                                          cfg.amp == "1", hooks.bias_tee() == "1", rate_hz(cfg.sr),
                                          cfg.fft_size, cfg.avg);
            req.file = radio::SA_FRAME_FILE;
            req.max_read_bytes = radio::MAX_IQ_READ_BYTES;
            req.stop_check = [&hooks] { return !hooks.current(); };
            radio::CaptureOutcome cap = runner.capture(req);

            // Tested before the general start failure so that a missing program gets its own
            // message.
            if (cap.not_found) {
                hooks.error_box("Error", radio::hackrf_not_found_message(
                                             radio::HackrfNotFoundCaller::ReplayOrAnalyzer));
                hooks.stop();
                return;
            }
            if (!cap.started)
                throw std::runtime_error(cap.spawn_error);
            if (cap.timed_out) {
                hooks.sleep(SA_PAUSE_AFTER_TIMEOUT_SEC);
                continue;
            }
            // Leaves quietly, as the run has already ended. Testing this before the exit status
            // keeps a capture that was cut short from being reported as an error.
            if (cap.stopped || !hooks.current())
                return;
            if (!cap.status.ok()) {
                hooks.error_box(ERROR_TITLE,
                                radio::_extract_hackrf_error(cap.output, cap.status.returncode()));
                hooks.stop();
                return;
            }
            if (cap.file_present && cfg.fft_size > 0 &&
                cap.iq.size() / 2 >= static_cast<std::size_t>(cfg.fft_size)) {
                // The user waits for this one frame, and this thread is not
                // one of the pool's: its transforms may spread over the pool.
                compute::DspPoolParallelFor frames_parallel(
                    hooks.dsp_executor ? hooks.dsp_executor() : compute::DspExecutor{});
                dsp::Orvane20MHzEngine::compute_welch_psd_db_from_int8(
                    cap.iq, true, static_cast<double>(rate_hz(cfg.sr)), cfg.fft_size, cfg.window,
                    cfg.avg, cfg.dc_remove, psd, &frames_parallel);
                SaFrame frame;
                frame.freq_mhz = sa_frequency_axis(cfg.freq, cfg.sr, cfg.fft_size);
                // Copied rather than moved, so psd keeps its buffer for the next burst.
                frame.psd_db = psd;
                hooks.frame(std::move(frame));
            }
            hooks.sleep(SA_PAUSE_BETWEEN_BURSTS_SEC);
        }
    } catch (const std::exception& e) {
        hooks.error_box(ERROR_TITLE, e.what());
        hooks.stop();
    } catch (...) {
        hooks.error_box(ERROR_TITLE, "unknown error");
        hooks.stop();
    }
}

}  // namespace orvane::ui
