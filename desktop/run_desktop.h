#pragma once
// The desktop run mode: opens the window, pre-fills it from the command line
// and runs the event loop on the calling thread, which becomes the GUI thread.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/application.h"

namespace orvane::desktop {

// The command-line values the desktop takes over into its state.
struct DesktopPrefill {
    std::string spur_mask_mode = "tag";
    double spur_mask_tol_mhz = 0.5;
    std::string spur_mask{};  // a spur mask file to load; empty: none
    // Tab 1's custom recordings and their frequencies; an empty path leaves
    // the slot and its frequency entry as they are.
    std::string bin1{};
    double bin1_freq_mhz = 19.0;
    std::string bin2{};
    double bin2_freq_mhz = 39.0;
    double input_bw_mhz = 0.0;  // 0 leaves the bandwidth entry as it is
    bool rf_diag = true;
};

struct DesktopLaunch {
    std::vector<DependencyStatus> dependencies;
    std::string default_upstream_password;
    DesktopPrefill prefill;
    // The name other Tk processes reach the running desktop by with `send`.
    std::string app_name = "orvane-client-v3";
};

// Applies the pre-fill in its order; the first failing step ends it silently.
void prefill_desktop(VazaDIZovuzudoVez& app, const DesktopPrefill& prefill);

// Whether the toolkit can draw text at all (a system without any font it can
// use cannot); the error names the reason.
Result<std::string> check_fonts(TclInterp& tcl);

// The one line printed when the window cannot be opened (no display, or one
// that refuses the connection); `tk_error` is the toolkit's reason.
std::string display_failure_line(const std::string& tk_error);

// Returns 0 once the main window has been closed, 1 when it could not be
// opened (after printing one "[!] " line to `out`). A lost display or a
// toolkit panic prints one line and ends the process with status 1.
int run_desktop(const DesktopLaunch& launch, std::FILE* out = stdout);

}  // namespace orvane::desktop
