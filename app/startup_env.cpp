#include "app/startup_env.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvane::app {

namespace {

void set_if_absent(const char* name, const char* value) {
    ::setenv(name, value, 0);
}

std::optional<std::string> own_executable_path() {
    char buf[4095];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

void prepare_process_environment(const char* argv0) {
    if (std::getenv("ORVANE_PROG") == nullptr) {
        if (auto self = own_executable_path()) {
            set_if_absent("ORVANE_PROG", self->c_str());
        } else if (argv0 != nullptr) {
            set_if_absent("ORVANE_PROG", argv0);
        }
    }
    // Numeric libraries must not start thread pools of their own: parallel
    // spectrum work runs only in the program's bounded worker pool.
    for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"}) {
        set_if_absent(name, "1");
    }
    set_if_absent("MALLOC_ARENA_MAX", "2");
    // glibc reads MALLOC_ARENA_MAX only when the process starts, so the value
    // exported now would reach the children but not this process's own heap,
    // where the multi-threaded FFT work runs: apply it here as well.
    const char* arenas = std::getenv("MALLOC_ARENA_MAX");
    if (arenas != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(arenas, &end, 10);
        if (end != arenas && *end == '\0' && n > 0 && n < 1024)
            ::mallopt(M_ARENA_MAX, static_cast<int>(n));
    }
}

std::string parser_program_name() {
    const char* prog = std::getenv("ORVANE_PROG");
    return (prog != nullptr && *prog != '\0') ? prog : "Orvane-Client";
}

}  // namespace orvane::app
