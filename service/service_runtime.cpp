/*
 * Connects the scan engines to the slice analysis and the tracker, filling in the run's settings,
 * templates, pass number, clock offset and position. An engine analyses a spectrum first and
 * passes the result to record_slices.
 */
#include "service/service_runtime.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "scan/spectrum_analysis.h"

namespace orvane::service {

std::vector<dsp::SliceDetection> ServiceRuntime::analyse_spectrum(const std::vector<float>& psd_db,
                                                                  double f_start_hz,
                                                                  double f_stop_hz,
                                                                  double trim_edge_mhz) {
    return scan::analyse_spectrum(psd_db, {f_start_hz, f_stop_hz, trim_edge_mhz}, settings.scan,
                                  templates, now_epoch());
}

void ServiceRuntime::record_slices(const std::vector<dsp::SliceDetection>& detections) {
    for (const auto& d : detections) {
        // Offset and fix are asked for again at each detection, so both callbacks must be set
        // before the first one. The match pointer refers into d, and is null without a match.
        tracker._record_detection(d.freq_mhz, d.power_db, d.snr_db, d.captured_epoch,
                                  d.match_info ? &*d.match_info : nullptr, pass_num,
                                  clock_offset_sec(), current_fix());
    }
}

}  // namespace orvane::service
