#pragma once
// The unattended scanner: no window, every setting from the command line,
// plain lines on standard output for the journal, CSV files, and the engines
// pass after pass until SIGINT/SIGTERM or the end of a single pass.
#include <memory>

#include "options/options.h"
#include "radio/hackrf_runner.h"
#include "service/service_console.h"

namespace orvane::service {

// What the runner reaches the outside through; tests replace both.
struct HeadlessSeams {
    std::shared_ptr<radio::HackrfRunner> runner;  // default: the real tools on PATH
    std::shared_ptr<ServiceConsole> console;      // default: standard output
    bool install_signal_handlers = true;
};

// Runs until the scan ends; the program then exits with status 0. Returns a
// non-zero status only when an error escaped the scan loop (after the
// shutdown steps ran).
int run_headless_scanner(const options::CliSettings& cli, HeadlessSeams seams = {});

}  // namespace orvane::service
