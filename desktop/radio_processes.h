#pragma once
// The HackRF tool processes the desktop runs at one time: at most one each
// for recording, replay, scanning and the live spectrum analyzer. Close stops
// every one of them: SIGTERM with a 1.0 s wait, then SIGKILL with a 0.5 s wait.
//
// Thread-safety: every member may be called from any thread; the workers that
// start a tool hand it over here and the GUI thread stops them at close.
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace orvane::desktop {

enum class RadioActivity { Recording = 0, Replay = 1, Scan = 2, SpectrumAnalyzer = 3 };

class RadioProcesses {
  public:
    static constexpr double TERM_WAIT_SEC = 1.0;
    static constexpr double KILL_WAIT_SEC = 0.5;

    RadioProcesses() = default;
    RadioProcesses(const RadioProcesses&) = delete;
    RadioProcesses& operator=(const RadioProcesses&) = delete;

    // Takes over the activity's process; one still held there is stopped first.
    void adopt(RadioActivity activity, platform::ChildProcess process);
    bool running(RadioActivity activity) const;
    // Hands the activity's process back to the worker that adopted it (to
    // wait for its exit status once its output has ended); empty when a stop
    // or the close has ended it meanwhile.
    std::optional<platform::ChildProcess> take(RadioActivity activity);
    // Stops the activity's process if it still runs; errors are ignored.
    void stop(RadioActivity activity);
    void stop_all();

  private:
    static void stop_process(platform::ChildProcess& p);

    mutable std::mutex mu_;
    std::array<std::optional<platform::ChildProcess>, 4> slots_;
};

}  // namespace orvane::desktop
