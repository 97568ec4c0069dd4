/*
 * Takes the program from its raw arguments to one exit status. run_main prepares the environment,
 * expands and parses the options, configures the compute side, collects the dependency rows and
 * hands a RunModes table to dispatch_run_mode, which calls at most one mode. build_run_modes fills
 * that table with closures that translate the parsed settings into each subsystem's parameters.
 * Because the modes are std::function members, the order of choice stays separate from the work
 * done and can be exercised with other callables.
 */
#include "app/entry.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dependencies.h"
#include "app/startup_env.h"
#include "compute/fft_cpu.h"
#include "compute/hardware_resources.h"
#include "diag/one_shot_modes.h"
#include "dsp/self_test.h"
#include "options/settings_file.h"
#include "radio/hackrf_runner.h"
#include "service/headless_runner.h"

#ifdef ORVANE_HAVE_DESKTOP
#include "desktop/run_desktop.h"
#endif

namespace orvane::app {

namespace {

// Writes by length, not through a format string, so a percent sign in a message comes out as it
// stands.
void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A run mode whose subsystem is not part of this build yet says so in one
// line and fails, rather than pretending to have run.
[[maybe_unused]] std::function<int(const CliSettings&)> unavailable(std::string what) {
    // The text is moved into the closure because the returned function outlives this call's
    // parameter.
    return [what = std::move(what)](const CliSettings&) {
        write_to(stdout, fmt::format("[!] {} is not available in this build.\n", what));
        return 1;
    };
}

}  // namespace

RunModes build_run_modes(std::vector<DependencyRow> dependencies) {
    RunModes m;
    m.self_test = [](const CliSettings&) {
        std::cout.flush();
        const bool passed = dsp::run_self_test(std::cout);
        std::cout.flush();
        return passed ? 0 : 1;
    };
    m.verify_harmonic = [](const CliSettings& s) {
        radio::ProcessHackrfRunner runner;
        const int status = diag::run_verify_harmonic_mode(
            s.verify_harmonic_mhz, static_cast<double>(s.lna), static_cast<double>(s.vga), s.amp,
            s.bias_tee, runner, std::cout);
        std::cout.flush();
        return status;
    };
    m.capture_spur_mask = [](const CliSettings& s) {
        diag::SpurCaptureParams p;
        p.start_mhz = s.start_mhz;
        p.stop_mhz = s.stop_mhz;
        p.lna_db = static_cast<double>(s.lna);
        p.vga_db = static_cast<double>(s.vga);
        p.amp = s.amp;
        p.power_thresh_db = s.power_thresh;
        p.min_snr_db = s.min_snr;
        p.merge_res_mhz = s.merge_res;
        p.bias = s.bias_tee;
        radio::ProcessHackrfRunner runner;
        // The string whose being non-empty made dispatch choose this mode is also its first
        // argument; the tolerance travels beside the parameter struct, not in it.
        const int status = diag::run_capture_spur_mask_mode(s.capture_spur_mask, p, s.spur_mask_tol,
                                                            runner, std::cout);
        std::cout.flush();
        return status;
    };
    m.headless = [](const CliSettings& s) { return service::run_headless_scanner(s); };
#ifdef ORVANE_HAVE_DESKTOP
    // Settled when the program is compiled: it says that the desktop code is built in and does not
    // look for a display.
    m.gui_available = [] { return true; };
#else
    m.gui_available = [] { return false; };
#endif
    m.no_gui = [](const CliSettings&) {
        write_to(
            stdout,
            "[!] The Tk GUI toolkit is not installed in this build. Run with --headless/--service, "
            "--check-deps, or --self-test, or install Tk 8.6 (tk8.6-dev) and rebuild with the "
            "desktop.\n");
        return 1;
    };
#ifdef ORVANE_HAVE_DESKTOP
    // The closure owns the rows, so they live as long as the RunModes holding it. They are const
    // inside the body, hence copied into the launch data, and the mode can be called more than
    // once.
    m.desktop = [dependencies = std::move(dependencies)](const CliSettings& s) {
        desktop::DesktopLaunch launch;
        for (const auto& row : dependencies)
            launch.dependencies.push_back({row.name, row.available, row.detail});
        launch.default_upstream_password = s.upstream_password;
        launch.prefill.spur_mask_mode = s.spur_mask_mode;
        launch.prefill.spur_mask_tol_mhz = s.spur_mask_tol;
        launch.prefill.spur_mask = s.spur_mask;
        launch.prefill.bin1 = s.bin1;
        launch.prefill.bin1_freq_mhz = s.bin1_freq;
        launch.prefill.bin2 = s.bin2;
        launch.prefill.bin2_freq_mhz = s.bin2_freq;
        launch.prefill.input_bw_mhz = s.input_bw;
        launch.prefill.rf_diag = s.rf_diag;
        return desktop::run_desktop(launch);
    };
#else
    (void)dependencies;
    // dispatch_run_mode does not get here in such a build, since gui_available is false and no_gui
    // answers first. The member is still filled because calling an empty std::function throws.
    m.desktop = unavailable("The desktop application");
#endif
    return m;
}

int dispatch_run_mode(const CliSettings& s, const RunModes& modes) {
    // run_main has already dealt with the table by now, so nothing is left to do. The status is 0
    // even when a required row is absent.
    if (s.check_deps)
        return 0;
    if (s.self_test)
        return modes.self_test(s);
    // Zero or a negative frequency leaves this mode unselected. The order of the tests is the
    // priority: with both this and headless set, the harmonic check runs.
    if (s.verify_harmonic_mhz > 0.0)
        return modes.verify_harmonic(s);
    if (!s.capture_spur_mask.empty())
        return modes.capture_spur_mask(s);
    if (s.headless)
        return modes.headless(s);
    if (!modes.gui_available())
        return modes.no_gui(s);
    return modes.desktop(s);
}

int run_main(int argc, char** argv) {
    // Has to come first: parser_program_name reads the ORVANE_PROG set here, and thread-count
    // variables must be in place before numeric work starts.
    prepare_process_environment(argc > 0 ? argv[0] : nullptr);
    const std::string prog = parser_program_name();
    const options::EnvironmentDefaults env = options::read_environment_defaults();

    // With argc 0 both ends of the range are argv, which gives an empty list instead of a start
    // past the end.
    std::vector<std::string> raw(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto expanded = options::_expand_cli_config_args(raw);
    if (!expanded) {
        write_to(stderr, expanded.error() + "\n");
        return 2;
    }
    options::ParseOutcome parsed = options::parse_command_line(expanded.value(), prog, env);
    // Help goes to stdout with status 0, while a parse error goes to stderr with 2, so scripts can
    // tell them apart.
    if (parsed.kind == options::ParseOutcome::Kind::Help) {
        write_to(stdout, parsed.text);
        return 0;
    }
    if (parsed.kind == options::ParseOutcome::Kind::Error) {
        write_to(stderr, parsed.text);
        return 2;
    }
    const CliSettings& settings = parsed.settings;

    // Measured FFT plans cost up to a second per size; the wisdom file makes
    // that a one-time cost per machine and keeps the plans, and so the
    // rounding of every spectrum, the same from run to run.
    compute::enable_fft_wisdom_cache(compute::default_fft_wisdom_path());

    auto& hw = compute::AutoHardwareResources::get_global();
    // Clamped while still long long so that the narrowing to int cannot change the value: -4
    // becomes 0, and 5000000000 becomes 2147483647 instead of wrapping.
    const long long cores =
        std::clamp<long long>(settings.cpu_cores, 0, std::numeric_limits<int>::max());
    hw.configure(settings.effective_compute_mode(), static_cast<int>(cores));

    // Silent suppresses only the printing; the rows are still collected because the desktop mode
    // shows them. This follows configure, so the hardware summary is taken after the user's
    // compute settings were applied.
    auto dependencies = check_and_list_dependencies(!settings.silent);
    return dispatch_run_mode(settings, build_run_modes(std::move(dependencies)));
}

}  // namespace orvane::app
