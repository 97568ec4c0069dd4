#include "desktop/run_desktop.h"

#include <X11/Xlib.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "base/numeric.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"

namespace orvane::desktop {

namespace {

// The running application, for the two exits that bypass on_close.
std::atomic<VazaDIZovuzudoVez*> live_app{nullptr};
std::FILE* message_stream = stdout;

[[noreturn]] void end_without_window(const std::string& line) {
    std::fputs(line.c_str(), message_stream);
    std::fflush(message_stream);
    // The display can go while the window is still being built, before the
    // application is registered here; its captures are removed all the same.
    if (VazaDIZovuzudoVez* app = live_app.exchange(nullptr))
        app->release_outside_resources();
    else
        VazaDIZovuzudoVez::remove_temporary_captures();
    // Exit handlers would talk to the lost display again; leave at once.
    ::_exit(1);
}

// Xlib calls this when the connection to the X server breaks; returning
// would make Xlib exit anyway.
int on_x_io_error(Display* display) {
    const char* name = display ? DisplayString(display) : "";
    end_without_window(fmt::format(
        "[!] Lost the connection to the X display {}; the desktop ends without saving.\n",
        name ? name : ""));
}

// The toolkit's last resort (for instance no usable font at all) would abort
// with a core dump; one line and a failure status tell the user more.
void on_tcl_panic(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    end_without_window(fmt::format("[!] The desktop toolkit failed: {}\n", text));
}

// Background errors (a widget script that failed) are reported, a bounded
// number of them, instead of the toolkit's dialog, which may itself fail.
constexpr int MAX_REPORTED_BACKGROUND_ERRORS = 20;

void report_background_errors(TclInterp& tcl, std::FILE* out) {
    auto count = std::make_shared<int>(0);
    tcl.create_command("orvane_background_error", [out, count](const TclInterp::Words& args) {
        const int n = ++*count;
        if (n <= MAX_REPORTED_BACKGROUND_ERRORS) {
            const std::string msg = args.empty() ? std::string("unknown") : args[0];
            std::fputs(fmt::format("[!] Desktop error: {}\n", msg).c_str(), out);
        } else if (n == MAX_REPORTED_BACKGROUND_ERRORS + 1) {
            std::fputs("[!] Further desktop errors are not shown.\n", out);
        }
        std::fflush(out);
        return std::string();
    });
    tcl.call({"interp", "bgerror", "", "orvane_background_error"});
}

}  // namespace

Result<std::string> check_fonts(TclInterp& tcl) {
    // Without any usable font every widget fails to draw, again and again;
    // finding that out once, before the window is built, keeps it to one line.
    auto probe = tcl.call({"font", "measure", "TkDefaultFont", "0"});
    if (!probe)
        return Result<std::string>::fail("no usable font: " + probe.error());
    return Result<std::string>::ok(probe.value());
}

std::string display_failure_line(const std::string& tk_error) {
    return fmt::format(
        "[!] Cannot open the desktop window ({}). Run with --headless/--service, --check-deps, "
        "or --self-test, or start it on a graphical display (DISPLAY).\n",
        tk_error);
}

void prefill_desktop(VazaDIZovuzudoVez& app, const DesktopPrefill& prefill) {
    try {
        TclInterp& tcl = app.tcl();
        // A variable that cannot be set (a trace refusing it) is an error
        // like any other: it ends the pre-fill here.
        auto set = [&tcl](const char* var, const std::string& value) {
            if (auto r = tcl.set_var(var, value); !r)
                throw std::runtime_error(r.error);
        };
        if (!prefill.bin1.empty()) {
            set(RecordTab::CUSTOM1_VAR, prefill.bin1);
            set(RecordTab::FREQ1_VAR, format_g(prefill.bin1_freq_mhz));
        }
        if (!prefill.bin2.empty()) {
            set(RecordTab::CUSTOM2_VAR, prefill.bin2);
            set(RecordTab::FREQ2_VAR, format_g(prefill.bin2_freq_mhz));
        }
        if (prefill.input_bw_mhz != 0.0)
            set(scanner_ui::INPUT_BW_VAR, format_g(prefill.input_bw_mhz));
        set(scanner_ui::RF_DIAG_VAR, prefill.rf_diag ? "1" : "0");
        auto& diag = app.rf_diagnostics();
        diag.set_spur_mask_mode(prefill.spur_mask_mode);
        diag.set_spur_tol_mhz(prefill.spur_mask_tol_mhz);
        std::error_code ec;
        if (!prefill.spur_mask.empty() && std::filesystem::is_regular_file(prefill.spur_mask, ec))
            diag.load_spur_mask(prefill.spur_mask);
    } catch (...) {
        // The window opens whatever the pre-fill met.
    }
    app.show_spur_mask_state();
}

int run_desktop(const DesktopLaunch& launch, std::FILE* out) {
    message_stream = out;
    Tcl_SetPanicProc(on_tcl_panic);
    auto created = TclInterp::create(launch.app_name);
    if (!created) {
        const std::string line = display_failure_line(created.error());
        std::fputs(line.c_str(), out);
        std::fflush(out);
        return 1;
    }
    std::unique_ptr<TclInterp> tcl = std::move(created).value();
    XSetIOErrorHandler(on_x_io_error);
    if (auto fonts = check_fonts(*tcl); !fonts) {
        const std::string line = display_failure_line(fonts.error());
        std::fputs(line.c_str(), out);
        std::fflush(out);
        return 1;
    }
    report_background_errors(*tcl, out);
    try {
        VazaDIZovuzudoVez app(*tcl, launch.dependencies, launch.default_upstream_password);
        live_app = &app;
        prefill_desktop(app, launch.prefill);
        tcl->main_loop();
        // The main window can also go without its close request (a script
        // sent from another Tk process); the close steps still run.
        if (!app.closed())
            app.on_close();
        live_app = nullptr;
    } catch (const std::exception& e) {
        live_app = nullptr;
        std::fputs(fmt::format("[!] The desktop failed: {}\n", e.what()).c_str(), out);
        std::fflush(out);
        return 1;
    }
    return 0;
}

}  // namespace orvane::desktop
