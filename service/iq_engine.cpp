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
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "scan/scan_plan.h"
#include "service/service_runtime.h"

namespace orvane::service {

namespace {

constexpr std::size_t SERVICE_IQ_READ_BYTES = 2000000;
constexpr std::size_t MIN_CAPTURE_BYTES = 2048;
constexpr int MAX_CONSECUTIVE_FAILURES = 3;
constexpr double IQ_SAMPLE_RATE_HZ = 20e6;
constexpr double FIRST_BACKOFF_SEC = 2.0;
constexpr double MAX_BACKOFF_SEC = 30.0;

// The last three non-empty lines of standard error (of standard output when
// standard error said nothing) joined with " | ", or "exit code {rc}".
std::string failure_tail(const radio::CaptureOutcome& c) {
    std::string tail =
        radio::service_transfer_tail_text(trim_view(c.err).empty() ? c.output : c.err);
    if (tail.empty())
        tail = fmt::format("exit code {}", c.status.returncode());
    return tail;
}

}  // namespace

bool run_iq_pass(ServiceRuntime& rt) {
    const scan::ScanSettings& sc = rt.settings.scan;
    const std::vector<double> plan =
        scan::service_iq_plan(sc.start_mhz, sc.stop_mhz, sc.trim_edge_mhz);
    if (!rt.first_rf_seen) {
        rt.console.event(
            fmt::format("[+] RF Engine started: hackrf_transfer (20mhz-iq) | Band: {:g}-{:g} MHz "
                        "({} steps, LNA={} "
                        "VGA={})",
                        sc.start_mhz, sc.stop_mhz, plan.size(), sc.lna_db, sc.vga_db));
    }

    if (plan.empty()) {
        // A band without a single centre (start above stop) would make every
        // pass end at once and the loop spin, flooding the journal. Say so
        // once; a continuous service then idles until it is stopped.
        rt.console.event(fmt::format(
            "[!] Band {:g}-{:g} MHz has no capture steps (--start-mhz is above --stop-mhz); "
            "nothing to scan",
            sc.start_mhz, sc.stop_mhz));
        while (sc.continuous && !rt.stop.wait_for(3600.0)) {
        }
        rt.tracker._age_completed_pass(rt.pass_num);
        return false;
    }

    const std::string file = radio::service_iq_file(rt.temp_dir, static_cast<long>(::getpid()));
    const radio::HackrfGains gains{sc.lna_db, sc.vga_db};
    int failures = 0;
    double backoff_sec = FIRST_BACKOFF_SEC;
    std::vector<dsp::cfloat> samples;
    std::vector<float> psd;

    for (const double cf : plan) {
        if (rt.stop.is_set())
            break;
        radio::remove_capture_file(file);
        radio::CaptureRequest req;
        req.inv = radio::service_iq_step_cmd(file, cf, gains, sc.amp_flag, sc.bias_flag,
                                             sc.hackrf_serial, sc.stall_timeout);
        req.file = file;
        req.max_read_bytes = SERVICE_IQ_READ_BYTES;
        // A hung board would otherwise hold a stop for the whole time limit.
        req.stop_check = [&rt] { return rt.stop.is_set(); };
        radio::CaptureOutcome cap = rt.runner.capture(req);
        if (cap.stopped || rt.stop.is_set())
            break;

        if (cap.not_found) {
            const char* path = std::getenv("PATH");
            rt.console.line(radio::hackrf_not_found_message(
                radio::HackrfNotFoundCaller::ServiceIqStep, utc_iso_from_epoch(), path ? path : "",
                backoff_sec));
            rt.stop.wait_for(backoff_sec);
            backoff_sec = std::min(MAX_BACKOFF_SEC, backoff_sec * 2.0);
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
                rt.console.event(fmt::format(
                    "[!] hackrf_transfer failed @ {:g} MHz (rc={}): {} (retry in {:.0f}s)", cf,
                    cap.status.returncode(), failure_tail(cap), backoff_sec));
                rt.stop.wait_for(backoff_sec);
                backoff_sec = std::min(MAX_BACKOFF_SEC, backoff_sec * 2.0);
                if (failures >= MAX_CONSECUTIVE_FAILURES)
                    break;
                continue;
            }
            failures = 0;
            backoff_sec = FIRST_BACKOFF_SEC;

            dsp::Orvane20MHzEngine::int8_to_iq(cap.iq, true, samples);
            cap.iq = {};  // the raw burst is not needed past conversion
            dsp::Orvane20MHzEngine::compute_welch_psd_db_into(
                samples, IQ_SAMPLE_RATE_HZ, sc.fft20_size, "Blackman", 8, true, psd);
            if (psd.empty())
                continue;
            ++rt.total_blocks;
            if (!rt.first_rf_seen) {
                rt.first_rf_seen = true;
                rt.console.event(fmt::format(
                    "[+] HackRF IQ active: first 20 MHz block captured @ {:g} MHz", cf));
            }
            rt.record_slices(
                rt.analyse_spectrum(psd, (cf - 10.0) * 1e6, (cf + 10.0) * 1e6, sc.trim_edge_mhz));
        } catch (const std::exception& e) {
            rt.console.event(fmt::format("[!] IQ step warning ({:g} MHz): {}", cf, e.what()));
        }
        rt.housekeeping();
    }

    radio::remove_capture_file(file);
    rt.tracker._age_completed_pass(rt.pass_num);
    if (!sc.continuous || rt.stop.is_set())
        return false;
    ++rt.pass_num;
    return true;
}

}  // namespace orvane::service
