// The main of a desktop benchmark: its own virtual X server for the run, the
// benchmarks, then the benchmark's summary of medians and ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xvfb_display.h"

namespace orvane::bench {

inline int run_benchmarks_on_xvfb(int argc, char** argv, void (*print_summary)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string error;
    auto xvfb = orvane::test::XvfbServer::start(error);
    if (!xvfb) {
        std::fprintf(stderr, "[!] No virtual X server: %s\n", error.c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb->name().c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}

}  // namespace orvane::bench
