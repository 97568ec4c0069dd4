#pragma once

namespace orvane::app {

// The whole start-up: environment, settings files, option parsing, compute
// configuration, dependency table and dispatch. Returns the exit status.
int run_main(int argc, char** argv);

}  // namespace orvane::app
