/*
 * Merges detections into one live entry per frequency key, ages entries that passes stop seeing,
 * and returns the effects of each operation as a TrackerDelta for the caller to apply. A batch
 * goes item by item through register_item, which drops baseline frequencies and suppressed
 * detections, then creates or updates an entry. discovered_ holds the live entries; history_
 * shares the same objects, so an update shows in both and a faded entry stays readable. A scan
 * starts with begin_scan, registers batches as they come, and ages its entries after a completed
 * pass. The methods take no lock, so calls must not overlap.
 */
#include "scan/desktop_tracker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

namespace {

// Compared by exact text here, in the row tags and in the tag column, so the matcher's placeholder
// has to carry this same string.
constexpr const char* TAG_PENDING_IQ = "Pending IQ";

bool is_placeholder(const dsp::MatchInfo& m) {
    return m.tag == TAG_PENDING_IQ;
}

// The legacy sweep's placeholder is the only result without a similarity.
std::optional<double> similarity_of(const dsp::MatchInfo* m) {
    // No match at all and a placeholder both give an empty value, which callers show differently
    // from a real similarity of 0.
    if (m == nullptr || is_placeholder(*m))
        return std::nullopt;
    return m->sim;
}

std::string fading_status(std::int64_t missed, std::int64_t max_missed) {
    return fmt::format("Fading ({}/{})", missed, max_missed);
}

// Takes the strings out of the result, so anything that still reads it, such as
// build_server_identification, has to run before this call.
void move_diagnostics(DesktopDiscoveryEntry& e, diag::DiagnosticResult&& dr) {
    e.rf_diag = std::move(dr.rf_diag);
    e.band_hint = std::move(dr.band_hint);
    e.stability = std::move(dr.stability);
    e.motion = std::move(dr.motion);
    e.is_spur = dr.is_spur;
    e.harmonic_of = dr.harmonic_of;
}

// Appends " | [rf_diag]" unless the diagnosis is empty or "--".
void append_diag_note(fmt::memory_buffer& out, const std::string& rf_diag) {
    // The trimmed view serves only the test; the note prints the text as it was stored.
    const std::string_view text = trim_view(rf_diag);
    if (text.empty() || text == "--")
        return;
    fmt::format_to(fmt::appender(out), " | [{}]", rf_diag);
}

}  // namespace

// ---- free rules ----

bool _entry_passes_upstream_filters(const DesktopDiscoveryEntry& entry,
                                    const UpstreamFilters& filters) {
    // The position test is a gate on its own: an entry without both coordinates fails even if it
    // would pass the match filters below.
    if (filters.gps_only && (!entry.lat || !entry.lon))
        return false;
    // With both match filters on, passing either one is enough. The signature test also takes
    // raw_sources_present into account, while the type test passes false in its place.
    if (filters.signature_matches_only || filters.type_matches_only) {
        const diag::IdentityFields fields{entry.match_tag, entry.signal_type, entry.band_hint,
                                          entry.is_spur};
        const bool by_signature = filters.signature_matches_only &&
                                  diag::RFDiagnosticAnalyzer::is_identified_signal_match(
                                      fields, filters.raw_sources_present);
        const bool by_type = filters.type_matches_only &&
                             diag::RFDiagnosticAnalyzer::is_identified_signal_match(fields, false);
        return by_signature || by_type;
    }
    return true;
}

// Built from the entry's exact frequency, not from its merge key. The key can therefore change
// when a stronger sighting moves freq_mhz, and it must not be used to look up a row in
// discovered_.
std::int64_t desktop_pending_key(const DesktopDiscoveryEntry& entry) {
    return key_id(exact_freq_mhz(entry.freq_mhz));
}

// Turns the text of the limit field into a pass count of at least 1. Text that is not a finite
// number gives 3; "2.9" is cut to 2, while "0.5" and "-4" both end up as 1.
std::int64_t _get_fade_max_passes(std::string_view spin_text) {
    double v = 0.0;
    if (!parse_number_text(spin_text, v) || !std::isfinite(v))
        return 3;
    // A limit beyond any run's pass count behaves like no fading at all.
    constexpr double CEILING = 1e12;
    // The clamp has to come before the cast, because converting a double outside the int64 range
    // is undefined. "1e30" becomes 1e12 this way.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::clamp(v, -CEILING, CEILING)));
}

// The wall clock stamps records, the monotonic one measures the chart's redraw interval, and the
// third function turns an epoch into local time of day.
TrackerClock system_tracker_clock() {
    return TrackerClock{[] { return now_epoch(); }, [] { return monotonic_sec(); },
                        [](double ep) { return local_time_text(ep, "%H:%M:%S"); }};
}

FixSnapshot fix_snapshot_of(const gps::GpsSnapshot& snap) {
    return FixSnapshot{snap.fix.lat, snap.fix.lon, snap.fix.alt, snap.fix.mode};
}

// Passes on only the coordinates and the altitude; the fix mode is left at GpsFix's default and so
// has no part in the text.
std::string formatted_position(const FixSnapshot& fix) {
    gps::GpsFix f;
    f.lat = fix.lat;
    f.lon = fix.lon;
    f.alt = fix.alt;
    return gps::format_gps_position(f);
}

