#pragma once
// What a scan engine hands over for one analysed block: the detections of one
// capture, travelling together to tracking (the desktop's UI event queue, or
// the service's loop) so that one block is registered at once.
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/records.h"

namespace orvane::scan {

// One sighting. The match is absent when nothing was compared; the capture
// time is absent when the engine does not know it (registration time is used).
// The SNR is the peak above its noise floor (the slice or sweep line median);
// the desktop's tracking reads it only from the match.
struct DetectionItem {
    double freq_mhz = 0.0;
    double power_db = 0.0;
    double snr_db = 0.0;
    std::optional<dsp::MatchInfo> match_info;
    std::optional<double> captured_epoch;
};

struct DetectionBatch {
    std::vector<DetectionItem> items;
    std::int64_t pass_num = 0;
    // Set for detections that must be tracked even inside pass 1's baseline
    // (for example a verification the user asked for).
    bool bypass_baseline = false;
};

}  // namespace orvane::scan
