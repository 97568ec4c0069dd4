#pragma once
// The back-off between attempts at the radio: a delay that starts at 2 s and
// doubles after every wait up to 30 s, back at its start after a success.
//
// Thread-safety: none; it belongs to the engine's thread.
#include <algorithm>

#include "scan/engine_seams.h"

namespace orvane::scan {

class RestartBackoff {
  public:
    static constexpr double FIRST_SEC = 2.0;
    static constexpr double MAX_SEC = 30.0;

    double delay_sec() const { return delay_sec_; }
    void set_delay_sec(double sec) { delay_sec_ = std::clamp(sec, FIRST_SEC, MAX_SEC); }
    void reset() { delay_sec_ = FIRST_SEC; }
    // Waits the current delay (a stop ends the wait at once), then doubles
    // it. True when the run was stopped.
    bool wait(RunControl& control) {
        const bool stopped = control.sleep_for(delay_sec_);
        delay_sec_ = std::min(MAX_SEC, delay_sec_ * 2.0);
        return stopped || control.stopped();
    }

  private:
    double delay_sec_ = FIRST_SEC;
};

}  // namespace orvane::scan