// True when the caller has nothing to apply. A field added to TrackerDelta must be tested here
// too, or a delta carrying only that field would count as empty.
bool TrackerDelta::empty() const {
    return rows_removed.empty() && rows_inserted.empty() && rows_dirty.empty() && !scroll_to_row &&
           feed_lines.empty() && event_rows.empty() && upstream_copies.empty() && !summary_dirty &&
           !check_summary_flush && !redraw_chart && !refresh_status;
}

// ---- the delta of one operation ----

// Keeps the row lists consistent while one operation runs: a row inserted and
// then evicted in the same batch never reaches the views, and a row that is
// about to be inserted needs no refresh.
class DesktopTracker::DeltaBuilder {
  public:
    // Methods write feed lines, event rows and flags straight into this, but row changes go
    // through insert, remove and mark_dirty, since finish() works out the final row lists.
    TrackerDelta delta;

    // The index stored for the key stays valid because inserts_ only grows; a removal just clears
    // the flag at the same index in alive_.
    void insert(std::int64_t key, double merge_key, std::int64_t order) {
        inserted_.emplace(key, inserts_.size());
        inserts_.push_back(RowInsert{key, tree_row_id(merge_key), _get_order_tier(order)});
        alive_.push_back(true);
    }

    // Two cases: a row inserted by this same operation is struck out and no removal is reported,
    // while a row the views already hold is reported as removed. Either way its pending refresh is
    // dropped.
    void remove(std::int64_t key, double merge_key) {
        dirty_.erase(key);
        if (auto it = inserted_.find(key); it != inserted_.end()) {
            alive_[it->second] = false;
            inserted_.erase(it);
            return;
        }
        delta.rows_removed.push_back(RowRemoval{key, tree_row_id(merge_key)});
    }

    // The set filters out repeats and the vector keeps the order of first marking, so a key seen
    // five times in one batch is refreshed once.
    void mark_dirty(std::int64_t key) {
        if (inserted_.count(key) == 0 && dirty_.insert(key).second)
            dirty_order_.push_back(key);
    }

    void upstream(std::int64_t key, const DesktopDiscoveryEntry& entry) {
        // Later copies of the same key replace earlier ones in the pending
        // map anyway; keep one per key in its first place.
        auto [it, fresh] = upstream_index_.emplace(key, delta.upstream_copies.size());
        // The first copy fixes the position and later ones overwrite its content, so the copy sent
        // on reflects the entry as it stood at the last call.
        if (fresh)
            delta.upstream_copies.push_back(UpstreamCopy{key, entry});
        else
            delta.upstream_copies[it->second].entry = entry;
    }

    // Ends the builder: the row lists are settled and the delta is moved out, so it may be called
    // only once, as the last step of an operation.
    TrackerDelta finish() {
        for (std::size_t i = 0; i < inserts_.size(); ++i) {
            if (alive_[i])
                delta.rows_inserted.push_back(std::move(inserts_[i]));
        }
        // Scrolls to the newest row that survived the operation; without a surviving insert the
        // field stays unset and the view is not moved.
        if (!delta.rows_inserted.empty())
            delta.scroll_to_row = delta.rows_inserted.back().row_id;
        // A key may have been removed after it was marked, so the order list is checked against
        // the set before a refresh is reported.
        for (std::int64_t key : dirty_order_) {
            if (dirty_.count(key) != 0)
                delta.rows_dirty.push_back(key);
        }
        return std::move(delta);
    }

  private:
    // Rows inserted by this operation, with a tombstone for those evicted
    // again before it ended.
    std::vector<RowInsert> inserts_;
    // Runs parallel to inserts_: both get one element per insert() and neither is ever shortened.
    std::vector<bool> alive_;
    // Maps a key to its index in inserts_, and holds only rows that were inserted and not removed
    // again.
    std::unordered_map<std::int64_t, std::size_t> inserted_;
    std::unordered_set<std::int64_t> dirty_;
    std::vector<std::int64_t> dirty_order_;
    // Maps a pending key to its index in delta.upstream_copies.
    std::unordered_map<std::int64_t, std::size_t> upstream_index_;
};

// ---- DesktopTracker ----

DesktopTracker::DesktopTracker(diag::RFDiagnosticAnalyzer& diagnostics, TrackerClock clock)
    : diagnostics_(diagnostics), clock_(std::move(clock)) {
    // Each missing function is filled in separately, so a caller can replace a single clock and
    // keep the system's for the others.
    const TrackerClock sys = system_tracker_clock();
    if (!clock_.wall_epoch)
        clock_.wall_epoch = sys.wall_epoch;
    if (!clock_.monotonic_sec)
        clock_.monotonic_sec = sys.monotonic_sec;
    if (!clock_.local_hms)
        clock_.local_hms = sys.local_hms;
}

