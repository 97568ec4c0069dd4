#pragma once
// One run of a HackRF tool by a tab's worker: the process is handed to the
// window's RadioProcesses at once, so that a user's stop or the window's
// close can end it while the worker is still reading its output, and taken
// back only for its exit status once that output has ended.
//
// Thread-safety: an AdoptedToolRun belongs to the worker thread that started
// it; the process itself may be stopped from any thread through
// RadioProcesses.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/radio_processes.h"
#include "platform/process.h"

namespace orvane::desktop {

class AdoptedToolRun {
  public:
    // Starts argv (standard error merged into standard output) without a shell.
    AdoptedToolRun(RadioProcesses& procs, RadioActivity activity,
                   const std::vector<std::string>& argv);
    ~AdoptedToolRun();
    AdoptedToolRun(const AdoptedToolRun&) = delete;
    AdoptedToolRun& operator=(const AdoptedToolRun&) = delete;

    bool started() const { return fd_ >= 0; }
    bool not_found() const { return fault_ == platform::SpawnFault::NotFound; }
    const std::string& spawn_error() const { return error_; }

    // The merged output line by line; our own descriptor, so it stays valid
    // whoever ends the process.
    platform::LineReader& reader() { return *reader_; }

    // Once the output has ended (or the caller gives up reading): the exit
    // status, or nothing when a stop or the close took the process first.
    std::optional<platform::ExitStatus> finish();

  private:
    RadioProcesses& procs_;
    RadioActivity activity_;
    int fd_ = -1;
    platform::SpawnFault fault_ = platform::SpawnFault::None;
    std::string error_;
    std::unique_ptr<platform::LineReader> reader_;
};

}  // namespace orvane::desktop
