#pragma once
// The desktop's detection tracking: the live discovery table in discovery
// order, the discovery history, the pass-1 baseline, fading after missed
// passes, order numbers and the duplicate-match list of the reports. Every
// operation returns a TrackerDelta saying what changed, so the window only
// applies it: rows to insert, refresh or remove, feed lines, event rows for
// the events CSV, copies for the upstream pending map, and whether the chart
// is to be redrawn. Nothing here touches a widget, a file or a socket.
//
// Thread-safety: none. The GUI thread owns a DesktopTracker; engine workers
// reach it through the UI event queue. The diagnostics analyzer it calls
// guards itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "diag/ordered_key_map.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "dsp/records.h"
#include "gps/fix_state.h"
#include "scan/detection_batch.h"
#include "scan/scan_plan.h"
#include "scan/service_tracker.h"

namespace orvane::scan {

// One discovery entry, fields in the order they are uploaded.
struct DesktopDiscoveryEntry {
    std::int64_t order = 0;
    double merge_key = 0.0;
    double freq_mhz = 0.0;  // exact frequency of the strongest sighting
    double power_db = 0.0;  // latest sighting
    double max_db = 0.0;
    std::int64_t first_pass = 0;
    std::int64_t last_pass = 0;
    std::optional<std::int64_t> faded_pass;
    std::int64_t missed_passes = 0;
    double fade_alpha = 1.0;
    std::string status = "Active";  // "Active", "Fading ({missed}/{max_missed})", "Inactive"
    std::string first_seen;         // local "%H:%M:%S"
    std::string last_seen;          // local "%H:%M:%S"
    std::string first_seen_iso;
    std::string last_seen_iso;
    double first_seen_epoch = 0.0;
    double last_seen_epoch = 0.0;  // never moves backwards
    std::string captured_at;       // UTC ISO of the latest capture
    double captured_epoch = 0.0;
    std::string faded_at;  // local "%H:%M:%S" when it went inactive, else empty
    std::int64_t hits = 0;
    std::optional<double> lat;  // the first fix seen with the entry, then kept
    std::optional<double> lon;
    std::optional<double> alt;
    std::string gps_mode;
    std::string gps_str = "No GPS Fix";
    std::string match_tag;
    std::string match_ref;
    std::optional<double> match_sim;
    std::string signal_type;
    std::string rf_diag;
    std::string band_hint;
    std::string stability;
    std::string motion;
    bool is_spur = false;
    std::optional<double> harmonic_of;
    bool verified = false;  // a real comparison, not the sweep's placeholder
};

// One new match, for the reports.
struct DuplicateMatch {
    double merge_key = 0.0;
    std::string match_ref;
    double match_sim = 0.0;
    double power_db = 0.0;
    std::string match_tag;
};

// The upstream tab's switches as they are when an entry is queued.
struct UpstreamFilters {
    bool auto_upstream = false;
    bool gps_only = false;
    bool signature_matches_only = false;  // "Only Push Signature Matches (.bin)"
    bool type_matches_only = false;       // "Only Push Match (Signal Type)"
    bool raw_sources_present = false;     // recordings named or signatures analysed
};

// The filter switches only; auto-upstream is checked by the caller that queues.
bool _entry_passes_upstream_filters(const DesktopDiscoveryEntry& entry,
                                    const UpstreamFilters& filters);
// The desktop pending map's key: the entry's current frequency, 4 decimals.
std::int64_t desktop_pending_key(const DesktopDiscoveryEntry& entry);

// The fade settings read at a pass end: the check box and the spin box limit.
struct FadeSettings {
    bool enabled = true;
    std::int64_t max_passes = 2;
};
// The spin box text as a number truncated to an integer, at least 1; text
// that is not a finite number gives 3.
std::int64_t _get_fade_max_passes(std::string_view spin_text);

// Time as tracking sees it; tests replace it.
struct TrackerClock {
    std::function<double()> wall_epoch;            // stamps captures and event rows
    std::function<double()> monotonic_sec;         // the chart throttle
    std::function<std::string(double)> local_hms;  // "%H:%M:%S" of an epoch
};
TrackerClock system_tracker_clock();

// The desktop's GPS snapshot reduced to what tracking keeps.
FixSnapshot fix_snapshot_of(const gps::GpsSnapshot& snap);
// "{lat:.6f}, {lon:.6f}" [+ " ({alt:.1f}m)"] or "No GPS Fix".
std::string formatted_position(const FixSnapshot& fix);

struct RowInsert {
    std::int64_t key = 0;  // key_id of the merge key
    std::string row_id;
    int tier = 4;  // 1 .. 4; the row goes at the end of its tier node
};
struct RowRemoval {
    std::int64_t key = 0;
    std::string row_id;
};
// One events-CSV row: the event, when it was raised, and the entry as it was
// at that moment.
struct SignalEventRow {
    std::string event;  // "NEW", "MATCH" or "INACTIVE"
    double event_epoch = 0.0;
    DesktopDiscoveryEntry entry;
};
// A copy for the upstream pending map, already past auto-upstream and the
// filters.
struct UpstreamCopy {
    std::int64_t key = 0;  // desktop_pending_key
    DesktopDiscoveryEntry entry;
};

// What one operation changed. Apply removals before insertions: a key that
// is both removed and inserted was evicted and then found again as a new
// entry, on a fresh row. Inserted keys are never also listed as dirty; the
// values of every listed row are read from the tracker when applying.
struct TrackerDelta {
    std::vector<RowRemoval> rows_removed;  // from both tree views
    std::vector<RowInsert> rows_inserted;  // into both tree views, without scrolling
    // Keys newly marked in the tracker's dirty-row set; take_dirty_rows hands
    // them out for the throttled refresh.
    std::vector<std::int64_t> rows_dirty;
    std::optional<std::string> scroll_to_row;  // the last new row of a batch
    std::vector<std::string> feed_lines;       // for _log_scan, in order
    std::vector<SignalEventRow> event_rows;
    std::vector<UpstreamCopy> upstream_copies;
    bool summary_dirty = false;        // _mark_summary_csv_dirty
    bool check_summary_flush = false;  // flush if dirty and 60 s passed since the last write
    bool redraw_chart = false;         // now (throttle already applied)
    bool refresh_status = false;