// Prepares for a new run of passes without dropping the live entries. Settings are copied, pass
// counting restarts at 1 and the old baseline is forgotten, while entries, history and order
// numbers carry on.
TrackerDelta DesktopTracker::begin_scan(const ScanSettings& settings) {
    merge_res_mhz_ = std::max(MIN_MERGE_RES_MHZ, settings.res_mhz);
    baseline_enabled_ = settings.baseline_enabled;
    continuous_ = settings.continuous;
    pass_count_ = 1;
    baseline_freqs_.clear();

    DeltaBuilder out;
    for (auto& [key, ptr] : discovered_.entries()) {
        DesktopDiscoveryEntry& e = *ptr;
        // Read before the fields are reset below, since only rows that were drawn as fading need a
        // refresh.
        const bool shown_fading = e.missed_passes != 0 || e.fade_alpha != 1.0;
        // Pass numbers restart with the scan, so a last_pass kept from the previous one would make
        // the entry look recently seen. With 0, an entry that is not seen again has missed 1 pass
        // when pass 1 completes, 2 after pass 2, and so on.
        e.last_pass = 0;
        e.missed_passes = 0;
        e.fade_alpha = 1.0;
        // The row's fade label and colour follow the missed passes.
        if (shown_fading) {
            dirty_rows_.insert(key);
            out.mark_dirty(key);
        }
    }
    return out.finish();
}

// Registers the items in order under one position and one set of filters, collecting their effects
// in a single builder. That is what lets an insert and a later eviction within the batch cancel
// out.
TrackerDelta DesktopTracker::_register_unified_batch_ui(const DetectionBatch& batch,
                                                        const FixSnapshot& fix,
                                                        const UpstreamFilters& filters) {
    DeltaBuilder out;
    out.delta.feed_lines.reserve(batch.items.size());
    out.delta.event_rows.reserve(batch.items.size());
    const std::string gps_str = formatted_position(fix);
    // Read once, so items without a capture time of their own share the same stamp.
    const double fallback_epoch = clock_.wall_epoch();
    bool chart_needed = false;
    // Carries the formatted times from one item to the next; items of one capture follow each
    // other, and their stamp is then formatted once.
    StampTexts stamps;
    for (const DetectionItem& item : batch.items) {
        register_item(item, batch.pass_num, batch.bypass_baseline, fix, gps_str, fallback_epoch,
                      filters, out, chart_needed, stamps);
    }
    if (chart_needed) {
        // However many items ask for it, a batch causes at most one redraw, and only when more
        // than the interval has passed since the last one granted here. The first request goes
        // through because no earlier time is stored.
        const double now = clock_.monotonic_sec();
        if (!last_chart_redraw_mono_ ||
            now - *last_chart_redraw_mono_ > CHART_REDRAW_INTERVAL_SEC) {
            last_chart_redraw_mono_ = now;
            out.delta.redraw_chart = true;
        }
    }
    return out.finish();
}

// Runs a single item through the normal batch path. The baseline is bypassed, as otherwise a
// continuous baseline scan would only learn the item in pass 1, or ignore it later if its
// frequency had been learned.
TrackerDelta DesktopTracker::register_verification(const DetectionItem& item,
                                                   const FixSnapshot& fix,
                                                   const UpstreamFilters& filters) {
    DetectionBatch batch;
    batch.items.push_back(item);
    // The count is 0 after clear(), while entries are recorded from pass 1 upwards.
    batch.pass_num = std::max<std::int64_t>(1, pass_count_);
    batch.bypass_baseline = true;
    return _register_unified_batch_ui(batch, fix, filters);
}

// Registers the items as a pass of their own, with the baseline bypassed. The merge resolution set
// here remains for later batches until begin_scan takes it from the settings again.
TrackerDelta DesktopTracker::register_self_test(std::vector<DetectionItem> items,
                                                const FixSnapshot& fix,
                                                const UpstreamFilters& filters) {
    pass_count_ = std::max<std::int64_t>(1, pass_count_ + 1);
    merge_res_mhz_ = SELF_TEST_MERGE_RES_MHZ;
    DetectionBatch batch;
    batch.items = std::move(items);
    batch.pass_num = pass_count_;
    batch.bypass_baseline = true;
    return _register_unified_batch_ui(batch, fix, filters);
}

// Writes the verdict into the live entry and refreshes its row; an entry that has since faded or
// been evicted gives an empty delta. The next sighting that is not suppressed replaces the text
// with its own diagnosis.
TrackerDelta DesktopTracker::apply_rf_check_verdict(double key_mhz, const std::string& summary) {
    DeltaBuilder out;
    const std::int64_t key = key_id(key_mhz);
    const EntryPtr* found = discovered_.find(key);
    if (found == nullptr)
        return out.finish();
    (*found)->rf_diag = summary;
    // A changed row is recorded twice: in the delta of this operation, and in dirty_rows_, which
    // outlives it and is drained by take_dirty_rows.
    dirty_rows_.insert(key);
    out.mark_dirty(key);
    return out.finish();
}

