#pragma once
// The process environment prepared before anything else starts, so numeric
// libraries in this process and every child it starts (the HackRF tools) see it.
#include <string>

namespace orvane::app {

// Exports ORVANE_PROG (from /proc/self/exe, else argv0) unless already present
// even empty, sets the thread-count variables to "1" and MALLOC_ARENA_MAX to
// "2" when absent, and applies the arena limit to this process's own heap.
void prepare_process_environment(const char* argv0);

// The option parser's program name: ORVANE_PROG, or "Orvane-Client" when it is
// absent or empty.
std::string parser_program_name();

}  // namespace orvane::app
