#pragma once
// Detection batches for the UI queue and drain tests.
#include "scan/detection_batch.h"

namespace orvane::ui::testing {

// One detection at `freq_mhz`, -40 dB.
inline scan::DetectionBatch batch_of(double freq_mhz) {
    scan::DetectionBatch b;
    scan::DetectionItem item;
    item.freq_mhz = freq_mhz;
    item.power_db = -40.0;
    b.items.push_back(item);
    return b;
}

}  // namespace orvane::ui::testing