// Takes one detection through three stages: the baseline gate, the diagnosis, which can suppress
// it, and then either a new entry or an update of the live one. Effects go to `out`, and
// chart_needed is only ever set, so the caller decides once per batch.
void DesktopTracker::register_item(const DetectionItem& item, std::int64_t pass_num,
                                   bool bypass_baseline, const FixSnapshot& fix,
                                   const std::string& gps_str, double fallback_epoch,
                                   const UpstreamFilters& filters, DeltaBuilder& out,
                                   bool& chart_needed, StampTexts& stamps) {
    const double captured = item.captured_epoch.value_or(fallback_epoch);
    if (stamps.epoch != captured) {
        stamps.epoch = captured;
        stamps.local = clock_.local_hms(captured);
        stamps.iso = utc_iso_from_epoch(captured);
    }
    const std::string& local_text = stamps.local;
    const std::string& iso_text = stamps.iso;
    // Detections that share the merged key id belong to one entry. The key names the row and finds
    // the entry, while the exact frequency is what gets displayed and identified.
    const FreqKey fk = freq_key(item.freq_mhz, merge_res_mhz_);
    const double exact = fk.exact_mhz;
    const double key_mhz = fk.key_mhz;
    const std::int64_t key = fk.id;

    // Pass 1 of a continuous baseline scan only learns what is always there.
    if (!bypass_baseline && baseline_enabled_ && continuous_) {
        // Learned keys produce no entry, event or feed line. The set is bounded; once it is full,
        // further keys are not learned. From pass 2 on, a key found in the set is ignored in the
        // same silent way.
        if (pass_num <= 1) {
            if (baseline_freqs_.size() < MAX_BASELINE_FREQS)
                baseline_freqs_.insert(key);
            return;
        }
        if (baseline_freqs_.count(key) != 0)
            return;
    }

    // Null means the item was never compared, which the code below treats differently from a
    // comparison that found nothing.
    const dsp::MatchInfo* match = item.match_info ? &*item.match_info : nullptr;

    diag::DetectionInput din;
    // The diagnosis gets the merged frequency, so repeated sightings of one entry reach it under
    // the same number even when their exact frequencies differ slightly.
    din.freq_mhz = key_mhz;
    din.power_db = item.power_db;
    din.pass_num = pass_num;
    din.lat = fix.lat;
    din.lon = fix.lon;
    din.gps_mode = fix.mode;
    din.epoch = captured;

    if (EntryPtr* found = discovered_.find(key); found == nullptr) {
        while (discovered_.size() >= MAX_ACTIVE_DISCOVERED)
            evict_oldest(out);

        diag::DiagnosticResult dr = diagnostics_.evaluate_detection(din);
        if (dr.suppress)
            return;

        // The number is taken only after the suppression test, so suppressed detections leave no
        // gaps: after #7 the next entry listed is #8.
        const std::int64_t order_num = order_counter_ + 1;
        order_counter_ = order_num;
        const double snr = match ? match->snr_db : 0.0;
        // Reads dr through the pointer, so it must come before move_diagnostics empties the
        // strings.
        diag::ServerIdentification ident =
            diag::RFDiagnosticAnalyzer::build_server_identification(exact, &dr, match, snr);

        auto ptr = std::make_shared<DesktopDiscoveryEntry>();
        DesktopDiscoveryEntry& e = *ptr;
        e.order = order_num;
        e.merge_key = key_mhz;
        e.freq_mhz = exact;
        e.power_db = e.max_db = item.power_db;
        e.first_pass = e.last_pass = pass_num;
        e.missed_passes = 0;
        e.fade_alpha = 1.0;
        e.status = "Active";
        e.first_seen = e.last_seen = local_text;
        e.first_seen_iso = e.last_seen_iso = e.captured_at = iso_text;
        e.first_seen_epoch = e.last_seen_epoch = e.captured_epoch = captured;
        e.hits = 1;
        e.lat = fix.lat;
        e.lon = fix.lon;
        e.alt = fix.alt;
        e.gps_mode = fix.mode;
        e.gps_str = gps_str;
        e.match_tag = std::move(ident.match_tag);
        e.match_ref = std::move(ident.match_ref);
        // Taken from the match itself, not from the identification, so a failed comparison still
        // keeps its percentage for display.
        e.match_sim = similarity_of(match);
        e.signal_type = std::move(ident.signal_type);
        move_diagnostics(e, std::move(dr));
        // Says that a real comparison took place, not that it succeeded; a placeholder does not
        // count.
        e.verified = match != nullptr && !is_placeholder(*match);

        // The live map and the history get the same object, so later updates, and the change to
        // Inactive, need to be written only once.
        discovered_.put(key, ptr);
        push_history(ptr);
        matched_count_stale_ = true;

        // The feed line is written in one buffer, its optional parts in place.
        fmt::memory_buffer line;
        const fmt::appender to(line);
        fmt::format_to(to,
                       FMT_COMPILE("[NEW #{}] {:.4f} MHz | Power: {:.1f} dB | Pass {} @ {} | GPS: {}"),
                       order_num, exact, item.power_db, pass_num, local_text, gps_str);
        // The note depends on the match: a hit shows its tag, reference and similarity, a
        // placeholder shows as pending, and a failed comparison shows its percentage. An item that
        // was never compared gets no note.
        if (match != nullptr && match->matched) {
            push_duplicate(DuplicateMatch{key_mhz, e.match_ref, e.match_sim.value_or(0.0),
                                          e.power_db, e.match_tag});
            fmt::format_to(to, " | [✓ {}] {} ({:.1f}%){}", e.match_tag, e.match_ref,
                           e.match_sim.value_or(0.0), _format_metric_detail(match));
        } else if (match != nullptr && is_placeholder(*match)) {
            fmt::format_to(to, " | [Pending IQ Match]");
        } else if (e.match_sim) {
            fmt::format_to(to, " | [No Match {:.1f}%]{}", *e.match_sim,
                           _format_metric_detail(match));
        }
        append_diag_note(line, e.rf_diag);

        // These calls come last because the upstream copy and the event row are copies of the
        // entry, and must be taken once its fields are filled in.
        out.insert(key, key_mhz, order_num);
        queue_upstream(e, filters, out);
        write_event("NEW", e, out);
        out.delta.summary_dirty = true;
        out.delta.feed_lines.push_back(fmt::to_string(line));
        chart_needed = true;
        return;
    } else {
        // A further sighting of a live entry. The order of the steps matters: the old fade state
        // and the old maximum are each read before they are overwritten.
        DesktopDiscoveryEntry& e = **found;
        diag::DiagnosticResult dr = diagnostics_.evaluate_detection(din);
        if (dr.suppress)
            return;

        // Kept because missed_passes is reset below; a signal returning from fading changes the
        // chart even if its power sets no new maximum.
        const bool was_fading = e.missed_passes > 0;
        // Ties go to the later sighting.
        if (item.power_db >= e.max_db)
            e.freq_mhz = exact;
        // power_db follows the latest sighting while max_db only rises. With a maximum of -40, a
        // sighting at -52 shows -52 as power and changes neither the maximum nor the frequency.
        e.power_db = item.power_db;
        // An entry without a match is identified afresh at each sighting, as the new diagnosis may
        // say more. Once matched, its tag, reference and type are left alone here, so a weaker
        // result cannot erase them.
        if (!is_matched_tag(e.match_tag)) {
            // Desktop entries carry no SNR.
            diag::ServerIdentification ident =
                diag::RFDiagnosticAnalyzer::build_server_identification(e.freq_mhz, &dr, nullptr,
                                                                        0.0);
            e.match_tag = std::move(ident.match_tag);
            e.match_ref = std::move(ident.match_ref);
            e.signal_type = std::move(ident.signal_type);
        }
        move_diagnostics(e, std::move(dr));
        e.last_seen = local_text;
        e.last_seen_iso = iso_text;
        // Captures of one pass may be registered out of order (pool workers).
        e.last_seen_epoch = std::max(e.last_seen_epoch, captured);
        e.captured_at = iso_text;
        e.captured_epoch = captured;
        // A late item from an earlier pass must not set this back, or the entry would fade too
        // soon.
        e.last_pass = std::max(e.last_pass, pass_num);
        e.missed_passes = 0;
        e.fade_alpha = 1.0;
        e.status = "Active";
        ++e.hits;
        if (was_fading)
            chart_needed = true;
        // The first position seen with the signal is the one kept.
        if (!e.lat && fix.lat && fix.lon) {
            e.lat = fix.lat;
            e.lon = fix.lon;
            e.alt = fix.alt;
            e.gps_mode = fix.mode;
            e.gps_str = gps_str;
        }
        // Must follow the frequency choice above, which compares the same power with the old
        // maximum.
        if (item.power_db > e.max_db) {
            e.max_db = item.power_db;
            chart_needed = true;
        }
        if (match != nullptr && !is_placeholder(*match)) {
            e.verified = true;
            const double new_sim = similarity_of(match).value_or(-1.0);
            // An unmatched entry accepts any hit. A matched one needs a strictly higher
            // similarity: 91.0 replaces 88.5, but a second 91.0 changes nothing and writes no
            // event. A missing old similarity counts as -1.
            const double old_sim = e.match_sim.value_or(-1.0);
            // A match is only ever replaced by a better one.
            if (match->matched && (!is_matched_tag(e.match_tag) || new_sim > old_sim)) {
                // A hit that carries no tag is filed as a primary match, so that the entry is
                // counted as matched.
                e.match_tag = match->tag.empty() ? std::string(dsp::TAG_PRIMARY) : match->tag;
                e.match_ref = match->ref;
                e.match_sim = new_sim;
                push_duplicate(
                    DuplicateMatch{key_mhz, e.match_ref, new_sim, e.max_db, e.match_tag});
                // The entry is shared with the history, so a new tag there makes the cached count
                // wrong.
                matched_count_stale_ = true;
                write_event("MATCH", e, out);
                out.delta.summary_dirty = true;
                out.delta.feed_lines.push_back(fmt::format(
                    "[✓ MATCH #{}] {} MHz -> {} | {} ({:.1f}%){} | GPS: {}", e.order,
                    format_g(key_mhz), e.match_tag, e.match_ref, new_sim,
                    _format_metric_detail(match), gps_str));
                chart_needed = true;
            }
        }
        // Hits and last-seen times change with each accepted sighting, so the row is refreshed
        // even when power and match stay the same.
        dirty_rows_.insert(key);
        out.mark_dirty(key);
        queue_upstream(e, filters, out);
    }
}

