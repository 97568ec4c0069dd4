// The service's 20mhz-sweep and legacy-sweep engines: one hackrf_sweep run
// per call. In continuous mode one run spans many passes, delimited by the
// wrap rule; frames and bins are analysed as the lines arrive.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_assembler.h"
#include "radio/sweep_parser.h"
#include "scan/engine_context.h"
#include "scan/pass_boundary.h"
#include "scan/spectrum_analysis.h"
#include "scan/sweep_common.h"

namespace orvane::scan {

namespace {

// One 20 MHz frame: analysed on the block scheduler, its detections posted
// with the pass it was assembled in.
void submit_frame(EngineContext& ctx, radio::SweepFrame frame) {
    const std::int64_t pass_num = ctx.counters.pass_num;
    ctx.blocks.submit([&ctx, pass_num, frame = std::move(frame)] {
        const auto detections = analyse_spectrum(
            frame.values, {frame.f_start_hz, frame.f_stop_hz, ctx.settings.trim_edge_mhz},
            ctx.settings, ctx.templates, ctx.control.wall_now_epoch());
        if (!detections.empty())
            ctx.events.on_batch(batch_of(detections, pass_num));
    });
}

// The legacy engine's detections of one line: every hot bin, unmerged, with
// its SNR against the line's median and no match.
void post_hot_bins(EngineContext& ctx, const std::vector<HotBin>& hot) {
    if (hot.empty())
        return;
    DetectionBatch batch;
    batch.pass_num = ctx.counters.pass_num;
    const double captured = ctx.control.wall_now_epoch();
    for (const auto& b : hot)
        batch.items.push_back({b.freq_mhz, b.power_db, b.snr_db, std::nullopt, captured});
    ctx.events.on_batch(std::move(batch));
}

}  // namespace

bool run_sweep_run(EngineContext& ctx) {
    const ScanSettings& sc = ctx.settings;
    const bool legacy = sc.engine == ScanEngine::LegacySweep;
    const int bin_hz =
        sc.bin_width_hz > 0 ? sc.bin_width_hz : sweep_bin_width_hz(sc.engine, sc.fft20_size, sc.res_mhz);
    const radio::HackrfInvocation inv =
        radio::service_sweep_cmd({sc.start_mhz, sc.stop_mhz}, bin_hz, {sc.lna_db, sc.vga_db},
                                 sc.amp_flag, sc.hackrf_serial, !sc.continuous, sc.stall_timeout);

    ctx.events.log("[+] RF Engine started: " + joined_args(inv.argv));

    radio::Sweep20MHzAssembler assembler(sc.start_mhz * 1e6,
                                         radio::Sweep20MHzAssembler::DEFAULT_BLOCK_SPAN_HZ,
                                         sc.max_pending_blocks);
    PassBoundary boundary(sc.start_mhz, sc.stop_mhz);
    std::vector<HotBin> hot;
    std::vector<float> scratch;
    SweepLineIntake intake(ctx, "sweep");
    const radio::StreamRequest req = sweep_stream_request(ctx, inv, "hackrf_sweep");

    const auto on_line = [&](const std::string& line) -> radio::LineUse {
        if (const auto use = intake.take(line))
            return *use;
        const radio::SweepSegment& seg = intake.segment();

        if (sc.continuous && boundary.observe(seg.hz_low, seg.hz_high)) {
            if (!legacy) {
                for (auto& frame : assembler.flush_all())
                    submit_frame(ctx, std::move(frame));
                // The pass is aged only once all of its frames are tracked.
                ctx.blocks.drain();
            }
            ctx.events.on_pass_complete(ctx.counters.pass_num);
            ++ctx.counters.pass_num;
        }

        if (legacy) {
            hot_bins_of_line(seg, sc.power_thresh_db, sc.start_mhz, sc.stop_mhz, hot, scratch);
            post_hot_bins(ctx, hot);
        } else {
            for (auto& frame : assembler.add_segment(seg.hz_low, seg.hz_high, seg.values)) {
                ++ctx.counters.total_blocks;
                if (ctx.dump_spectra) {
                    ctx.events.on_spectrum(ctx.counters.pass_num, frame.f_start_hz,
                                           frame.f_stop_hz, frame.values);
                }
                submit_frame(ctx, std::move(frame));
            }
        }
        ctx.events.on_idle_point(ctx.counters);
        return radio::LineUse::Data;
    };

    const radio::StreamOutcome out = ctx.radio.stream_lines(req, on_line);
    ctx.blocks.drain();

    if (out.not_found)
        return report_missing_sweep_tool(ctx);
    // Frames still held by the assembler are dropped and the last pass is not
    // aged: the face's shutdown follows.
    if (ctx.control.stopped() || !sc.continuous)
        return false;

    const int rc = out.started ? out.status.returncode() : -1;
    std::string tail = intake.notes().tail_text(3);
    if (!out.started && !out.spawn_error.empty())
        tail = out.spawn_error;
    std::string err_detail;
    if (!tail.empty() && (intake.data_lines() == 0 || rc != 0))
        err_detail = " | " + tail;
    ctx.events.log(fmt::format("[!] hackrf_sweep exited (rc={}, lines={}){}; restarting in {:.0f}s...",
                               rc, intake.data_lines(), err_detail, ctx.sweep_restart.delay_sec()));
    return !ctx.sweep_restart.wait(ctx.control);
}

}  // namespace orvane::scan
