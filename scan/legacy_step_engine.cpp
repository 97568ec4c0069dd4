/*
 * Captures one burst per planned centre and reports its peak level and the strongest hot bin of
 * each tracking key. The scan thread does the capturing and hands each burst's bytes to the block
 * scheduler, whose jobs compute the spectrum and post the results. A job's error travels back
 * through a shared JobFailure, which the scan thread reads after each submission and again after
 * draining. A pass is drained before it is reported complete, so its batches come first. All steps
 * share one temporary file, removed when the scan ends.
 */
#include "scan/legacy_step_engine.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/numeric.h"
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "scan/desktop_pass_common.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

namespace {

constexpr double MIN_MHZ = 1.0;
constexpr double MAX_MHZ = 6000.0;

// The first failure of a step job. A failed job ends the scan, so the engine
// looks here between steps; jobs of other threads may write meanwhile.
class JobFailure {
  public:
    void set(std::string what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!what_)
            what_ = std::move(what);
    }
    std::optional<std::string> get() const {
        // The message is copied under the lock, so the caller can use it while other jobs still
        // run.
        std::lock_guard<std::mutex> lock(mu_);
        return what_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<std::string> what_;
};

// Posts progress at most ten times a second, and always at a pass's first
// and last step.
class StepProgress {
  public:
    StepProgress(EngineEvents& events, RunControl& control, std::size_t total)
        : events_(events), control_(control), total_(total) {}
    void step(std::size_t idx, double center_mhz) {
        const double now = control_.monotonic_now_sec();
        // With 50 steps, indices 0 and 49 are posted whatever the time; those between wait for the
        // interval. Step 0 also sets last_post_, so its initial value does not matter.
        if (idx != 0 && idx + 1 != total_ && now - last_post_ < ProgressThrottle::MIN_INTERVAL_SEC)
            return;
        last_post_ = now;
        // The current step counts as done when it begins: of four steps the first shows 25% and
        // the last 100%.
        events_.on_progress(
            100.0 * static_cast<double>(idx + 1) / static_cast<double>(total_),
            fmt::format("Legacy Step {} MHz ({}/{})", format_g(center_mhz), idx + 1, total_));
    }

  private:
    EngineEvents& events_;
    RunControl& control_;
    std::size_t total_;
    double last_post_ = 0.0;
};

void step_job(EngineContext& ctx, const LegacyScanInputs& in, const std::vector<std::int8_t>& raw,
              double center_mhz, std::int64_t pass_num) {
    // Jobs still queued when a stop arrives end here without posting.
    if (ctx.control.stopped())
        return;
    const std::vector<dsp::cfloat> iq = dsp::Orvane20MHzEngine::int8_to_iq(raw, true);
    const auto result = legacy_step_detections(iq, center_mhz, pass_num, ctx.settings, in);
    if (!result)
        return;
    const double half_bw = legacy_step_bandwidth_mhz(ctx.settings.bw_mhz) / 2.0;
    // The reported range is cut to the tunable band: a 20 MHz step centred on 5 MHz is reported as
    // 1 to 15, not -5 to 15.
    ctx.events.on_peak(std::max(MIN_MHZ, center_mhz - half_bw),
                       std::min(MAX_MHZ, center_mhz + half_bw), result->max_db);
    if (!result->batch.items.empty())
        ctx.events.on_batch(result->batch);
}

enum class PassEnd { Completed, Halted };

// A timeout or a missing file costs one step, while a stop, a missing tool or a bad exit code
// halts the scan. A job's error is thrown to run_legacy_step_scan, which logs it.
PassEnd run_pass(EngineContext& ctx, const LegacyScanInputs& in, const std::vector<double>& plan,
                 JobFailure& failure) {
    const ScanSettings& sc = ctx.settings;
    const radio::HackrfGains gains = radio::_sanitize_hackrf_gains(sc.lna_db, sc.vga_db);
    const std::int64_t pass_num = ctx.counters.pass_num;
    StepProgress progress(ctx.events, ctx.control, plan.size());
    for (std::size_t idx = 0; idx < plan.size(); ++idx) {
        if (ctx.control.stopped())
            return PassEnd::Halted;
        const double c = plan[idx];
        progress.step(idx, c);

        radio::CaptureOutcome cap = capture_desktop_step(
            ctx,
            with_capture_file(
                radio::desktop_legacy_step_cmd(c, gains, sc.amp_flag, sc.bias_flag, sc.bw_mhz),
                in.step_file),
            in.step_file);
        if (cap.not_found)
            return PassEnd::Halted;
        if (cap.timed_out) {
            ctx.events.log(fmt::format(
                "[!] Watchdog: hackrf_transfer timed out @ {} MHz \u2014 skipping step...",
                format_g(c)));
            continue;
        }
        // Comes before the exit code, so a capture cut short by a stop is not reported as a device
        // error.
        if (ctx.control.stopped())
            return PassEnd::Halted;
        if (!cap.status.ok()) {
            ctx.events.log(
                fmt::format("[!] Halted at {} MHz: {}", format_g(c),
                            radio::_extract_hackrf_error(cap.output, cap.status.returncode())));
            return PassEnd::Halted;
        }
        if (!cap.file_present)
            continue;
        // The bytes are moved into the job, leaving the next step free to overwrite the file. The
        // centre and pass number are copied because they are locals; ctx, in and failure are held
        // by reference and must outlive the job. Exceptions are caught inside so that they reach
        // the scan thread through failure.
        ctx.blocks.submit([&ctx, &in, &failure, raw = std::move(cap.iq), c, pass_num] {
            try {
                step_job(ctx, in, raw, c, pass_num);
            } catch (const std::exception& e) {
                failure.set(e.what());
            }
        });
        if (auto what = failure.get())
            throw std::runtime_error(*what);
    }
    ctx.blocks.drain();
    // The last jobs may have failed after the check in the loop, so it is repeated once they have
    // all finished.
    if (auto what = failure.get())
        throw std::runtime_error(*what);
    return ctx.control.stopped() ? PassEnd::Halted : PassEnd::Completed;
}

}  // namespace