// Requires at least one live entry, as it takes the front one without checking.
void DesktopTracker::evict_oldest(DeltaBuilder& out) {
    const auto& oldest = discovered_.entries().front();
    // Both values are copied out first, because the reference to the front element is dead after
    // pop_oldest().
    const std::int64_t key = oldest.first;
    const double merge_key = oldest.second->merge_key;
    // Nothing is logged or uploaded: the record stays in the history.
    discovered_.pop_oldest();
    dirty_rows_.erase(key);
    out.remove(key, merge_key);
}

// Drops the oldest records beyond the cap. An entry that is still live survives this, since
// discovered_ holds it too, but it no longer appears in the history or the match count.
void DesktopTracker::push_history(const EntryPtr& entry) {
    history_.push_back(entry);
    while (history_.size() > MAX_HISTORY_IN_RAM)
        history_.pop_front();
}

void DesktopTracker::push_duplicate(DuplicateMatch m) {
    duplicate_matches_.push_back(std::move(m));
    while (duplicate_matches_.size() > MAX_DUPLICATE_MATCHES)
        duplicate_matches_.pop_front();
}

// Queues a copy only when automatic upload is on and the entry passes the filters. As it runs
// again at each sighting, an entry that fails at first can still be queued later, for instance
// once it has a position.
void DesktopTracker::queue_upstream(const DesktopDiscoveryEntry& entry,
                                    const UpstreamFilters& filters, DeltaBuilder& out) const {
    if (!filters.auto_upstream || !_entry_passes_upstream_filters(entry, filters))
        return;
    out.upstream(desktop_pending_key(entry), entry);
}

