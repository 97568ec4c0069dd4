/*
 * Runs the whole service inside one call: it derives the settings, prepares upstream, log files,
 * GPS and tracking, then repeats engine passes until one returns false, a stop is set or an
 * exception arrives. Detections travel from the engine through the sink to the tracker, which
 * shares the pending map with the pusher. The parts are locals that refer to one another, so the
 * order of declaration is also the order of lifetime: what is referred to comes first. Shutdown
 * stops the GPS reader, then the pusher, and writes the summary last.
 */
#include "service/headless_runner.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "compute/cpu_affinity.h"
#include "compute/hardware_resources.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "dsp/engine.h"
#include "gps/reader.h"
#include "scan/engine_context.h"
#include "scan/reference_files.h"
#include "scan/tracking_rules.h"
#include "service/engine_sink.h"
#include "service/service_csv.h"
#include "service/service_settings.h"
#include "service/stop_event.h"
#include "service/upstream_pusher.h"
#include "upstream/keep_alive_client.h"

namespace orvane::service {

namespace {

// Compared with the monotonic clock at idle points only, so the real gap is 300 seconds or
// somewhat more.
constexpr double MEMORY_CHECK_INTERVAL_SEC = 300.0;

// The run's id in file names: the local start time.
std::string local_session_id() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills the local tm instead of a static buffer that other threads could
    // overwrite.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string current_dir() {
    std::error_code ec;
    // The error_code overload does not throw when the working directory cannot be read, for
    // example after its removal; "." then stands in for it.
    const auto p = std::filesystem::current_path(ec);
    return ec ? std::string(".") : p.string();
}

// Pins the process to the first n of its allowed CPUs, lowest first; a
// system that refuses keeps the process as it was. No CPU count is given:
// a set that cannot be read pins nothing rather than guessing CPUs.
void apply_cpu_affinity(int n) {
    compute::AffinityController(compute::system_cpu_affinity()).apply(true, n, 0);
}

std::vector<dsp::ReferenceSource> load_reference_sources(const ServiceSettings& s,
                                                         ServiceConsole& console) {
    scan::HeadlessCompareOptions opts;
    opts.bin1 = s.bin1;
    opts.bin1_freq = s.bin1_freq;
    opts.bin2 = s.bin2;
    opts.bin2_freq = s.bin2_freq;
    opts.sig_file = s.sig_file;
    opts.input_bw = s.input_bw;
    opts.silent_compare = s.silent_compare;
    opts.auto_compare = s.auto_compare;
    // The loader writes its messages to a stream. They are collected and replayed line by line, so
    // they pass through the console's lock and flush like other output, and a replaced console
    // receives them too.
    std::ostringstream out;
    const auto result = scan::_headless_load_and_compare_sources(
        opts, s.disk_logs ? std::optional<std::string>(s.log_dir) : std::nullopt, s.disk_logs,
        &out);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
        console.line(line);
    return dsp::as_reference_sources(result.sources);
}

}  // namespace

