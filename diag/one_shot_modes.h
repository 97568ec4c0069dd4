#pragma once
// The two one-shot command-line modes of this subsystem: each prints its own
// lines and returns the process exit status (0 success, 1 failure).
#include <ostream>
#include <string>

#include "diag/spur_mask.h"
#include "radio/hackrf_runner.h"

namespace orvane::diag {

// Gain-step harmonic check at freq_mhz with the temporary file
// "hackrf_harm_verify.bin" in the working directory; prints the five-line
// report, or "[!] Harmonic verification failed: {err}".
int run_verify_harmonic_mode(double freq_mhz, double lna_db, double vga_db, bool amp, bool bias,
                             radio::HackrfRunner& runner, std::ostream& out);

// Antenna-off spur capture, saved to out_path by a fresh analyzer whose
// tolerance is spur_mask_tol_mhz; prints "[Orvane-Client V3] Saved {cnt}
// internal spurs to {path}", or "[!] Spur mask capture failed: {err}" (also
// when the file cannot be written). The file records the requested range,
// gains (integer part) and amplifier state.
int run_capture_spur_mask_mode(const std::string& out_path, const SpurCaptureParams& params,
                               double spur_mask_tol_mhz, radio::HackrfRunner& runner,
                               std::ostream& out);

}  // namespace orvane::diag