void DesktopTracker::write_event(std::string_view event, const DesktopDiscoveryEntry& entry,
                                 DeltaBuilder& out) const {
    SignalEventRow& row = out.delta.event_rows.emplace_back();
    row.event = event;
    // The time at which the event is recorded, which can be later than the entry's capture time.
    row.event_epoch = clock_.wall_epoch();
    row.entry = entry;
}

// Call once a pass is complete and its detections are registered. It recomputes the missed passes
// from last_pass instead of counting up, then updates fading entries in place and retires those
// that reached the limit.
TrackerDelta DesktopTracker::_age_signals_on_pass_complete(std::int64_t completed_pass,
                                                           const FadeSettings& fade,
                                                           const UpstreamFilters& filters) {
    DeltaBuilder out;
    if (!fade.enabled || discovered_.size() == 0)
        return out.finish();
    const std::int64_t max_missed = std::max<std::int64_t>(1, fade.max_passes);
    bool changed = false;

    std::vector<EntryPtr> expired;  // in discovery order
    std::unordered_set<std::int64_t> expired_keys;
    for (auto& [key, ptr] : discovered_.entries()) {
        DesktopDiscoveryEntry& e = *ptr;
        // Example with a limit of 3 and an entry last seen in pass 5: after pass 7 it has missed 2
        // and reads "Fading (2/3)", after pass 8 it has missed 3 and expires. The lower bound of 0
        // covers an entry already seen in a later pass.
        const std::int64_t missed = std::max<std::int64_t>(0, completed_pass - e.last_pass);
        if (missed >= max_missed) {
            // Only collected here, as erasing from discovered_ inside this loop would disturb the
            // iteration.
            expired.push_back(ptr);
            expired_keys.insert(key);
            continue;
        }
        const double alpha = _compute_fade_alpha(missed, max_missed);
        std::string status = missed > 0 ? fading_status(missed, max_missed) : "Active";
        // Entries whose fade state is unchanged are skipped, so a steady signal costs no row
        // refresh at the end of a pass.
        if (missed != e.missed_passes || alpha != e.fade_alpha || status != e.status) {
            e.missed_passes = missed;
            e.fade_alpha = alpha;
            e.status = std::move(status);
            dirty_rows_.insert(key);
            out.mark_dirty(key);
            changed = true;
        }
    }

    if (!expired.empty()) {
        const std::string now_text = clock_.local_hms(clock_.wall_epoch());
        // The entries leave the live map before their final fields are written; the pointers in
        // `expired` keep them alive. A signal that returns later finds no live entry and is
        // registered as new, with a new order number.
        discovered_.erase_if([&](std::int64_t key, const EntryPtr& ptr) {
            if (expired_keys.count(key) == 0)
                return false;
            dirty_rows_.erase(key);
            out.remove(key, ptr->merge_key);
            return true;
        });
        for (const EntryPtr& ptr : expired) {
            DesktopDiscoveryEntry& e = *ptr;
            // The event row and the upstream copy are taken from the entry below, so its final
            // state has to be set first.
            e.missed_passes = max_missed;
            e.fade_alpha = 0.0;
            e.status = "Inactive";
            e.faded_at = now_text;
            e.faded_pass = completed_pass;
            write_event("INACTIVE", e, out);
            queue_upstream(e, filters, out);
            out.delta.feed_lines.push_back(fmt::format(
                "[INACTIVE #{}] {} MHz marked Inactive after {} missed pass(es) (Last seen: {} | "
                "Hits: {}).",
                e.order, format_g(e.merge_key), max_missed, e.last_seen, e.hits));
        }
        out.delta.summary_dirty = true;
        changed = true;
    }
    // Set at each completed pass that has live entries, even if nothing changed, unlike the redraw
    // and status flags.
    out.delta.check_summary_flush = true;
    if (changed) {
        out.delta.redraw_chart = true;
        out.delta.refresh_status = true;
    }
    return out.finish();
}

