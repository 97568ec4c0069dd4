#pragma once
// Runs the GUI thread's event loop from a test until a condition holds.
#include <chrono>
#include <functional>
#include <thread>

#include "desktop/tcl_interp.h"

namespace orvane::test {

inline bool pump_until(desktop::TclInterp& tcl, const std::function<bool()>& done,
                       double timeout_sec = 10.0) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(timeout_sec * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (!tcl.do_one_event_nowait())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Processes whatever is pending for about `sec` seconds.
inline void pump_for(desktop::TclInterp& tcl, double sec) {
    pump_until(
        tcl, [] { return false; }, sec);
}

}  // namespace orvane::test