    bool empty() const;
};

class DesktopTracker {
  public:
    static constexpr std::size_t MAX_ACTIVE_DISCOVERED = 5000;
    static constexpr std::size_t MAX_HISTORY_IN_RAM = 10000;
    static constexpr std::size_t MAX_DUPLICATE_MATCHES = 5000;
    // What memory relief keeps.
    static constexpr std::size_t RELIEF_HISTORY = 4000;
    static constexpr std::size_t RELIEF_DUPLICATE_MATCHES = 1500;
    static constexpr std::size_t MAX_DIRTY_ROWS_PER_FLUSH = 250;
    // Batches redraw the chart at most this often.
    static constexpr double CHART_REDRAW_INTERVAL_SEC = 0.75;
    static constexpr double SELF_TEST_MERGE_RES_MHZ = 0.25;

    explicit DesktopTracker(diag::RFDiagnosticAnalyzer& diagnostics,
                            TrackerClock clock = system_tracker_clock());
    DesktopTracker(const DesktopTracker&) = delete;
    DesktopTracker& operator=(const DesktopTracker&) = delete;

    // A scan start: freezes the merge resolution, baseline and continuous
    // flags, sets the pass counter to 1, forgets the baseline, and makes every
    // live entry start over at last pass 0 (its place and order stay).
    TrackerDelta begin_scan(const ScanSettings& settings);

    // One detection batch from the UI queue.
    TrackerDelta _register_unified_batch_ui(const DetectionBatch& batch, const FixSnapshot& fix,
                                            const UpstreamFilters& filters);
    // A verification result: pass max(1, current pass), baseline bypassed.
    TrackerDelta register_verification(const DetectionItem& item, const FixSnapshot& fix,
                                       const UpstreamFilters& filters);
    // The in-window self-test's detections: the pass counter goes up by one
    // (to at least 1), the merge resolution becomes 0.25 MHz until the next
    // scan start, and the batch bypasses the baseline.
    TrackerDelta register_self_test(std::vector<DetectionItem> items, const FixSnapshot& fix,
                                    const UpstreamFilters& filters);

    // A gain-step harmonic check's summary for the entry under `key_mhz`
    // (a row's merge key): it becomes the entry's `rf_diag` and its row is
    // redrawn. Nothing happens when the entry has gone meanwhile.
    TrackerDelta apply_rf_check_verdict(double key_mhz, const std::string& summary);

    // The `age_pass` event after pass `completed_pass`.
    TrackerDelta _age_signals_on_pass_complete(std::int64_t completed_pass,
                                               const FadeSettings& fade,
                                               const UpstreamFilters& filters);

    // The discoveries' clear action. Write the summary of the history before
    // calling it: the history is emptied here. Also forgets the diagnostics'
    // runtime state.
    TrackerDelta clear();

    // Memory relief: newest 4000 history records, newest 1500 duplicate matches.
    void trim_for_memory_relief();

    // Up to `limit` keys out of the dirty-row set whose entries are still
    // live; keys of gone entries are dropped without counting.
    std::vector<std::int64_t> take_dirty_rows(std::size_t limit = MAX_DIRTY_ROWS_PER_FLUSH);

    // Feed lines of the pass-end events.
    std::string baseline_captured_line() const;
    std::string single_pass_done_line(std::string_view label);