// Forgets signals, history, baseline and diagnostic state, and restarts the order numbers, so the
// next entry is #1. Merge resolution and scan mode are kept.
TrackerDelta DesktopTracker::clear() {
    DeltaBuilder out;
    // The removals need the entries' merge keys, so they are gathered before the map is emptied.
    for (const auto& [key, ptr] : discovered_.entries())
        out.remove(key, ptr->merge_key);
    dirty_rows_.clear();
    discovered_.clear();
    history_.clear();
    matched_count_stale_ = true;
    baseline_freqs_.clear();
    diagnostics_.clear_runtime_state();
    duplicate_matches_.clear();
    pass_count_ = 0;
    order_counter_ = 0;
    out.delta.redraw_chart = true;
    out.delta.refresh_status = true;
    return out.finish();
}

// Cuts the history and the duplicate list down to their newest items. Live entries are untouched,
// so no row changes and no delta is needed.
void DesktopTracker::trim_for_memory_relief() {
    if (history_.size() > RELIEF_HISTORY) {
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(
                                                                history_.size() - RELIEF_HISTORY));
        // The cut may have taken matched records with it, so the count must be made again.
        matched_count_stale_ = true;
    }
    while (duplicate_matches_.size() > RELIEF_DUPLICATE_MATCHES)
        duplicate_matches_.pop_front();
}

// Hands out at most `limit` keys and leaves the rest for the next call, which lets a caller spread
// the refreshes out. Keys whose entry is gone are discarded without counting towards the limit.
std::vector<std::int64_t> DesktopTracker::take_dirty_rows(std::size_t limit) {
    std::vector<std::int64_t> out;
    while (out.size() < limit && !dirty_rows_.empty()) {
        const std::int64_t key = *dirty_rows_.begin();
        dirty_rows_.erase(dirty_rows_.begin());
        if (discovered_.find(key) != nullptr)
            out.push_back(key);
    }
    return out;
}

std::string DesktopTracker::baseline_captured_line() const {
    return fmt::format(
        "[✓] Pass 1 baseline captured ({} ambient bins). Watching for NEW signals...",
        baseline_freqs_.size());
}

// Not const, because the match count it prints may have to be recomputed and cached.
std::string DesktopTracker::single_pass_done_line(std::string_view label) {
    return fmt::format("\n[✓] {} ({} signals | {} signature match(es)).", label, discovered_.size(),
                       _count_matched_discoveries());
}

// Returns null for an unknown key. The pointer does not own the entry, so it should not be kept
// across calls that can evict, expire or clear entries.
const DesktopDiscoveryEntry* DesktopTracker::find(std::int64_t key) const {
    const EntryPtr* p = discovered_.find(key);
    return p == nullptr ? nullptr : p->get();
}

std::vector<const DesktopDiscoveryEntry*> DesktopTracker::live_entries() const {
    std::vector<const DesktopDiscoveryEntry*> out;
    out.reserve(discovered_.size());
    for (const auto& [key, ptr] : discovered_.entries())
        out.push_back(ptr.get());
    return out;
}

// Gives pointers to the shared entries, so the caller sees later updates and must not hold them
// after records are dropped. history_snapshot() below returns independent copies instead.
std::vector<const DesktopDiscoveryEntry*> DesktopTracker::history() const {
    std::vector<const DesktopDiscoveryEntry*> out;
    out.reserve(history_.size());
    for (const EntryPtr& ptr : history_)
        out.push_back(ptr.get());
    return out;
}

std::vector<DesktopDiscoveryEntry> DesktopTracker::history_snapshot() const {
    std::vector<DesktopDiscoveryEntry> out;
    out.reserve(history_.size());
    for (const EntryPtr& ptr : history_)
        out.push_back(*ptr);
    return out;
}

// Counts over the history, so faded and evicted matches are still included. The scan is repeated
// only after a change marked the cached number stale; code that alters the history or a match tag
// has to set that flag.
std::size_t DesktopTracker::_count_matched_discoveries() {
    if (matched_count_stale_) {
        matched_count_ = static_cast<std::size_t>(
            std::count_if(history_.begin(), history_.end(),
                          [](const EntryPtr& p) { return is_matched_tag(p->match_tag); }));
        matched_count_stale_ = false;
    }
    return matched_count_;
}

// Does not look at auto_upstream, so it also works with automatic upload off. Records that share a
// pending key are each returned, in history order.
std::vector<UpstreamCopy> DesktopTracker::upstream_copies_of_history(
    const UpstreamFilters& filters) const {
    std::vector<UpstreamCopy> out;
    for (const EntryPtr& ptr : history_) {
        if (_entry_passes_upstream_filters(*ptr, filters))
            out.push_back(UpstreamCopy{desktop_pending_key(*ptr), *ptr});
    }
    return out;
}

