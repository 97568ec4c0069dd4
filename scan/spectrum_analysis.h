#pragma once
// The analysis of one spectrum: the 1 MHz slice analysis with the run's
// thresholds and templates, and its detections as a batch for tracking. A
// function of its inputs, callable from any thread.
#include <cstdint>
#include <vector>

#include "dsp/records.h"
#include "scan/detection_batch.h"
#include "scan/scan_plan.h"
#include "scan/template_cache.h"

namespace orvane::scan {

struct SpectrumSpan {
    double f_start_hz = 0.0;
    double f_stop_hz = 0.0;
    double trim_edge_mhz = 0.0;
};

// Detections of `psd_db` over the span with the settings' power threshold,
// minimum SNR, slice step, peak-centre flag, match threshold and band (start
// to stop); templates are compared when matching is on and any are loaded.
std::vector<dsp::SliceDetection> analyse_spectrum(const std::vector<float>& psd_db,
                                                  const SpectrumSpan& span,
                                                  const ScanSettings& settings,
                                                  TemplateCache& templates,
                                                  double captured_epoch);

// One batch item per detection, in order, with its SNR, match and capture time.
DetectionBatch batch_of(const std::vector<dsp::SliceDetection>& detections,
                        std::int64_t pass_num);

}  // namespace orvane::scan
