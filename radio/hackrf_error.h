#pragma once
// Turning a failed run of the HackRF tools into one line of text.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvane::radio {

// The one line that best explains a failed run: the first line, not part of
// the usage text, that names an error ("failed", "invalid", "busy", ...);
// else the first non-usage line; else the first line; "Exit code {rc}" for
// empty output.
std::string _extract_hackrf_error(std::string_view output, int returncode);

// The service's text for a failed hackrf_transfer run: its last three
// non-empty lines joined with " | ".
std::string service_transfer_tail_text(std::string_view output);

// The harmonic check's and spur-mask capture's text: "{tool} failed: " and the
// last non-empty line of the merged output, or "exit {rc}" when there is none.
std::string tool_failure_text(std::string_view tool, std::string_view output, int returncode);

// The non-CSV lines of a running sweep (banners, warnings, errors), kept for
// the failure report; bounded to the most recent `capacity` lines.
class SweepDiagnosticLines {
  public:
    explicit SweepDiagnosticLines(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
    void keep(std::string_view line);
    void clear() { lines_.clear(); }
    std::size_t size() const { return lines_.size(); }
    // The kept lines joined with newlines (the desktop keeps 200 and passes
    // this to _extract_hackrf_error).
    std::string joined() const;
    // The last `count` kept lines joined with " ; " (the service keeps ten and
    // reports three).
    std::string tail_text(std::size_t count = 3) const;

  private:
    std::size_t capacity_;
    std::deque<std::string> lines_;
};

// Who reports a tool missing from PATH; each says it in its own words.
enum class HackrfNotFoundCaller {
    DesktopIqScan,  // desktop I/Q scan engines
    DesktopSweep,   // desktop 20 MHz sweep
    DesktopLegacySweep,
    Recording,
    ReplayOrAnalyzer,  // shown in an error box titled "Error"
    ServiceIqStep,     // needs utc, path and the back-off
    ServiceSweep,      // needs utc, path and the retry delay
};

// The caller's one-line message. utc is a UTC ISO stamp, path the PATH value,
// delay_sec the service's back-off or retry delay; unused for desktop callers.
std::string hackrf_not_found_message(HackrfNotFoundCaller caller, const std::string& utc = {},
                                     const std::string& path = {}, double delay_sec = 0.0);

inline constexpr std::size_t DESKTOP_SWEEP_DIAG_LINES = 200;
inline constexpr std::size_t SERVICE_SWEEP_DIAG_LINES = 10;

}  // namespace orvane::radio