// ---- tree rows ----

std::string tree_row_id(double merge_key) {
    // This format gives the shortest text that reads back as the same double, so key_from_row_id
    // recovers the key exactly. Whole numbers get ".0" added: 433.92 becomes "sig_433.92" and 100
    // becomes "sig_100.0". The letters in the search leave exponents, inf and nan as they are.
    std::string text = fmt::format("{}", merge_key);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return "sig_" + text;
}

// The inverse of tree_row_id. An id without the prefix, or whose rest is not a finite number,
// gives an empty result.
std::optional<double> key_from_row_id(std::string_view row_id) {
    constexpr std::string_view PREFIX = "sig_";
    if (!row_id.starts_with(PREFIX))
        return std::nullopt;
    double v = 0.0;
    if (!parse_number_text(row_id.substr(PREFIX.size()), v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string tree_row_label(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit) {
    // Row texts are built for every new and every dirty row of a drain: their
    // formats are compiled rather than parsed per call.
    if (entry.missed_passes > 0)
        return fmt::format(FMT_COMPILE("#{} Signal [fade {}/{}]"), entry.order,
                           entry.missed_passes, fade_limit);
    // The tier id in capitals: "tier2" reads TIER2.
    return fmt::format(FMT_COMPILE("#{} Signal (TIER{})"), entry.order,
                       _get_order_tier(entry.order));
}

// Combines the match kind with the fade stage. An unfaded row without a known kind gets an empty
// tag, but once fading it does get one, such as "fade1_normal".
std::string _row_tags_for_entry(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit) {
    const std::string_view tag = entry.match_tag;
    const char* kind = tag == dsp::TAG_PRIMARY     ? "primary"
                       : tag == dsp::TAG_DUPLICATE ? "dup"
                       : tag == TAG_PENDING_IQ     ? "pending"
                                                   : "normal";
    if (entry.missed_passes <= 0) {
        if (std::string_view(kind) == "normal")
            return {};
        return std::string("match_") + kind;
    }
    // With a limit of 3, one missed pass gives 0.33 and "fade1_", two give 0.67 and "fade2_". The
    // lower bound of 1 prevents a division by zero.
    const double ratio = static_cast<double>(entry.missed_passes) /
                         static_cast<double>(std::max<std::int64_t>(1, fade_limit));
    return std::string(ratio >= 0.55 ? "fade2_" : "fade1_") + kind;
}

TreeRow tree_row_for_entry(const DesktopDiscoveryEntry& e, std::int64_t fade_limit) {
    return tree_row_for_entry(e, fade_limit, tree_row_id(e.merge_key));
}

// Takes the row id from the caller, which saves formatting it again where it is already known; it
// must equal tree_row_id(e.merge_key) for key_from_row_id to lead back to the entry.
TreeRow tree_row_for_entry(const DesktopDiscoveryEntry& e, std::int64_t fade_limit,
                           std::string row_id) {
    const auto or_dashes = [](const std::string& s) { return s.empty() ? std::string("--") : s; };
    TreeRow row;
    row.row_id = std::move(row_id);
    row.tier_id = order_tier_info(e.order).id;
    row.label = tree_row_label(e, fade_limit);
    row.tag = _row_tags_for_entry(e, fade_limit);

    // Other tags are shown as dashes in the tag column, though they can still appear as the type
    // when the signal type and the band hint are both empty.
    const bool shown_tag = e.match_tag == dsp::TAG_PRIMARY || e.match_tag == dsp::TAG_DUPLICATE ||
                           e.match_tag == TAG_PENDING_IQ || e.match_tag == dsp::TAG_NO_MATCH;
    std::string type = "--";
    for (const std::string* t : {&e.signal_type, &e.band_hint, &e.match_tag}) {
        if (!t->empty()) {
            type = *t;
            break;
        }
    }
    // The values are positional, so their order has to agree with the columns of the view that
    // displays them.
    row.values = {fmt::format(FMT_COMPILE("{:.4f}"), e.freq_mhz),
                  fmt::format(FMT_COMPILE("{:.1f}"), e.power_db),
                  fmt::format(FMT_COMPILE("{:.1f}"), e.max_db),
                  shown_tag ? e.match_tag : std::string("--"),
                  std::move(type),
                  or_dashes(e.match_ref),
                  e.match_sim ? fmt::format(FMT_COMPILE("{:.1f}%"), *e.match_sim)
                              : std::string("--"),
                  or_dashes(e.rf_diag),
                  std::to_string(e.first_pass),
                  e.first_seen,
                  e.gps_str,
                  std::to_string(e.hits)};
    return row;
}

std::string _build_scan_status_text(std::string_view state, std::int64_t pass_count,
                                    std::size_t live, std::size_t logged, std::size_t matches) {
    return fmt::format("State: {} | Pass: {} | Live: {} | Logged: {} | Matches: {}", state,
                       pass_count, live, logged, matches);
}

std::string scanner_tab_label(std::size_t live, std::size_t logged) {
    return fmt::format(" 4. 20MHz->1MHz Scanner ({}/{}) ", live, logged);
}

}  // namespace orvane::scan
