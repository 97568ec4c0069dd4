/*
 * Runs the two command-line jobs around the radio and turns their results into printed lines and
 * an exit status. Each job hands its work to the diagnostics code, prints a single error line and
 * returns 1 when a step fails, and otherwise prints its report, flushes the stream and returns 0.
 */
#include "diag/one_shot_modes.h"

#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"
#include "diag/harmonic_check.h"
#include "diag/rf_diagnostic_analyzer.h"

namespace orvane::diag {

namespace {

// Gains as the file records them: the requested values as whole numbers.
int whole_db(double v) {
    // Casting NaN or an infinity to int is undefined, so they become 0. The clamp keeps huge
    // values castable; 24.9 becomes 24.
    if (!std::isfinite(v))
        return 0;
    return static_cast<int>(std::clamp(std::trunc(v), -1e6, 1e6));
}

}  // namespace

int run_verify_harmonic_mode(double freq_mhz, double lna_db, double vga_db, bool amp, bool bias,
                             radio::HackrfRunner& runner, std::ostream& out) {
    // No stop check is passed, so this mode offers the check no way to be cancelled.
    auto res = verify_harmonic_gain_step(freq_mhz, lna_db, vga_db, amp, bias, runner,
                                         radio::HARMONIC_VERIFY_FILE);
    if (!res) {
        out << "[!] Harmonic verification failed: " << res.error() << '\n';
        return 1;
    }
    const HarmonicCheckResult& r = *res;
    out << "[Orvane-Client V3] Gain-Step Harmonic Check @ " << format_g(r.freq_mhz) << " MHz\n";
    out << "  Verdict : " << r.verdict << " (" << r.summary << ")\n";
    out << fmt::format("  High    : LNA={} dB, VGA={} dB -> Peak {:.2f} dB (SNR {:.1f} dB)\n",
                       r.lna_hi, r.vga_hi, r.peak_hi_db, r.snr_hi_db);
    out << fmt::format("  Low     : LNA={} dB, VGA={} dB -> Peak {:.2f} dB (SNR {:.1f} dB)\n",
                       r.lna_lo, r.vga_lo, r.peak_lo_db, r.snr_lo_db);
    out << fmt::format("  Delta   : \u0394P={:.2f} dB vs \u0394G={:.0f} dB (ratio {:.2f}x)\n",
                       r.power_delta_db, r.gain_delta_db, r.ratio);
    out.flush();
    return 0;
}

int run_capture_spur_mask_mode(const std::string& out_path, const SpurCaptureParams& params,
                               double spur_mask_tol_mhz, radio::HackrfRunner& runner,
                               std::ostream& out) {
    auto spurs = capture_spur_mask_sweep(params, runner);
    if (!spurs) {
        out << "[!] Spur mask capture failed: " << spurs.error() << '\n';
        return 1;
    }
    // The constructor raises a tolerance that is too small and ignores a non-finite one, so the
    // value saved below is read back from the analyzer instead of taken from the argument.
    RFDiagnosticAnalyzer analyzer(true, "tag", spur_mask_tol_mhz);
    auto saved = analyzer.save_spur_mask(out_path, *spurs, params.start_mhz, params.stop_mhz,
                                         whole_db(params.lna_db), whole_db(params.vga_db),
                                         params.amp, analyzer.spur_tol_mhz());
    if (!saved) {
        out << "[!] Spur mask capture failed: " << saved.error() << '\n';
        return 1;
    }
    // The count is of points written, which can be lower than the number captured.
    out << "[Orvane-Client V3] Saved " << *saved << " internal spurs to " << out_path << '\n';
    out.flush();
    return 0;
}

}  // namespace orvane::diag
