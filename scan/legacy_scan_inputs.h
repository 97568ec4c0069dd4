#pragma once
// What the desktop's legacy engines need beyond the scan settings: the
// whole-capture templates, the recording tab's targets, the temporary capture
// file, and for the legacy sweep its verification switch and the question to
// the GUI thread for the entries still waiting for an I/Q comparison.
//
// Thread-safety: read only while an engine runs; unverified_keys is called
// from the engine's thread and must answer (or give up) within its own limit.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dsp/legacy_comparison.h"
#include "radio/hackrf_command.h"

namespace orvane::scan {

// The live keys (MHz) whose entry has had no real comparison yet, in
// discovery order; absent when the GUI thread did not answer in time.
using UnverifiedKeysQuery = std::function<std::optional<std::vector<double>>()>;

struct LegacyScanInputs {
    // Empty when matching is off or no recording has been analysed.
    std::vector<dsp::LegacyTemplate> legacy_templates;
    std::vector<double> targets_mhz{19.0, 39.0};
    // Relative names live in the working directory, where the desktop's close
    // removes it.
    std::string step_file = radio::DESKTOP_STEP_FILE;
    // "Legacy Sweep IQ Verify".
    bool auto_verify_pass = true;
    UnverifiedKeysQuery unverified_keys;
};

// The invocation with `file` after its -r.
radio::HackrfInvocation with_capture_file(radio::HackrfInvocation inv, const std::string& file);

// "Targets + Harmonics" and "Targets Only".
bool is_target_scope_text(const std::string& scope);

}  // namespace orvane::scan
