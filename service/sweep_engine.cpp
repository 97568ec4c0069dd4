// The service's 20mhz-sweep and legacy-sweep engines: one hackrf_sweep run
// per call. In continuous mode one run spans many passes, delimited by the
// wrap rule; frames and bins are analysed inline in the reading loop.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_assembler.h"
#include "radio/sweep_parser.h"
#include "service/npz_writer.h"
#include "service/pass_boundary.h"
#include "service/service_runtime.h"
#include "service/sweep_common.h"

namespace orvane::service {

namespace {

// Joins with plain spaces and no quoting, for the console line only; the tool itself is started
// from the argument list.
std::string joined_args(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty())
            out += ' ';
        out += a;
    }
    return out;
}

// The frame's detections are filed under the pass number current at the time of the call, so a
// frame must be recorded before pass_num moves on.
void analyse_and_record(ServiceRuntime& rt, const radio::SweepFrame& frame) {
    rt.record_slices(rt.analyse_spectrum(frame.values, frame.f_start_hz, frame.f_stop_hz,
                                         rt.settings.scan.trim_edge_mhz));
}

void write_dump(const ServiceRuntime& rt, const radio::SweepFrame& frame) {
    if (rt.dump_dir.empty())
        return;
    // A lost dump is no reason to disturb the scan.
    const std::string path =
        (std::filesystem::path(rt.dump_dir) / sweep_dump_file_name(rt.pass_num, frame.f_start_hz))
            .string();
    (void)write_sweep_dump_npz(path, frame.f_start_hz, frame.f_stop_hz, frame.values);
}

}  // namespace

// Starts the tool, handles its output line by line in on_line, and then decides whether another
// run follows. Both engines share the intake and the pass rule; legacy takes hot bins straight
// from each line, while the other assembles frames first. True asks for another run after the
// delay, and false ends the loop.
bool run_sweep_run(ServiceRuntime& rt) {
    const scan::ScanSettings& sc = rt.settings.scan;
    const bool legacy = sc.engine == scan::ScanEngine::LegacySweep;
    // A width of zero or less in the settings means it is worked out here from the engine, FFT
    // size and merge resolution.
    const int bin_hz = sc.bin_width_hz > 0
                           ? sc.bin_width_hz
                           : scan::sweep_bin_width_hz(sc.engine, sc.fft20_size, sc.res_mhz);
    const radio::HackrfInvocation inv =
        radio::service_sweep_cmd({sc.start_mhz, sc.stop_mhz}, bin_hz, {sc.lna_db, sc.vga_db},
                                 sc.amp_flag, sc.hackrf_serial, !sc.continuous, sc.stall_timeout);

    rt.console.event("[+] RF Engine started: " + joined_args(inv.argv));

    // The settings are in MHz and the assembler takes Hz, hence the factor: 2400 becomes 2.4e9.
    radio::Sweep20MHzAssembler assembler(sc.start_mhz * 1e6,
                                         radio::Sweep20MHzAssembler::DEFAULT_BLOCK_SPAN_HZ,
                                         sc.max_pending_blocks);
    PassBoundary boundary(sc.start_mhz, sc.stop_mhz);
    // Both buffers live outside the callback so that their storage is reused from line to line.
    std::vector<HotBin> hot;
    std::vector<float> scratch;
    SweepLineIntake intake(rt, "sweep");
    const radio::StreamRequest req = service_stream_request(rt, inv, "hackrf_sweep");

    const auto on_line = [&](const std::string& line) -> radio::LineUse {
        // A stop or a diagnostic line ends here, so the code below sees parsed segments only.
        if (const auto use = intake.take(line))
            return *use;
        const radio::SweepSegment& seg = intake.segment();

        // Checked before the segment is used, since the segment that reveals the wrap already
        // belongs to the new pass. If pass 3 just ended, its leftover frames are recorded as pass
        // 3, then pass 3 is aged, and only then does the number become 4. Ageing earlier would
        // miss the detections in those frames.
        if (sc.continuous && boundary.observe(seg.hz_low, seg.hz_high)) {
            // The legacy engine never feeds the assembler, so it has nothing to flush.
            if (!legacy) {
                for (const auto& frame : assembler.flush_all())
                    analyse_and_record(rt, frame);
            }
            rt.tracker._age_completed_pass(rt.pass_num);
            ++rt.pass_num;
        }

        if (legacy) {
            hot_bins_of_line(seg, sc.power_thresh_db, sc.start_mhz, sc.stop_mhz, hot, scratch);
            if (!hot.empty()) {
                // Time, offset and fix are read once, so all hot bins of a line carry the same
                // values. They are recorded with a null match, as this engine does no template
                // comparison.
                const double captured = now_epoch();
                const double offset = rt.clock_offset_sec();
                const scan::FixSnapshot fix = rt.current_fix();
                for (const auto& b : hot)
                    rt.tracker._record_detection(b.freq_mhz, b.power_db, b.snr_db, captured,
                                                 nullptr, rt.pass_num, offset, fix);
            }
        } else {
            // One segment may complete no frame or several, so the block counter follows frames,
            // not lines.
            for (const auto& frame : assembler.add_segment(seg.hz_low, seg.hz_high, seg.values)) {
                ++rt.total_blocks;
                write_dump(rt, frame);
                analyse_and_record(rt, frame);
            }
        }
        // Runs after the line's detections are recorded, and once per accepted line, so it must
        // cope with being called very often.
        rt.housekeeping();
        return radio::LineUse::Data;
    };

    // Returns when the run is over. The callback refers to the locals above, which stay alive
    // until then.
    const radio::StreamOutcome out = rt.runner.stream_lines(req, on_line);

    // Tested first because no tool ran, so there is no exit status to report. This path does its
    // own waiting, and it applies to a single pass too.
    if (out.not_found)
        return report_missing_sweep_tool(rt);
    // Frames still held by the assembler are dropped and the last pass is not
    // aged: the runner's shutdown follows.
    if (rt.stop.is_set() || !sc.continuous)
        return false;

    // -1 stands in for the exit code when the tool never started.
    const int rc = out.started ? out.status.returncode() : -1;
    std::string tail = intake.notes().tail_text(3);
    // A tool that failed to start has printed nothing of use, so the spawn error takes the place
    // of its notes.
    if (!out.started && !out.spawn_error.empty())
        tail = out.spawn_error;
    std::string err_detail;
    // Notes are shown only when something went wrong: code 0 after 5000 lines shows none, while
    // code 0 with no data lines, or any other code, does.
    if (!tail.empty() && (intake.data_lines() == 0 || rc != 0))
        err_detail = " | " + tail;
    // Reported before the wait, which doubles the delay named in this message.
    rt.console.event(
        fmt::format("[!] hackrf_sweep exited (rc={}, lines={}){}; restarting in {:.0f}s...", rc,
                    intake.data_lines(), err_detail, rt.sweep_restart_delay_sec));
    return !wait_restart_delay(rt);
}

}  // namespace orvane::service