    // ---- reads ----
    const DesktopDiscoveryEntry* find(std::int64_t key) const;
    // Live entries in discovery order, oldest first.
    std::vector<const DesktopDiscoveryEntry*> live_entries() const;
    std::size_t live_count() const { return discovered_.size(); }
    // History records (the same records as the live table), oldest first.
    std::vector<const DesktopDiscoveryEntry*> history() const;
    std::vector<DesktopDiscoveryEntry> history_snapshot() const;
    std::size_t history_size() const { return history_.size(); }
    std::size_t baseline_size() const { return baseline_freqs_.size(); }
    std::size_t dirty_row_count() const { return dirty_rows_.size(); }
    const std::deque<DuplicateMatch>& duplicate_matches() const { return duplicate_matches_; }
    // Matched history records, recounted only after a change.
    std::size_t _count_matched_discoveries();
    // _enqueue_current_discoveries: every history record past the filters,
    // whatever the auto-upstream switch says.
    std::vector<UpstreamCopy> upstream_copies_of_history(const UpstreamFilters& filters) const;

    std::int64_t pass_count() const { return pass_count_; }
    // The engines count passes; the window mirrors their count here.
    void set_pass_count(std::int64_t pass) { pass_count_ = pass; }
    std::int64_t order_counter() const { return order_counter_; }
    double merge_res_mhz() const { return merge_res_mhz_; }

  private:
    using EntryPtr = std::shared_ptr<DesktopDiscoveryEntry>;
    class DeltaBuilder;

    // The clock texts of the last capture time seen in a batch: most of a
    // batch's detections share one time, and the texts cost more to build than
    // the rest of a detection's registration.
    struct StampTexts {
        std::optional<double> epoch;
        std::string local;
        std::string iso;
    };
    void register_item(const DetectionItem& item, std::int64_t pass_num, bool bypass_baseline,
                       const FixSnapshot& fix, const std::string& gps_str, double fallback_epoch,
                       const UpstreamFilters& filters, DeltaBuilder& out, bool& chart_needed,
                       StampTexts& stamps);
    void evict_oldest(DeltaBuilder& out);
    void push_history(const EntryPtr& entry);
    void push_duplicate(DuplicateMatch m);
    void queue_upstream(const DesktopDiscoveryEntry& entry, const UpstreamFilters& filters,
                        DeltaBuilder& out) const;
    void write_event(std::string_view event, const DesktopDiscoveryEntry& entry,
                     DeltaBuilder& out) const;

    diag::RFDiagnosticAnalyzer& diagnostics_;
    TrackerClock clock_;

    double merge_res_mhz_ = 0.01;
    bool baseline_enabled_ = false;
    bool continuous_ = true;

    diag::OrderedKeyMap<EntryPtr> discovered_;  // insertion order is discovery order
    std::deque<EntryPtr> history_;
    std::unordered_set<std::int64_t> baseline_freqs_;
    std::set<std::int64_t> dirty_rows_;
    std::deque<DuplicateMatch> duplicate_matches_;
    std::int64_t order_counter_ = 0;
    std::int64_t pass_count_ = 0;
    std::size_t matched_count_ = 0;
    bool matched_count_stale_ = false;
    std::optional<double> last_chart_redraw_mono_;
};

// ---- tree rows (the same layout in the tab and the monitor window) ----

// "sig_" and the key in the shortest text that reads back to it, always with
// a decimal point ("sig_2437.12", "sig_100.0").
std::string tree_row_id(double merge_key);
// The key a row id names, or absent when it is not a signal row.
std::optional<double> key_from_row_id(std::string_view row_id);

struct TreeRow {
    std::string row_id;
    const char* tier_id = "tier4";
    std::string label;                   // tree column
    std::array<std::string, 12> values;  // freq ... hits
    std::string tag;                     // empty: no tag
};
inline constexpr std::array<const char*, 12> TREE_COLUMNS{
    "freq", "power",   "max_power", "sig_match",  "match", "ref_name",
    "sim",  "rf_diag", "pass_num",  "first_seen", "gps",   "hits"};

// "#{order} Signal (TIER2)", or "#{order} Signal [fade {missed}/{limit}]"
// while the entry has missed passes.
std::string tree_row_label(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit);
// "match_primary", "match_dup", "match_pending", "fade1_normal" ... or empty.
std::string _row_tags_for_entry(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit);
TreeRow tree_row_for_entry(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit);
// The same with the row id already written (a RowInsert's), which is the
// costliest text of a row to build.
TreeRow tree_row_for_entry(const DesktopDiscoveryEntry& entry, std::int64_t fade_limit,
                           std::string row_id);

// "State: {state} | Pass: {pass} | Live: {live} | Logged: {logged} | Matches: {matches}"
std::string _build_scan_status_text(std::string_view state, std::int64_t pass_count,
                                    std::size_t live, std::size_t logged, std::size_t matches);
// " 4. 20MHz->1MHz Scanner ({live}/{logged}) "
std::string scanner_tab_label(std::size_t live, std::size_t logged);

}  // namespace orvane::scan
