#pragma once
#include <functional>
#include <string>
#include <vector>

#include "app/dependencies.h"
#include "options/options.h"

namespace orvane::app {

using options::CliSettings;

// The whole start-up: environment, settings files, option parsing, compute
// configuration, dependency table and dispatch. Returns the exit status.
int run_main(int argc, char** argv);

// The run modes dispatch can choose. Each returns the process's exit status.
struct RunModes {
    std::function<int(const CliSettings&)> self_test;
    std::function<int(const CliSettings&)> verify_harmonic;
    std::function<int(const CliSettings&)> capture_spur_mask;
    std::function<int(const CliSettings&)> headless;
    std::function<bool()> gui_available;
    std::function<int(const CliSettings&)> no_gui;
    std::function<int(const CliSettings&)> desktop;
};

// The modes of this build; the desktop receives the dependency rows.
RunModes build_run_modes(std::vector<DependencyRow> dependencies = {});

// The first matching line of the dispatch order decides; no later line is
// considered.
int dispatch_run_mode(const CliSettings& settings, const RunModes& modes);

}  // namespace orvane::app
