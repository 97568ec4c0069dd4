// 1 MHz slicing of a wideband spectrum: detection, matching and merging.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "compute/parallel_for.h"
#include "dsp/engine.h"
#include "dsp/fast_log.h"
#include "dsp/peak_search.h"
#include "dsp/scoring_kernels.h"

namespace orvane::dsp {

namespace {

constexpr int MIN_BINS = 16;
constexpr double MIN_SPAN_HZ = 0.9e6;
constexpr double MERGE_GRID_MHZ = 0.25;
// A matched peak within this distance of the reference's own centre is the
// reference itself; farther away it is a copy (harmonic, image, relay).
constexpr double PRIMARY_MAX_DIST_MHZ = 1.0;

double detection_sim(const SliceDetection& d) {
    return d.match_info ? d.match_info->sim : -1.0;
}

// Far wider than the rounding of the SNR's subtraction in double precision,
// far narrower than any level a user sets.
constexpr double LEVEL_MARGIN_DB = 1e-6;

// True when the slice's median is certainly above `level_db`: fewer than half
// of its bins (the lower middle rank) reach the level. Most slices of a block
// are quiet and fail the SNR gate this way with one vectorised counting pass,
// leaving the selection of a median (ten times dearer) to the few that may be
// active. The level is rounded up, with a margin, so the count only grows and
// a slice on the border is always left to the exact comparison. A NaN level
// gives true and NaN bins are never counted: the exact comparison finds a
// slice with either inactive anyway.
ORVANE_VECTOR_CLONES bool median_surely_above(std::span<const float> slice, double level_db) {
    const float level =
        std::nextafter(static_cast<float>(level_db + LEVEL_MARGIN_DB),
                       std::numeric_limits<float>::infinity());
    std::uint32_t at_or_below = 0;
    for (const float v : slice)
        at_or_below += v <= level ? 1u : 0u;
    const std::size_t n = slice.size();
    const std::size_t lower_rank = n % 2 == 1 ? n / 2 : n / 2 - 1;
    return at_or_below <= lower_rank;
}

// Per-thread buffers of a slice's examination, reused from block to block. A
// function's own thread_local objects are made only on the threads that run
// its declarations, so a slice examined on a helper thread takes them here.
struct SliceScratch {
    std::vector<float> median;
    FeatureVectors slice_vecs;
    std::vector<scoring::ShapeScore> shapes;
    std::vector<std::size_t> order;
};

SliceScratch& slice_scratch() {
    thread_local SliceScratch s;
    return s;
}

}  // namespace

SliceAnalysis Orvane20MHzEngine::analyze_20mhz_dump_per_1mhz(std::span<const float> psd_db,
                                                             double f_start_hz, double f_stop_hz,
                                                             const SliceAnalysisParams& params) {
    SliceAnalysis out;
    const std::size_t M = psd_db.size();
    const double span = f_stop_hz - f_start_hz;
    // The negated comparison also refuses a span that is not a number.
    if (M < static_cast<std::size_t>(MIN_BINS) || !(span >= MIN_SPAN_HZ) || !std::isfinite(span)) {
        return out;
    }
    const double h = span / static_cast<double>(M);
    const std::size_t b =
        static_cast<std::size_t>(std::max<std::int64_t>(MIN_BINS, round_half_even_int(1e6 / h)));

    std::size_t t = 0;
    if (params.trim_edge_mhz > 0.0 && span / 1e6 >= 2.0 * params.trim_edge_mhz + 1.0) {
        t = static_cast<std::size_t>(round_half_even_int(params.trim_edge_mhz * 1e6 / h));
    }
    std::size_t lo = t;
    std::size_t hi = M > t ? M - t : 0;
    if (hi < lo || hi - lo < b) {
        lo = 0;
        hi = M;
    }
    // A step wider than the spectrum behaves like one exactly as wide.
    const double step_bins = std::min(static_cast<double>(b) * std::max(0.1, params.slice_step_mhz),
                                      static_cast<double>(M) + 1.0);
    const std::size_t step =
        static_cast<std::size_t>(std::max<std::int64_t>(1, round_half_even_int(step_bins)));

    // Sources are prepared at most once per call, and not at all when the
    // caller's prepared list already fits this bin count.
    std::vector<PreparedSource> own_prepared;
    const std::vector<PreparedSource>* sources = params.prepared_sources;
    const bool have_raw = params.raw_sources != nullptr && !params.raw_sources->empty();
    if (sources == nullptr) {
        if (have_raw) {
            own_prepared = prepare_sources_for_bin_count(*params.raw_sources, static_cast<int>(b),
                                                         params.peak_center);
            sources = &own_prepared;
        }
    } else if (!sources->empty() && sources->front().vecs.bins != static_cast<int>(b) && have_raw) {
        own_prepared = prepare_sources_for_bin_count(*params.raw_sources, static_cast<int>(b),
                                                     params.peak_center);
        sources = &own_prepared;
    }
    const bool matching = sources != nullptr && !sources->empty();
    // Every slice has b bins, so whether a template can be scored against a
    // slice at all depends on the template alone.
    thread_local std::vector<char> source_comparable;
    source_comparable.clear();
    if (matching) {
        for (const PreparedSource& src : *sources) {
            source_comparable.push_back(src.vecs.cos_vec.size() == b &&
                                        scoring::has_direction(src.vecs));
        }
    }

    const double captured_epoch = params.captured_epoch ? *params.captured_epoch : now_epoch();
    const std::string captured_at = utc_iso_from_epoch(captured_epoch);

    std::vector<SliceDetection> found;
    int total = 0;
    int active = 0;
    // Which templates are comparable is the caller's, read by every thread.
    const std::vector<char>& comparable = source_comparable;
    // Fills `det` and returns true when the slice at `a` is active.
    auto examine = [&](std::size_t a, SliceDetection& det) {
        // The scratch of the thread examining the slice.
        SliceScratch& scratch = slice_scratch();
        std::vector<float>& median_scratch = scratch.median;
        FeatureVectors& slice_vecs = scratch.slice_vecs;
        std::vector<scoring::ShapeScore>& shapes = scratch.shapes;
        std::vector<std::size_t>& order = scratch.order;
        const std::span<const float> slice = psd_db.subspan(a, b);
        const std::size_t p = first_max_index(slice);
        const double peak = static_cast<double>(slice[p]);
        // Written as "not at least" so that a slice holding NaN is never active.
        if (!(peak >= params.power_thresh_db) ||
            median_surely_above(slice, peak - params.min_snr_db))
            return false;
        const double noise = median(slice, median_scratch);
        const double snr = peak - noise;
        if (!(snr >= params.min_snr_db))
            return false;
        const double start_mhz = (f_start_hz + static_cast<double>(a) * h) / 1e6;
        const double end_mhz = (f_start_hz + static_cast<double>(a + b) * h) / 1e6;
        const double freq_mhz = (f_start_hz + (static_cast<double>(a + p) + 0.5) * h) / 1e6;
        if (freq_mhz < params.band_min_mhz || freq_mhz > params.band_max_mhz)
            return false;

        det.freq_mhz = freq_mhz;
        det.slice_start_mhz = start_mhz;
        det.slice_end_mhz = end_mhz;
        det.power_db = peak;
        det.noise_floor_db = noise;
        det.snr_db = snr;
        det.captured_epoch = captured_epoch;
        det.captured_at = captured_at;
        if (matching) {
            // The slice's median is its noise floor, found above.
            prepare_slice_vectors_with_floor_into(slice, noise, params.peak_center, slice_vecs);
            const bool slice_directed = scoring::has_direction(slice_vecs);
            // The shape parts of every comparable template first. The best is
            // the first template (by index) of the largest composite; without
            // NaN that is the largest in the order (composite, then lower
            // index), whatever order the templates are scored in. Scored by
            // falling bound, the best is found early, and a template whose
            // bound cannot beat it, or lies below what another template surely
            // reaches (its composite without the divergence part), never pays
            // for the divergence. A NaN anywhere compares false both ways:
            // then every template is scored, in index order.
            shapes.resize(sources->size());
            order.clear();
            double surely_reached = -std::numeric_limits<double>::infinity();
            bool can_skip = true;
            for (std::size_t i = 0; i < sources->size(); ++i) {
                if (!(slice_directed && comparable[i]))
                    continue;
                shapes[i] =
                    scoring::score_shape(slice_vecs, (*sources)[i].vecs, params.peak_center);
                const double floor_pct = scoring::composite_floor(shapes[i]);
                const double bound_pct = scoring::composite_bound(shapes[i]);
                can_skip = can_skip && !std::isnan(floor_pct) && !std::isnan(bound_pct);
                surely_reached = std::max(surely_reached, floor_pct);
                order.push_back(i);
            }
            const PreparedSource* best_src = nullptr;
            ScoreResult best;
            std::size_t best_i = 0;
            auto consider = [&](std::size_t i, const ScoreResult& sc) {
                if (best_src == nullptr || sc.composite_pct > best.composite_pct ||
                    (sc.composite_pct == best.composite_pct && i < best_i)) {
                    best = sc;
                    best_src = &(*sources)[i];
                    best_i = i;
                }
            };
            if (can_skip) {
                for (std::size_t i = 0; i < sources->size(); ++i) {
                    if (!(slice_directed && comparable[i]))
                        consider(i,
                                 score_vectors(slice_vecs, (*sources)[i].vecs, params.peak_center));
                }
                std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                    return scoring::composite_bound(shapes[x]) >
                           scoring::composite_bound(shapes[y]);
                });
                for (const std::size_t i : order) {
                    const double bound_pct = scoring::composite_bound(shapes[i]);
                    const bool beaten =
                        best_src != nullptr && (bound_pct < best.composite_pct ||
                                                (bound_pct == best.composite_pct && i > best_i));
                    if (bound_pct < surely_reached || beaten)
                        continue;
                    consider(i, scoring::finish_score(slice_vecs, (*sources)[i].vecs, shapes[i]));
                }
            } else {
                for (std::size_t i = 0; i < sources->size(); ++i) {
                    const PreparedSource& src = (*sources)[i];
                    consider(i, slice_directed && comparable[i]
                                    ? scoring::finish_score(slice_vecs, src.vecs, shapes[i])
                                    : score_vectors(slice_vecs, src.vecs, params.peak_center));
                }
            }
            MatchInfo mi;
            mi.ref = best_src->name;
            mi.sim = best.composite_pct;
            mi.matched = mi.sim >= params.match_thresh_pct;
            if (!mi.matched) {
                mi.tag = TAG_NO_MATCH;
            } else if (std::fabs(freq_mhz - best_src->freq_mhz) <= PRIMARY_MAX_DIST_MHZ) {
                mi.tag = TAG_PRIMARY;
            } else {
                mi.tag = TAG_DUPLICATE;
            }
            mi.has_metrics = true;
            mi.cos_pct = best.cos_pct;
            mi.corr_pct = best.corr_pct;
            mi.js_pct = best.js_pct;
            mi.kl_div = best.kl_div;
            mi.euc_dist = best.euc_dist;
            mi.snr_db = snr;
            det.match_info = std::move(mi);
        }
        return true;
    };

    // The last whole 1 MHz of the usable window is always examined, even when
    // the step does not land on it.
    const std::size_t last_start = hi - b;
    const bool sliceable = hi >= b && last_start >= lo;
    if (sliceable && params.parallel != nullptr && params.parallel->lanes() > 1) {
        // Slices on several threads, each into its own slot, gathered in
        // slice order: the same detections as one after the other.
        std::size_t count = (last_start - lo) / step + 1;
        if (lo + (count - 1) * step < last_start)
            ++count;
        // The caller's slots, reached by the helpers through references (a
        // thread_local's name stands for each thread's own object).
        thread_local std::vector<SliceDetection> slot_store;
        thread_local std::vector<char> active_store;
        std::vector<SliceDetection>& slots = slot_store;
        std::vector<char>& is_active = active_store;
        slots.assign(count, SliceDetection{});
        is_active.assign(count, 0);
        params.parallel->run(count, [&](std::size_t i) {
            const std::size_t a = std::min(lo + i * step, last_start);
            is_active[i] = examine(a, slots[i]) ? 1 : 0;
        });
        total = static_cast<int>(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (is_active[i] != 0)
                found.push_back(std::move(slots[i]));
        }
        active = static_cast<int>(found.size());
    } else if (sliceable) {
        bool any = false;
        std::size_t prev = 0;
        auto one = [&](std::size_t a) {
            ++total;
            SliceDetection det;
            if (examine(a, det)) {
                ++active;
                found.push_back(std::move(det));
            }
        };
        for (std::size_t a = lo; a <= last_start; a += step) {
            one(a);
            any = true;
            prev = a;
        }
        if (!any || last_start > prev)
            one(last_start);
    }

    if (found.size() >= 2 && params.slice_step_mhz < 1.0) {
        // One detection per 0.25 MHz grid point, in first-seen order.
        std::unordered_map<std::int64_t, std::size_t> slot_of_key;
        std::vector<SliceDetection> merged;
        merged.reserve(found.size());
        for (SliceDetection& d : found) {
            const std::int64_t key = round_half_even_int(d.freq_mhz / MERGE_GRID_MHZ);
            auto [it, inserted] = slot_of_key.emplace(key, merged.size());
            if (inserted) {
                merged.push_back(std::move(d));
                continue;
            }
            SliceDetection& kept = merged[it->second];
            const double s_new = detection_sim(d);
            const double s_old = detection_sim(kept);
            if (s_new > s_old || (s_new == s_old && d.power_db > kept.power_db)) {
                kept = std::move(d);
            }
        }
        found = std::move(merged);
    }

    out.detections = std::move(found);
    out.diagnostics.slices_total = total;
    out.diagnostics.slices_active = active;
    out.diagnostics.bins_per_mhz = static_cast<int>(b);
    out.diagnostics.hz_per_bin = h;
    return out;
}

}  // namespace orvane::dsp
