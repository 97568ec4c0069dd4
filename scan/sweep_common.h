#pragma once
// Pieces the sweep-based engines (20mhz-sweep, legacy-sweep, hybrid-trigger)
// share: the intake of every tool line, the tool's notes for the failure
// line, the hot bins of one line, and the streamed run's request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "radio/hackrf_error.h"
#include "radio/hackrf_runner.h"
#include "radio/sweep_parser.h"
#include "scan/engine_context.h"

namespace orvane::scan {

// The PATH value for the "not found" messages.
std::string path_env();

// hackrf_sweep is not on PATH: says so with the current delay and waits it
// out (the wait doubles the delay). False when a stop ended the wait.
bool report_missing_sweep_tool(EngineContext& ctx);

// False for a parsed line holding NaN or +inf (a corrupted line: the tool
// prints -inf for an empty bin, never these). Such a line is treated as a
// non-data line, so it can neither become a detection of infinite power nor
// poison a median.
bool sweep_values_usable(const radio::SweepSegment& seg);

// A bin at or above the power threshold, inside start..stop.
struct HotBin {
    double freq_mhz = 0.0;
    double power_db = 0.0;
    double snr_db = 0.0;  // power minus the line's median
};

// The hot bins of one line; empty (and no median computed) when no bin
// reaches the threshold. `scratch` is reused from line to line.
void hot_bins_of_line(const radio::SweepSegment& seg, double power_thresh_db, double start_mhz,
                      double stop_mhz, std::vector<HotBin>& out, std::vector<float>& scratch);

// The non-data lines of one sweep run that can explain its end. The tool
// prints its usage text after an argument error (a range it rejects) or a
// missing board; that text is longer than the lines kept and its last lines
// say nothing about the failure, so from a "Usage:" line on nothing more is
// kept and the error line before it stays in the tail.
class SweepToolNotes {
  public:
    // `stop_at_usage` false keeps every non-empty line, usage text included,
    // for a face that picks the explaining line out of all of them.
    explicit SweepToolNotes(std::size_t capacity, bool stop_at_usage = true)
        : lines_(capacity), stop_at_usage_(stop_at_usage) {}
    void keep(std::string_view line);
    // The last `count` kept lines joined with " ; ".
    std::string tail_text(std::size_t count) const { return lines_.tail_text(count); }
    // Every kept line, joined with line feeds.
    std::string joined() const { return lines_.joined(); }

  private:
    radio::SweepDiagnosticLines lines_;
    bool stop_at_usage_;
    bool in_usage_ = false;
};

// How a face takes its tool's lines. The service announces a run's first data
// and keeps the last ten notes up to the usage text; the desktop announces
// nothing and keeps the last 200 non-empty notes.
struct SweepIntakeStyle {
    std::string first_data_label;  // empty: the first data line is not announced
    std::size_t notes_kept = radio::SERVICE_SWEEP_DIAG_LINES;
    bool notes_stop_at_usage = true;
};

// What every sweep engine does first with a line of its tool: honour a stop,
// parse it, keep what is not data for the failure line, and for data reset
// the restart delay and announce the run's first RF data as
// "[+] HackRF {label} active: first RF data received ...".
class SweepLineIntake {
  public:
    SweepLineIntake(EngineContext& ctx, std::string label)
        : SweepLineIntake(ctx, SweepIntakeStyle{std::move(label)}) {}
    SweepLineIntake(EngineContext& ctx, SweepIntakeStyle style)
        : ctx_(ctx),
          label_(std::move(style.first_data_label)),
          notes_(style.notes_kept, style.notes_stop_at_usage) {}
    // Empty when the line is data, now in segment(); else what the runner is told.
    std::optional<radio::LineUse> take(const std::string& line);
    const radio::SweepSegment& segment() const { return seg_; }
    std::uint64_t data_lines() const { return data_lines_; }
    const SweepToolNotes& notes() const { return notes_; }

  private:
    EngineContext& ctx_;
    std::string label_;
    SweepToolNotes notes_;
    radio::SweepSegment seg_;
    std::uint64_t data_lines_ = 0;
};

// A streamed sweep run: stopped by the run control, watched for silence, the
// last non-data lines kept. `tool_label` names the tool in the watchdog line
// ("hackrf_sweep", "hybrid sweep").
radio::StreamRequest sweep_stream_request(EngineContext& ctx, const radio::HackrfInvocation& inv,
                                          const std::string& tool_label);

// The arguments of a command line joined by blanks, as the start lines show it.
std::string joined_args(const std::vector<std::string>& argv);

}  // namespace orvane::scan
