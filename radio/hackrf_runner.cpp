#include "radio/hackrf_runner.h"

#include <signal.h>

#include <memory>

#include "base/utc_time.h"

#include "radio/hackrf_capture_file.h"

namespace orvane::radio {

namespace {

platform::RunRequest run_request(const HackrfInvocation& inv, std::size_t max_output,
                                 const std::function<bool()>& stop_check) {
    platform::RunRequest rr;
    rr.argv = inv.argv;
    rr.timeout_sec = inv.timeout_sec;
    rr.stderr_mode =
        inv.merge_stderr ? platform::StderrMode::MergeIntoStdout : platform::StderrMode::Pipe;
    rr.max_output_bytes = max_output;
    // At the limit the tool is killed outright; what it printed is still
    // collected for up to 3 s.
    rr.kill_grace_sec = 0.0;
    rr.drain_after_kill_sec = 3.0;
    rr.stop_check = stop_check;
    return rr;
}

}  // namespace

RunOutcome ProcessHackrfRunner::run(const HackrfInvocation& inv,
                                    const std::function<bool()>& stop_check) {
    RunOutcome o;
    platform::RunResult r =
        platform::run_capture(run_request(inv, opts_.max_output_bytes, stop_check));
    o.started = r.started();
    o.not_found = r.fault == platform::SpawnFault::NotFound;
    o.spawn_error = r.error;
    o.status = r.output.status;
    o.timed_out = r.output.timed_out;
    o.stopped = r.output.stopped;
    o.output = std::move(r.output.out);
    o.err = std::move(r.output.err);
    return o;
}

CaptureOutcome ProcessHackrfRunner::capture(const CaptureRequest& req) {
    if (req.remove_before)
        remove_capture_file(req.file);
    RunOutcome r = run(req.inv, req.stop_check);
    CaptureOutcome c;
    c.started = r.started;
    c.not_found = r.not_found;
    c.spawn_error = std::move(r.spawn_error);
    c.status = r.status;
    c.timed_out = r.timed_out;
    c.stopped = r.stopped;
    c.output = std::move(r.output);
    c.err = std::move(r.err);
    if (c.started) {
        auto data = read_capture_file(req.file, req.max_read_bytes);
        c.file_present = data.has_value();
        if (data)
            c.iq = std::move(data).value();
    }
    return c;
}

StreamOutcome ProcessHackrfRunner::stream_lines(
    const StreamRequest& req, const std::function<LineUse(const std::string&)>& on_line) {
    StreamOutcome o;
    o.diag = SweepDiagnosticLines(req.diag_capacity);
    platform::ProcessOptions popts;
    popts.stderr_mode = req.inv.merge_stderr ? platform::StderrMode::MergeIntoStdout
                                             : platform::StderrMode::Discard;
    platform::SpawnFault fault;
    auto child = platform::ChildProcess::start(req.inv.argv, popts, fault, o.spawn_error);
    if (!child) {
        o.not_found = fault == platform::SpawnFault::NotFound;
        return o;
    }
    o.started = true;

    ActivityCell last_activity;
    std::unique_ptr<StallWatchdog> watchdog;
    if (req.inv.stall_watchdog) {
        watchdog = _start_proc_stall_watchdog(
            *child, last_activity, req.stop_check, req.inv.stall_timeout_sec,
            [&o, &req](double idle) {
                o.stalled = true;
                if (req.on_stall)
                    req.on_stall(idle);
            },
            req.watchdog_timing);
    }

    platform::LineReader reader(child->stdout_fd(), opts_.max_line_bytes);
    std::string line;
    bool terminated = false;
    double term_sent_at = 0.0;
    auto end_tool = [&] {
        if (!terminated) {
            child->signal(SIGTERM);
            terminated = true;
            term_sent_at = monotonic_sec();
        }
    };
    while (true) {
        const auto st = reader.read_line(line, opts_.poll_sec);
        if (st == platform::LineReader::Status::Eof)
            break;
        if (st == platform::LineReader::Status::Line) {
            last_activity.touch();
            ++o.lines;
            if (!terminated) {
                const LineUse use = on_line(line);
                if (use == LineUse::Diagnostic)
                    o.diag.keep(line);
                if (use == LineUse::Stop) {
                    o.stopped = true;
                    end_tool();
                }
            }
        }
        if (!terminated && req.stop_check && req.stop_check()) {
            o.stopped = true;
            end_tool();
        }
        // A tool that ignores SIGTERM, or a grandchild holding the pipe, must
        // not keep the reader here.
        if (terminated && monotonic_sec() - term_sent_at > 3.0) {
            child->signal(SIGKILL);
            break;
        }
    }
    if (watchdog)
        watchdog->set();
    child->close_stdout();
    auto status = child->wait_for(opts_.exit_wait_sec);
    o.status = status ? *status : child->terminate(1.0);
    watchdog.reset();
    return o;
}

CaptureOutcome FakeHackrfRunner::capture(const CaptureRequest& req) {
    calls.push_back(req.inv.argv);
    if (captures.empty()) {
        CaptureOutcome c;
        c.not_found = true;
        c.spawn_error = req.inv.argv.empty() ? "" : req.inv.argv[0] + ": not found in PATH";
        return c;
    }
    CaptureOutcome c = std::move(captures.front());
    captures.pop_front();
    if (c.iq.size() > req.max_read_bytes)
        c.iq.resize(req.max_read_bytes);
    return c;
}

StreamOutcome FakeHackrfRunner::stream_lines(
    const StreamRequest& req, const std::function<LineUse(const std::string&)>& on_line) {
    calls.push_back(req.inv.argv);
    StreamOutcome o;
    o.diag = SweepDiagnosticLines(req.diag_capacity);
    if (streams.empty()) {
        o.not_found = true;
        return o;
    }
    ScriptedStream s = std::move(streams.front());
    streams.pop_front();
    o.started = s.end.started;
    o.not_found = s.end.not_found;
    o.status = s.end.status;
    o.stalled = s.end.stalled;
    if (!o.started)
        return o;
    for (const auto& line : s.lines) {
        if (req.stop_check && req.stop_check()) {
            o.stopped = true;
            break;
        }
        ++o.lines;
        const LineUse use = on_line(line);
        if (use == LineUse::Diagnostic)
            o.diag.keep(line);
        if (use == LineUse::Stop) {
            o.stopped = true;
            break;
        }
    }
    if (o.stalled && req.on_stall)
        req.on_stall(req.inv.stall_timeout_sec);
    return o;
}

RunOutcome FakeHackrfRunner::run(const HackrfInvocation& inv, const std::function<bool()>&) {
    calls.push_back(inv.argv);
    if (runs.empty()) {
        RunOutcome r;
        r.not_found = true;
        return r;
    }
    RunOutcome r = std::move(runs.front());
    runs.pop_front();
    return r;
}

}  // namespace orvane::radio
