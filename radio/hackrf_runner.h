#pragma once
// The radio as the engines see it: "capture N samples at f into a file and
// hand me the bytes", "run a sweep and give me its lines as they arrive", "run
// a tool to its end and give me its output". ProcessHackrfRunner runs the real
// tools (or the simulator, whichever is first on PATH); FakeHackrfRunner plays
// back scripted results for tests of the engines.
//
// Thread-safety: one runner call at a time per runner object; stop_check and
// on_stall may be called from the runner's own watchdog thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/stall_watchdog.h"

namespace orvane::radio {

struct CaptureRequest {
    HackrfInvocation inv;  // a hackrf_transfer -r command line
    std::string file;      // the file named after -r
    std::size_t max_read_bytes = 16000000;
    bool remove_before = false;        // the service removes its file before each capture
    std::function<bool()> stop_check;  // true: SIGTERM to the running tool
};

struct CaptureOutcome {
    bool started = false;
    bool not_found = false;  // the tool is not on PATH
    std::string spawn_error;
    platform::ExitStatus status;
    bool timed_out = false;  // killed at the request's limit
    bool stopped = false;    // ended by stop_check
    std::string output;      // merged output, or stdout when kept apart
    std::string err;         // stderr when kept apart
    bool file_present = false;
    std::vector<std::int8_t> iq;  // the capture, at most max_read_bytes
    // Exit code 0, not cut short, and at least min_bytes of capture.
    bool ok(std::size_t min_bytes) const {
        return started && status.ok() && !timed_out && !stopped && file_present &&
               iq.size() >= min_bytes;
    }
};

struct RunOutcome {
    bool started = false;
    bool not_found = false;
    std::string spawn_error;
    platform::ExitStatus status;
    bool timed_out = false;
    bool stopped = false;
    std::string output;
    std::string err;
};

// What the line consumer made of a line.
enum class LineUse {
    Data,        // a CSV data line, consumed
    Diagnostic,  // not a data line: kept among the diagnostic lines
    Stop,        // the consumer wants no more: the tool gets SIGTERM
};

struct StreamRequest {
    HackrfInvocation inv;
    std::function<bool()> stop_check;               // polled about every 100 ms
    std::function<void(double idle_sec)> on_stall;  // the watchdog fired (at most once)
    std::size_t diag_capacity = DESKTOP_SWEEP_DIAG_LINES;
    StallWatchdogTiming watchdog_timing;
};

struct StreamOutcome {
    bool started = false;
    bool not_found = false;
    std::string spawn_error;
    platform::ExitStatus status;
    bool stalled = false;  // ended by the stall watchdog
    bool stopped = false;  // ended by stop_check or by the consumer
    std::uint64_t lines = 0;
    SweepDiagnosticLines diag{DESKTOP_SWEEP_DIAG_LINES};
};

class HackrfRunner {
  public:
    virtual ~HackrfRunner() = default;
    virtual CaptureOutcome capture(const CaptureRequest& req) = 0;
    virtual StreamOutcome stream_lines(
        const StreamRequest& req, const std::function<LineUse(const std::string&)>& on_line) = 0;
    virtual RunOutcome run(const HackrfInvocation& inv,
                           const std::function<bool()>& stop_check) = 0;
};

class ProcessHackrfRunner final : public HackrfRunner {
  public:
    struct Options {
        std::size_t max_output_bytes = 1 << 20;  // tool text kept per run
        std::size_t max_line_bytes = 1 << 20;
        double poll_sec = 0.1;       // stop_check granularity
        double exit_wait_sec = 3.0;  // after end of stream, before the tool is ended
    };
    ProcessHackrfRunner() = default;
    explicit ProcessHackrfRunner(Options opts) : opts_(opts) {}

    CaptureOutcome capture(const CaptureRequest& req) override;
    StreamOutcome stream_lines(const StreamRequest& req,
                               const std::function<LineUse(const std::string&)>& on_line) override;
    RunOutcome run(const HackrfInvocation& inv, const std::function<bool()>& stop_check) override;

  private:
    Options opts_;
};

// Scripted results, in order; every request is recorded for inspection. When
// the script runs out, a capture or run reports "not found".
class FakeHackrfRunner final : public HackrfRunner {
  public:
    struct ScriptedStream {
        std::vector<std::string> lines;
        StreamOutcome end;  // status, stalled...; lines and diag are filled in
    };
    std::deque<CaptureOutcome> captures;
    std::deque<ScriptedStream> streams;
    std::deque<RunOutcome> runs;
    std::vector<std::vector<std::string>> calls;  // argv of every request

    CaptureOutcome capture(const CaptureRequest& req) override;
    StreamOutcome stream_lines(const StreamRequest& req,
                               const std::function<LineUse(const std::string&)>& on_line) override;
    RunOutcome run(const HackrfInvocation& inv, const std::function<bool()>& stop_check) override;
};

}  // namespace orvane::radio
