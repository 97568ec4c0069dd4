/*
 * Gathers the start-up dependency rows, lays them out as a text table and prints it on request.
 * Each row builder settles availability in its own way: a compile-time macro, a library's version
 * string, a procfs probe or a PATH search. check_and_list_dependencies calls them in display
 * order, adds the GPU rows from the compute module and returns the same rows it prints, so the
 * caller can pass them on. An absent required item changes only the row's text; it does not stop
 * the start-up.
 */
#include "app/dependencies.h"

#include <fftw3.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#ifdef ORVANE_HAVE_CHART
#include "chart/figure.h"
#endif
#include "compute/gpu_dlopen.h"
#include "compute/hardware_resources.h"
#include "platform/process.h"

namespace orvane::app {

namespace {

const std::string kRule(74, '=');

// Components whose code has not been linked into this build yet: listed
// honestly as absent rather than guessed from what the host has installed.
DependencyRow not_in_build(std::string name, std::string purpose) {
    return {std::move(name), DependencyKind::Library, false, false, "NOT FOUND",
            std::move(purpose)};
}

// Serial receivers are opened and set up through the C library's termios
// (gps/transport.cpp), so the component is present wherever the program runs.
DependencyRow serial_row() {
    return {"termios", DependencyKind::Library, false, true, "installed",
            "Direct Serial NMEA GPS"};
}

DependencyRow fftw_row() {
    // fftwf_version reads like "fftw-3.3.10-sse2-avx".
    std::string version = fftwf_version;
    return {"FFTW3 (float)",
            DependencyKind::Library,
            true,
            !version.empty(),
            version.empty() ? "installed" : version,
            "Core FFT & DSP engine"};
}

DependencyRow tk_row() {
    const std::string purpose = "Desktop GUI (optional in --headless mode)";
#ifdef ORVANE_HAVE_DESKTOP
    return {"Tk", DependencyKind::Library, false, true, toolkit_patch_level(), purpose};
#else
    return not_in_build("Tk", purpose);
#endif
}

DependencyRow chart_row() {
    const std::string purpose = "Embedded charts & live spectrum analyzer";
#ifdef ORVANE_HAVE_CHART
    return {"cairo", DependencyKind::Library, false, true, chart::cairo_version_text(), purpose};
#else
    return not_in_build("cairo", purpose);
#endif
}

DependencyRow telemetry_row() {
    // A permission probe that opens nothing: where /proc is not mounted, the row is marked absent
    // and start-up goes on.
    const bool readable = ::access("/proc/self/status", R_OK) == 0;
    return {"procfs",
            DependencyKind::Library,
            false,
            readable,
            readable ? "installed" : "NOT FOUND",
            "Process RAM/CPU telemetry"};
}

}  // namespace

DependencyRow tool_row(const std::string& tool, bool required, const std::string& purpose) {
    const auto path = platform::find_on_path(tool);
    return {tool,
            DependencyKind::Tool,
            required,
            path.has_value(),
            path ? *path : "NOT FOUND IN PATH",
            purpose};
}

std::string format_dependency_table(const std::vector<DependencyRow>& rows,
                                    const std::string& hw_summary) {
    std::string out = kRule + "\nOrvane-Client V3\n" + kRule + "\n";
    for (const auto& r : rows) {
        // Availability is tested first, so the required flag matters here only for an absent row:
        // without hackrf_transfer the row reads MISSING, without hackrf_sweep it reads OPTIONAL.
        const char* status = r.available ? "OK     " : (r.required ? "MISSING" : "OPTIONAL");
        // The widths 18 and 28 are minimums: shorter text is padded, longer text is not cut, so a
        // long tool path pushes the purpose to the right instead of losing its end.
        out += fmt::format("  [{}] ({}) {:18s} | {:28s} | {}\n", status, r.required ? "REQ" : "OPT",
                           r.name, r.detail, r.purpose);
    }
    out += fmt::format("  [AUTO  ] Hardware: {}\n", hw_summary);
    out += kRule + "\n";
    return out;
}

std::vector<DependencyRow> check_and_list_dependencies(bool print_output) {
    std::vector<DependencyRow> rows;
    rows.push_back(fftw_row());
    rows.push_back(tk_row());
    rows.push_back(chart_row());
    rows.push_back(telemetry_row());
    rows.push_back(not_in_build("libharu", "PDF report export"));
    rows.push_back(serial_row());

    static const char* const kGpuPurposes[] = {"Optional NVIDIA CUDA GPU FFT acceleration",
                                               "Optional CUDA/ROCm/MPS GPU FFT acceleration",
                                               "Optional OpenCL GPU device detection"};
    const auto gpu = compute::gpu_component_infos();
    // Bounded by the three purposes, not by gpu.size(), so the table keeps its row count. Purposes
    // are matched by index, so their order must follow that of gpu_component_infos. With two
    // components reported, the third row keeps an empty name and "NOT FOUND"; a fourth would not
    // be listed.
    for (std::size_t i = 0; i < 3; ++i) {
        DependencyRow r{"", DependencyKind::Library, false, false, "NOT FOUND", kGpuPurposes[i]};
        if (i < gpu.size()) {
            r.name = gpu[i].name;
            r.available = gpu[i].available;
            r.detail = gpu[i].detail;
        }
        rows.push_back(std::move(r));
    }
    rows.push_back(tool_row("hackrf_transfer", true, "HackRF I/Q capture & replay"));
    rows.push_back(tool_row("hackrf_sweep", false, "Fast wideband sweep engine"));

    if (print_output) {
        const std::string table = format_dependency_table(
            rows, compute::AutoHardwareResources::get_global().summary_line());
        std::fwrite(table.data(), 1, table.size(), stdout);
        // Flushed at once so the table is out before the chosen run mode starts writing, even when
        // stdout is a fully buffered pipe.
        std::fflush(stdout);
    }
    return rows;
}

}  // namespace orvane::app
