/*
 * Measures nice values thread by thread and raises the caller's to a target derived from the main
 * thread's.
 */
#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orvane {

namespace {

// On Linux PRIO_PROCESS names one thread: 0 the caller, the process id the
// main thread.
int nice_of(id_t thread) {
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure, which
    // then reads as 0.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    return errno == 0 ? nice : 0;
}

}  // namespace

int current_thread_nice() {
    return nice_of(0);
}

int main_thread_nice() {
    return nice_of(static_cast<id_t>(getpid()));
}

Status run_below_main_thread(int steps) {
    // With the main thread at 15 and 10 steps, 25 is capped to 19.
    const int target = std::min(19, main_thread_nice() + std::max(0, steps));
    if (current_thread_nice() >= target)
        return Status::ok();
    if (setpriority(PRIO_PROCESS, 0, target) != 0)
        return Status::fail(std::string("cannot lower the thread's priority: ") +
                            std::strerror(errno));
    return Status::ok();
}

}  // namespace orvane
