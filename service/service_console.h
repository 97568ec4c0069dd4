#pragma once
// The service's console: whole lines, each flushed at once for the journal.
// Lines that report run-time events start with the UTC time in brackets.
//
// Thread-safety: lines from several threads never interleave.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::service {

class ServiceConsole {
  public:
    explicit ServiceConsole(std::FILE* out = stdout) : out_(out) {}
    virtual ~ServiceConsole() = default;
    // One line as given.
    virtual void line(std::string_view text);
    // "[{utc}] {text}".
    void event(std::string_view text);

  private:
    std::FILE* out_;
    std::mutex mutex_;
};

}  // namespace orvane::service
