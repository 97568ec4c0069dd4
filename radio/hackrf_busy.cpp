/*
 * Turns the flags of running activities into a go-ahead or a refusal text for a start request.
 * refusal() asks _is_hackrf_busy() without an exclusion, so one set flag refuses every action, and
 * the action itself only selects the wording. The code here just reads the flags, so its answer is
 * as current as the last set() call.
 */
#include "radio/hackrf_busy.h"

namespace orvane::radio {

const char* hackrf_busy_warning(HackrfStartAction action) {
    switch (action) {
        case HackrfStartAction::StartScan:
            return "Stop any active recording, replay, or spectrum analyzer before scanning.";
        case HackrfStartAction::SelfTest:
            return "Stop active scan/capture before running the self-test.";
        case HackrfStartAction::VerifySignal:
            return "Stop the active task before verifying a single frequency.";
        case HackrfStartAction::StartRecording:
            return "Stop any active scan, replay, or spectrum analyzer before recording.";
        case HackrfStartAction::StartReplay:
            return "Stop any active recording, scan, or spectrum analyzer before replay.";
        case HackrfStartAction::StartSpectrumAnalyzer:
            return "Stop any active recording, replay, or scan before starting.";
        case HackrfStartAction::CaptureSpurMask:
            return "Stop the active scan before capturing a 50-ohm spur mask.";
        case HackrfStartAction::HarmonicCheck:
            return "Stop the active scan before running a gain-step harmonic check.";
    }
    // Reached only by a value outside the enumerators, since each listed case returns its own
    // text.
    return "";
}

bool HackrfActivityFlags::_is_hackrf_busy(std::optional<HackrfActivity> exclude) const {
    for (std::size_t i = 0; i < flags_.size(); ++i) {
        // The slot number is the enumerator's value, so flags_ needs one slot per HackrfActivity,
        // in declaration order.
        if (exclude && index(*exclude) == i)
            continue;
        if (flags_[i])
            return true;
    }
    return false;
}

std::optional<std::string> HackrfActivityFlags::refusal(HackrfStartAction action) const {
    if (!_is_hackrf_busy())
        return std::nullopt;
    return std::string(hackrf_busy_warning(action));
}

}  // namespace orvane::radio
