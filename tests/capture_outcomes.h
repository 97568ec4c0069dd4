#pragma once
// Capture outcomes for the scripted HackRF runner.
#include <cstdint>
#include <utility>
#include <vector>

#include "radio/hackrf_runner.h"

namespace orvane::test {

// A capture that ran and left these bytes.
inline radio::CaptureOutcome capture_ok(std::vector<std::int8_t> iq) {
    radio::CaptureOutcome c;
    c.started = true;
    c.status.exit_code = 0;
    c.file_present = true;
    c.iq = std::move(iq);
    return c;
}

}  // namespace orvane::test
