#pragma once
// The desktop keeps its one radio to one activity at a time: every start
// action asks first and, when another activity holds the radio, shows a
// warning box and does nothing else.
//
// Thread-safety: owned by the GUI thread, which sets and clears the flags.
#include <array>
#include <optional>
#include <string>

namespace orvane::radio {

enum class HackrfActivity { Record, Replay, Scan, Sa };

enum class HackrfStartAction {
    StartScan,
    SelfTest,
    VerifySignal,
    StartRecording,
    StartReplay,
    StartSpectrumAnalyzer,
    CaptureSpurMask,
    HarmonicCheck,
};

inline constexpr const char* HACKRF_BUSY_TITLE = "HackRF Busy";

// The warning box text for a start action refused because the radio is busy.
const char* hackrf_busy_warning(HackrfStartAction action);

class HackrfActivityFlags {
  public:
    void set(HackrfActivity a, bool running) { flags_[index(a)] = running; }
    bool is_set(HackrfActivity a) const { return flags_[index(a)]; }
    // Whether an activity other than `exclude` is running.
    bool _is_hackrf_busy(std::optional<HackrfActivity> exclude = std::nullopt) const;
    // The warning text when `action` must be refused, nothing when it may start.
    std::optional<std::string> refusal(HackrfStartAction action) const;

  private:
    static std::size_t index(HackrfActivity a) { return static_cast<std::size_t>(a); }
    std::array<bool, 4> flags_{};
};

}  // namespace orvane::radio
