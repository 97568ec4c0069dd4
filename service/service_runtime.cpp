#include "service/service_runtime.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "dsp/engine.h"

namespace orvane::service {

const std::vector<dsp::PreparedSource>& TemplateCache::prepared(int bins_per_mhz) {
    auto it = prepared_.find(bins_per_mhz);
    if (it == prepared_.end()) {
        it = prepared_
                 .emplace(bins_per_mhz,
                          dsp::Orvane20MHzEngine::prepare_sources_for_bin_count(raw_, bins_per_mhz))
                 .first;
    }
    return it->second;
}

int bins_per_mhz_of(double span_hz, std::size_t n) {
    if (n == 0)
        return 16;
    const double hz_per_bin = span_hz / static_cast<double>(n);
    if (!(hz_per_bin > 0.0))
        return 16;
    return static_cast<int>(
        std::max<std::int64_t>(16, round_half_even_int(1000000.0 / hz_per_bin)));
}

std::vector<dsp::SliceDetection> ServiceRuntime::analyse_spectrum(const std::vector<float>& psd_db,
                                                                  double f_start_hz,
                                                                  double f_stop_hz,
                                                                  double trim_edge_mhz) {
    const scan::ScanSettings& sc = settings.scan;
    dsp::SliceAnalysisParams p;
    const bool matching = sc.do_sig_match && !templates.raw().empty();
    if (matching) {
        p.raw_sources = &templates.raw();
        p.prepared_sources =
            &templates.prepared(bins_per_mhz_of(f_stop_hz - f_start_hz, psd_db.size()));
    }
    p.power_thresh_db = sc.power_thresh_db;
    p.min_snr_db = sc.min_snr_db;
    p.slice_step_mhz = sc.slice_step_mhz;
    p.trim_edge_mhz = trim_edge_mhz;
    p.peak_center = sc.peak_center;
    p.match_thresh_pct = sc.match_thresh_pct;
    p.band_min_mhz = sc.start_mhz;
    p.band_max_mhz = sc.stop_mhz;
    p.captured_epoch = now_epoch();
    return dsp::Orvane20MHzEngine::analyze_20mhz_dump_per_1mhz(psd_db, f_start_hz, f_stop_hz, p)
        .detections;
}

void ServiceRuntime::record_slices(const std::vector<dsp::SliceDetection>& detections) {
    for (const auto& d : detections) {
        tracker._record_detection(d.freq_mhz, d.power_db, d.snr_db, d.captured_epoch,
                                  d.match_info ? &*d.match_info : nullptr, pass_num,
                                  clock_offset_sec(), current_fix());
    }
}

}  // namespace orvane::service