int run_headless_scanner(const options::CliSettings& cli, HeadlessSeams seams) {
    // Standard output is normally fully buffered when it is a pipe, which would hold lines back.
    // The mode has to be set before the first output on the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A seam given by the caller is kept and only a null one gets its default. The references
    // taken from the seams stay valid because the struct is held by value for the whole run.
    if (!seams.console)
        seams.console = std::make_shared<ServiceConsole>();
    if (!seams.runner)
        seams.runner = std::make_shared<radio::ProcessHackrfRunner>();
    ServiceConsole& console = *seams.console;

    ServiceSettings settings = derive_service_settings(cli, current_dir());
    // An alias into settings, not a copy, so settings must stay in place as long as sc is used.
    const scan::ScanSettings& sc = settings.scan;
    StopEvent stop;

    // Signals become an ordinary callback before any other thread starts.
    std::optional<SignalWatcher> signals;
    // Declared after stop and console, which its callback refers to, so the watcher is destroyed
    // before them.
    if (seams.install_signal_handlers) {
        signals.emplace([&stop, &console](int signum) {
            console.line(fmt::format("\n[{}] Received signal {} — shutting down cleanly...",
                                     utc_iso_from_epoch(), signum));
            stop.set();
        });
    }

    std::vector<dsp::ReferenceSource> sources;
    // Without signature matching the list stays empty, which later also tells the tracker that no
    // templates are loaded.
    if (sc.do_sig_match)
        sources = load_reference_sources(settings, console);

    auto& hw = compute::AutoHardwareResources::get_global();
    // The lower bound of 1 keeps a recommendation of zero from asking for an empty CPU set.
    if (settings.cpu_affinity)
        apply_cpu_affinity(std::max(1, hw.recommended_workers(true)));

    if (!settings.silent) {
        console.line(fmt::format(
            "[Orvane-Client V3] Service/Headless | Engine: {} | Band: {:g}-{:g} MHz | Thresh: {:g} "
            "dB | SNR >= {:g} "
            "dB | LNA={} VGA={} Amp={} | BinW={} Hz | Templates={} | Node: {}",
            scan::service_engine_name(sc.engine), sc.start_mhz, sc.stop_mhz, sc.power_thresh_db,
            sc.min_snr_db, sc.lna_db, sc.vga_db, sc.amp_flag ? "ON" : "OFF", sc.bin_width_hz,
            sources.size(), settings.node_id));
        console.line("[Orvane-Client V3] Auto Hardware: " + hw.summary_line());
    }
    // Stays null when no upstream URL is set. The pusher is created only for a non-null client,
    // and it refers to that client, so the client is declared first.
    std::unique_ptr<upstream::UpstreamKeepAliveSpool> upstream_client;
    if (settings.upstream_url.empty()) {
        console.line(
            fmt::format("[Orvane-Client V3] Upstream: DISABLED (no --upstream-url provided; "
                        "node={} will not appear on "
                        "server)",
                        settings.node_id));
    } else {
        auto created = upstream::UpstreamKeepAliveSpool::create(
            settings.offline_spool_path, static_cast<long>(settings.offline_spool_max),
            settings.gzip_push);
        std::error_code ec;
        // The fallback needs three things at once: creation failed, the spool path was chosen
        // automatically, and the log directory is not there. An explicit path, or a default path
        // whose log directory exists, goes on to the refusal below.
        if (!created && settings.offline_spool_auto &&
            !std::filesystem::is_directory(settings.log_dir, ec)) {
            // The default spool shares the fate of the log directory: the run
            // goes on without CSV files, so it streams on without the spool
            // too rather than stopping over a file nobody asked for.
            console.line(fmt::format(
                "[!] Offline spool unavailable ({}): {}; the log directory could not be created; "
                "streaming on without an offline spool.",
                settings.offline_spool_path, created.error()));
            // This second attempt can fail as well, so its result goes through the same check as
            // the first.
            created = upstream::UpstreamKeepAliveSpool::create(
                "", static_cast<long>(settings.offline_spool_max), settings.gzip_push);
        }
        if (!created) {
            // Streaming on without the spool the operator asked for would lose
            // every batch of the next outage; stop while someone is looking.
            console.line(
                fmt::format("[!] Offline spool unavailable ({}): {}. Fix the path or run with "
                            "--offline-spool off.",
                            settings.offline_spool_path, created.error()));
            // Neither the GPS reader nor the pusher exists yet, so leaving here skips none of the
            // shutdown steps.
            return 1;
        }
        upstream_client = std::move(created.value());
        console.line(upstream_banner(settings, upstream_client && upstream_client->has_spool()
                                                   ? upstream_client->spool_path()
                                                   : std::string()));
    }

    std::string events_csv;
    std::string summary_csv;
    std::string dump_dir;
    if (settings.disk_logs) {
        // Only directories are created and names composed here; the CSV files are not opened. If a
        // later step throws, such as creating the dump directory, the names already set are
        // cleared again, so logging is never left half enabled.
        try {
            std::filesystem::create_directories(settings.log_dir);
            const std::string sid = local_session_id();
            events_csv =
                (std::filesystem::path(settings.log_dir) / ("signal_events_" + sid + ".csv"))
                    .string();
            summary_csv =
                (std::filesystem::path(settings.log_dir) / ("signal_all_found_" + sid + ".csv"))
                    .string();
            if (sc.dump_20mhz) {
                dump_dir = (std::filesystem::path(settings.log_dir) / "fft_20mhz_dumps").string();
                std::filesystem::create_directories(dump_dir);
            }
        } catch (const std::exception& e) {
            console.line(fmt::format("[!] Could not initialize log dir '{}': {}", settings.log_dir,
                                     e.what()));
            // This also moves the engine's temporary directory to /tmp further down, while the
            // empty names switch off event rows, the summary and the dumps.
            settings.disk_logs = false;
            events_csv.clear();
            summary_csv.clear();
            dump_dir.clear();
        }
    }

    diag::RFDiagnosticAnalyzer diagnostics(settings.rf_diag, settings.spur_mask_mode,
                                           settings.spur_mask_tol);
    if (!settings.spur_mask.empty()) {
        // A mask that fails to load does not end the run. The failure is printed even in silent
        // mode, the success message is not.
        auto loaded = diagnostics.load_spur_mask(settings.spur_mask);
        if (loaded) {
            if (!settings.silent) {
                console.line(fmt::format("[+] Loaded Spur Mask ({} spurs, mode={}) from {}",
                                         loaded.value(), diagnostics.spur_mask_mode(),
                                         settings.spur_mask));
            }
        } else {
            console.line(fmt::format("[!] Failed to load --spur-mask {}: {}", settings.spur_mask,
                                     loaded.error()));
        }
    }

    // Shared by the GPS reader, the pusher and the sink's fix hook, so it is declared before them.
    gps::ServiceGpsState gps_fix;
    scan::ServicePendingMap pending(scan::MAX_UPSTREAM_PENDING);
    gps::HeadlessGpsOptions gps_opts;
    gps_opts.gps_mode = settings.gps_mode;
    gps_opts.gps_lat = settings.gps_lat;
    gps_opts.gps_lon = settings.gps_lon;
    gps_opts.gps_alt = settings.gps_alt;
    gps_opts.gpsd_host = settings.gpsd_host;
    gps_opts.gpsd_port = settings.gpsd_port;
    gps_opts.gps_serial_port = settings.gps_serial_port;
    gps_opts.gps_baud = settings.gps_baud;
    std::unique_ptr<gps::HeadlessGpsReader> gps_reader =
        gps::_start_headless_gps_reader(gps_opts, gps_fix);
    // Started once the fix is being read, so a manual position rides along
    // with the start-up heartbeat.
    std::unique_ptr<UpstreamPusher> pusher;
    // From here on a null pusher means upstream is off; the clock hook, the status line and the
    // shutdown test for it.
    if (upstream_client) {
        pusher = std::make_unique<UpstreamPusher>(upstream_push_config(settings), *upstream_client,
                                                  pending, gps_fix, console);
        pusher->start();
    }

    scan::ServiceTrackerOptions topts;
    topts.merge_res_mhz = sc.res_mhz;
    topts.baseline = sc.baseline_enabled;
    topts.continuous = sc.continuous;
    topts.fade = sc.fade;
    topts.fade_passes = sc.fade_passes;
    topts.gps_only = settings.gps_only;
    topts.matches_only = settings.matches_only;
    // Taken from what was really loaded: matching switched on with no usable source counts as no
    // templates.
    topts.templates_loaded = !sources.empty();
    scan::ServiceTracker tracker(
        topts, diagnostics, pending,
        [&events_csv](std::string_view event, const scan::ServiceDiscoveryEntry& e) {
            // The name is captured by reference and tested per event, so an empty one turns event
            // rows off without a separate flag.
            if (!events_csv.empty())
                append_event_csv(events_csv, event, e);
        });

    // Both timers start at the present moment, so the first status line and memory check come a
    // full interval after start.
    double last_status = monotonic_sec();
    double last_memory_check = monotonic_sec();
    ServiceEngineSink::Hooks hooks;
    hooks.current_fix = [&gps_fix] {
        // One snapshot supplies the four fields, rather than four separate reads of a state that
        // the reader may update in between.
        const gps::ServiceGpsFix f = gps_fix.snapshot();
        return scan::FixSnapshot{f.lat, f.lon, f.alt, f.mode};
    };
    // Captures the pointer itself by reference and yields 0.0 without a pusher, so detections then
    // carry no correction.
    hooks.clock_offset_sec = [&pusher] { return pusher ? pusher->clock_offset_sec() : 0.0; };
    hooks.housekeeping = [&](const scan::RunCounters& counters) {
        const double now = monotonic_sec();
        // An interval of zero or less turns the status line off. The timer restarts from now, not
        // from the due time: with 60 seconds and idle points at 59 and 63, the line appears at 63
        // and is next due at 123, so a long pass causes no burst of late lines.
        if (settings.status_interval_sec > 0 && now - last_status >= settings.status_interval_sec) {
            last_status = now;
            const std::string up = pusher ? fmt::format(" | Sent={} Failed={}",
                                                        pusher->sent_signals(), pusher->failed())
                                          : std::string(" | Upstream=OFF");
            console.event(fmt::format(
                "Pass={} | Blocks={} | Active={} | Pending={} | Hits={}{} | RAM={:.1f}MB",
                counters.pass_num, counters.total_blocks, tracker.active_count(), pending.size(),
                tracker.total_hits(), up, hw.get_rss_mb()));
        }
        if (now - last_memory_check >= MEMORY_CHECK_INTERVAL_SEC) {
            last_memory_check = now;
            // The callback gives the memory check something to release, the engine's window cache.
            // A line is printed only when relief took place.
            const auto relief = hw.check_and_relieve(
                [](const std::string&) { dsp::Orvane20MHzEngine::clear_window_cache(); });
            if (relief.relieved) {
                console.event(fmt::format("Auto RAM Relief ({}, Sys {:.0f}%): {:.1f} MB",
                                          relief.status.level, relief.status.sys_pct,
                                          relief.status.rss_mb));
            }
        }
    };
    // The hooks are moved in, but dump_dir is copied because the engine context below still tests
    // it.
    ServiceEngineSink sink(console, tracker, std::move(hooks), dump_dir);
    scan::TemplateCache templates(sources);
    scan::InlineBlockScheduler blocks;
    // Dumps need a directory name, which is set only when disk logs and the 20 MHz dump option are
    // on and the directories could be created.
    scan::EngineContext engine{.settings = settings.scan,
                               .radio = *seams.runner,
                               .templates = templates,
                               .events = sink,
                               .control = stop,
                               .blocks = blocks,
                               .temp_dir = settings.disk_logs ? settings.log_dir
                                                              : std::string("/tmp"),
                               // The service dumps sweep frames only, not I/Q blocks.
                               .dump_spectra = !dump_dir.empty() &&
                                               sc.engine != scan::ScanEngine::WidebandIq};

    int status = 0;
    try {
        // The stop event is tested here only between engine calls; the engines also receive it as
        // their control, so they can notice it during a pass.
        while (!stop.is_set()) {
            bool go_on = true;
            switch (sc.engine) {
                case scan::ScanEngine::WidebandIq:
                    go_on = scan::run_iq_pass(engine);
                    break;
                case scan::ScanEngine::HybridTrigger:
                    go_on = scan::run_hybrid_pass(engine);
                    break;
                // Any engine value other than the two named above runs as a sweep.
                default:
                    go_on = scan::run_sweep_run(engine);
                    break;
            }
            if (!go_on)
                break;
        }
    } catch (const std::exception& e) {
        // The message goes straight to standard error, and control falls through to the shutdown
        // steps instead of leaving the function.
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }

    // Shutdown runs however the loop ended.
    stop.set();
    if (gps_reader)
        gps_reader->stop();
    if (pusher)
        pusher->shutdown();
    // Written after the reader and pusher have been told to stop. A run with no active entries
    // leaves no summary file.
    if (settings.disk_logs && !summary_csv.empty() && tracker.active_count() > 0) {
        write_summary_csv(summary_csv, tracker.entries());
    }
    console.line("[Orvane-Client V3] Stopped cleanly.");
    return status;
}

}  // namespace orvane::service
