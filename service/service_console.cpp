/*
 * Writes text, newline and flush under one lock.
 */
#include "service/service_console.h"

#include <string>

#include "base/utc_time.h"

namespace orvane::service {

void ServiceConsole::line(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ServiceConsole::event(std::string_view text) {
    // Takes no lock here: line() locks the mutex itself, and std::mutex is not recursive.
    std::string s = "[" + utc_iso_from_epoch() + "] ";
    s.append(text);
    line(s);
}

}  // namespace orvane::service