double legacy_step_bandwidth_mhz(double bw_mhz) {
    // 1 gives 2, 8 stays 8 and 40 gives 20.
    return std::min(20.0, std::max(2.0, bw_mhz));
}

std::vector<double> legacy_step_plan(const ScanSettings& sc, const LegacyScanInputs& in) {
    return _build_scan_frequencies(sc.scope, sc.start_mhz, sc.stop_mhz, sc.bw_mhz, in.targets_mhz);
}

std::optional<LegacyStepResult> legacy_step_detections(std::span<const dsp::cfloat> iq,
                                                       double center_mhz, std::int64_t pass_num,
                                                       const ScanSettings& sc,
                                                       const LegacyScanInputs& in) {
    std::vector<float> spectrum_db;
    dsp::legacy_fft_spectrum_db(iq, dsp::LEGACY_STEP_FFT_SIZE, spectrum_db);
    // max_element below needs at least one value to dereference.
    if (spectrum_db.empty())
        return std::nullopt;
    LegacyStepResult out;
    out.batch.pass_num = pass_num;
    // Taken over the whole spectrum, including bins below the threshold or outside the band.
    out.max_db = static_cast<double>(*std::max_element(spectrum_db.begin(), spectrum_db.end()));

    const double bw = legacy_step_bandwidth_mhz(sc.bw_mhz);
    const bool targets = is_target_scope_text(sc.scope);
    // Bin k lies at c - B/2 + k·B/(N-1): the offsets run from -B/2 to +B/2
    // inclusive of both ends.
    const double spacing = bw / static_cast<double>(spectrum_db.size() - 1);
    std::unordered_map<std::int64_t, std::size_t> slot_of_key;
    for (std::size_t k = 0; k < spectrum_db.size(); ++k) {
        const double p = static_cast<double>(spectrum_db[k]);
        // Written as a negation so that a NaN is dropped too.
        if (!(p >= sc.power_thresh_db))
            continue;
        const double f = center_mhz + (-bw / 2.0 + static_cast<double>(k) * spacing);
        // The band limits do not apply in the target scopes.
        if (!targets && (f < sc.start_mhz || f > sc.stop_mhz))
            continue;
        const std::int64_t key = key_id(q_key(f, sc.res_mhz));
        // The key is offered the index its item would get. If it is already known, emplace changes
        // nothing and returns the existing slot.
        const auto [it, fresh] = slot_of_key.emplace(key, out.batch.items.size());
        if (fresh) {
            out.batch.items.push_back({f, p, 0.0, std::nullopt, std::nullopt});
        } else if (p > out.batch.items[it->second].power_db) {
            out.batch.items[it->second].freq_mhz = f;
            out.batch.items[it->second].power_db = p;
        }
    }

    // Comparing is skipped for a burst without hot bins, except in the target scopes, where a
    // match alone is worth reporting.
    if (sc.do_sig_match && !in.legacy_templates.empty() && (!out.batch.items.empty() || targets)) {
        const auto match = dsp::_evaluate_iq_against_templates(
            iq, center_mhz, bw, in.legacy_templates, sc.match_thresh_pct);
        // The comparison covers the whole burst, so its items all carry the same result.
        for (auto& item : out.batch.items)
            item.match_info = match;
        // Possible only in the target scopes: a match without a hot bin is posted as one item at
        // the centre, with the spectrum's maximum as its power.
        if (out.batch.items.empty() && match && match->matched)
            out.batch.items.push_back({center_mhz, out.max_db, 0.0, match, std::nullopt});
    }
    return out;
}

void run_legacy_step_scan(EngineContext& ctx, const LegacyScanInputs& in) {
    const ScanSettings& sc = ctx.settings;
    JobFailure failure;
    try {
        const std::vector<double> plan = legacy_step_plan(sc, in);
        // An empty plan ends the scan without a pass or a message.
        while (!plan.empty() && !ctx.control.stopped()) {
            if (run_pass(ctx, in, plan, failure) == PassEnd::Halted)
                break;
            if (!sc.continuous) {
                ctx.events.on_single_pass_done(
                    fmt::format("Legacy single-pass scan completed ({} channels)", plan.size()));
                break;
            }
            // Reported before the number advances, so the event names the pass that has just
            // ended.
            ctx.events.on_pass_complete(ctx.counters.pass_num);
            ++ctx.counters.pass_num;
        }
    } catch (const std::exception& e) {
        ctx.events.log(fmt::format("[!] Scanner Error: {}", e.what()));
    } catch (...) {
        ctx.events.log("[!] Scanner Error: unknown error");
    }
    // Jobs hold references into this frame; none may outlive it.
    try {
        ctx.blocks.drain();
    } catch (...) {
    }
    radio::remove_capture_file(in.step_file);
}

}  // namespace orvane::scan
