#pragma once
// Background threads of the desktop step aside for its GUI thread: on two busy
// cores, a GUI thread that shares them evenly with a scan's threads waits for
// a core longer than its own work takes.
#include "base/result.h"

namespace orvane {

// How far above the main thread's nice value background threads run.
inline constexpr int BACKGROUND_NICE_STEPS = 10;

// Puts the calling thread `steps` above the main thread in nice value (at most
// 19), unless it runs there or lower already: a thread started by a background
// thread inherits its value and must not sink further. Linux keeps one nice
// value per thread; processes the thread starts later inherit it. The error
// text says why the system refused.
Status run_below_main_thread(int steps = BACKGROUND_NICE_STEPS);

// The calling thread's nice value, and the main thread's.
int current_thread_nice();
int main_thread_nice();

}  // namespace orvane
