// The service's wideband I/Q engine: hackrf_transfer bursts of 1,000,000
// samples at 20 MS/s stepped across the plan, each turned into a Welch
// spectrum and sliced into 1 MHz sub-bands.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utc_time.h"
#include "compute/fft_cpu.h"
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "scan/engine_context.h"
#include "scan/spectrum_analysis.h"
#include "scan/sweep_common.h"

namespace orvane::scan {

namespace {

constexpr std::size_t SERVICE_IQ_READ_BYTES = 2000000;
constexpr std::size_t MIN_CAPTURE_BYTES = 2048;
constexpr int MAX_CONSECUTIVE_FAILURES = 3;

// The last three non-empty lines of standard error (of standard output when
// standard error said nothing) joined with " | ", or "exit code {rc}".
std::string failure_tail(const radio::CaptureOutcome& c) {
    std::string tail =
        radio::service_transfer_tail_text(trim_view(c.err).empty() ? c.output : c.err);
    if (tail.empty())
        tail = fmt::format("exit code {}", c.status.returncode());
    return tail;
}

// Transforms and analyses one burst straight from its bytes; the detections
// go out as one batch. False when the burst gave no spectrum.
bool analyse_burst(EngineContext& ctx, std::vector<std::int8_t>&& raw, double cf,
                   std::vector<float>& psd) {
    const ScanSettings& sc = ctx.settings;
    dsp::Orvane20MHzEngine::compute_welch_psd_db_from_int8(
        raw, true, static_cast<double>(radio::IQ_RATE_HZ), sc.fft20_size, "Blackman", 8, true, psd);
    raw = {};  // the raw burst is not needed past the spectrum
    if (psd.empty())
        return false;
    ++ctx.counters.total_blocks;
    if (ctx.dump_spectra)
        ctx.events.on_spectrum(ctx.counters.pass_num, (cf - 10.0) * 1e6, (cf + 10.0) * 1e6, psd);
    if (!ctx.first_rf_seen) {
        ctx.first_rf_seen = true;
        ctx.events.log(
            fmt::format("[+] HackRF IQ active: first 20 MHz block captured @ {:g} MHz", cf));
    }
    const auto detections =
        analyse_spectrum(psd, {(cf - 10.0) * 1e6, (cf + 10.0) * 1e6, sc.trim_edge_mhz}, sc,
                         ctx.templates, ctx.control.wall_now_epoch());
    if (!detections.empty())
        ctx.events.on_batch(batch_of(detections, ctx.counters.pass_num));
    return true;
}

}  // namespace

bool run_iq_pass(EngineContext& ctx) {
    const ScanSettings& sc = ctx.settings;
    const std::vector<double> plan = service_iq_plan(sc.start_mhz, sc.stop_mhz, sc.trim_edge_mhz);
    if (!ctx.first_rf_seen) {
        ctx.events.log(
            fmt::format("[+] RF Engine started: hackrf_transfer (20mhz-iq) | Band: {:g}-{:g} MHz "
                        "({} steps, LNA={} "
                        "VGA={})",
                        sc.start_mhz, sc.stop_mhz, plan.size(), sc.lna_db, sc.vga_db));
    }

    if (plan.empty()) {
        // A band without a single centre (start above stop) would make every
        // pass end at once and the loop spin, flooding the journal. Say so
        // once; a continuous run then idles until it is stopped.
        ctx.events.log(fmt::format(
            "[!] Band {:g}-{:g} MHz has no capture steps (--start-mhz is above --stop-mhz); "
            "nothing to scan",
            sc.start_mhz, sc.stop_mhz));
        while (sc.continuous && !ctx.control.sleep_for(3600.0)) {
        }
        ctx.events.on_pass_complete(ctx.counters.pass_num);
        return false;
    }

    const std::string file = radio::service_iq_file(ctx.temp_dir, static_cast<long>(::getpid()));
    const radio::HackrfGains gains{sc.lna_db, sc.vga_db};
    int failures = 0;
    RestartBackoff backoff;
    std::vector<float> psd;
    // Planned now, so the first burst's spectrum does not wait for planning.
    const std::size_t fft_lengths[] = {static_cast<std::size_t>(std::max(0, sc.fft20_size))};
    compute::prepare_fft_plans(fft_lengths);

    for (const double cf : plan) {
        if (ctx.control.stopped())
            break;
        radio::remove_capture_file(file);
        radio::CaptureRequest req;
        req.inv = radio::service_iq_step_cmd(file, cf, gains, sc.amp_flag, sc.bias_flag,
                                             sc.hackrf_serial, sc.stall_timeout);
        req.file = file;
        req.max_read_bytes = SERVICE_IQ_READ_BYTES;
        // A hung board would otherwise hold a stop for the whole time limit.
        req.stop_check = [&ctx] { return ctx.control.stopped(); };
        radio::CaptureOutcome cap = ctx.radio.capture(req);
        // A capture the stop cut short holds nothing worth reporting; one
        // that completed is still analysed.
        if (cap.stopped)
            break;

        if (cap.not_found) {
            ctx.events.log_stamped(radio::hackrf_not_found_message(
                radio::HackrfNotFoundCaller::ServiceIqStep,
                utc_iso_from_epoch(ctx.control.wall_now_epoch()), path_env(), backoff.delay_sec()));
            backoff.wait(ctx.control);
            break;
        }
        try {
            if (!cap.started)
                throw std::runtime_error(cap.spawn_error);
            if (cap.timed_out) {
                throw std::runtime_error(
                    fmt::format("hackrf_transfer timed out after {:g}s", sc.stall_timeout));
            }
            if (!cap.status.ok() || !cap.file_present || cap.iq.size() < MIN_CAPTURE_BYTES) {
                ++failures;
                ctx.events.log(fmt::format(
                    "[!] hackrf_transfer failed @ {:g} MHz (rc={}): {} (retry in {:.0f}s)", cf,
                    cap.status.returncode(), failure_tail(cap), backoff.delay_sec()));
                backoff.wait(ctx.control);
                if (failures >= MAX_CONSECUTIVE_FAILURES)
                    break;
                continue;
            }
            failures = 0;
            backoff.reset();
            // The service analyses each burst before the next capture, so
            // its batches keep step order and an analysis error names its step.
            if (!analyse_burst(ctx, std::move(cap.iq), cf, psd))
                continue;
        } catch (const std::exception& e) {
            ctx.events.log(fmt::format("[!] IQ step warning ({:g} MHz): {}", cf, e.what()));
        }
        ctx.events.on_idle_point(ctx.counters);
    }

    radio::remove_capture_file(file);
    ctx.events.on_pass_complete(ctx.counters.pass_num);
    if (!sc.continuous || ctx.control.stopped())
        return false;
    ++ctx.counters.pass_num;
    return true;
}

}  // namespace orvane::scan
