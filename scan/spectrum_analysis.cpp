/*
 * Runs the 1 MHz slice analysis on one spectrum with a scan's settings and repacks the detections
 * into a batch tagged with a pass number. The two steps are separate, so a caller can skip the
 * batch when nothing was found. Templates come from the shared cache, prepared for this spectrum's
 * bin width.
 */
#include "scan/spectrum_analysis.h"

#include "dsp/engine.h"

namespace orvane::scan {

std::vector<dsp::SliceDetection> analyse_spectrum(const std::vector<float>& psd_db,
                                                  const SpectrumSpan& span,
                                                  const ScanSettings& sc,
                                                  TemplateCache& templates,
                                                  double captured_epoch) {
    dsp::SliceAnalysisParams p;
    // Held for the call: the cache may drop this value meanwhile.
    PreparedTemplates prepared;
    // Both source pointers are set together or not at all. 20 MHz over 4000 values is 5000 Hz per
    // bin, which asks for templates of 200 bins per MHz.
    if (sc.do_sig_match && !templates.raw().empty()) {
        prepared = templates.prepared(
            bins_per_mhz_of(span.f_stop_hz - span.f_start_hz, psd_db.size()));
        p.raw_sources = &templates.raw();
        p.prepared_sources = prepared.get();
    }
    p.power_thresh_db = sc.power_thresh_db;
    p.min_snr_db = sc.min_snr_db;
    p.slice_step_mhz = sc.slice_step_mhz;
    p.trim_edge_mhz = span.trim_edge_mhz;
    p.peak_center = sc.peak_center;
    p.match_thresh_pct = sc.match_thresh_pct;
    p.band_min_mhz = sc.start_mhz;
    p.band_max_mhz = sc.stop_mhz;
    p.captured_epoch = captured_epoch;
    return dsp::Orvane20MHzEngine::analyze_20mhz_dump_per_1mhz(psd_db, span.f_start_hz,
                                                               span.f_stop_hz, p)
        .detections;
}

DetectionBatch batch_of(const std::vector<dsp::SliceDetection>& detections,
                        std::int64_t pass_num) {
    DetectionBatch batch;
    batch.pass_num = pass_num;
    batch.items.reserve(detections.size());
    for (const auto& d : detections)
        batch.items.push_back({d.freq_mhz, d.power_db, d.snr_db, d.match_info, d.captured_epoch});
    return batch;
}

}  // namespace orvane::scan
