#pragma once
// The service's detection tracking: one discovery entry per frequency key,
// baseline learning, match tags, fading, and copies for the upstream pending
// map. Entries leave the table only by fading.
//
// Thread-safety: the runner's scan loop owns the tracker; only the pending map
// it fills is shared (it has its own lock).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "diag/ordered_key_map.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "dsp/records.h"
#include "scan/pending_map.h"

namespace orvane::scan {

// One live signal, fields in the order the service reports them.
struct ServiceDiscoveryEntry {
    double merge_key = 0.0;
    double freq_mhz = 0.0;
    double power_db = 0.0;
    double max_db = 0.0;
    double snr_db = 0.0;
    std::int64_t hits = 0;
    std::int64_t first_pass = 0;
    std::int64_t last_pass = 0;
    std::int64_t missed_passes = 0;
    std::string status = "Active";
    std::string match_tag;
    std::string match_ref;
    std::optional<double> match_sim;
    double captured_epoch = 0.0;
    std::string captured_at;
    std::string first_seen;  // UTC ISO
    std::string last_seen;   // UTC ISO
    double first_seen_epoch = 0.0;
    double last_seen_epoch = 0.0;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::string signal_type;
    std::string rf_diag;
    std::string band_hint;
    std::string stability;
    std::string motion;
    bool is_spur = false;
};

// The service fix as read under the GPS lock at one moment.
struct FixSnapshot {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::string mode = "No Fix";
};

struct ServiceTrackerOptions {
    double merge_res_mhz = 0.01;
    bool baseline = false;
    bool continuous = true;
    bool fade = true;
    std::int64_t fade_passes = 2;
    bool gps_only = false;
    bool matches_only = false;
    bool templates_loaded = false;  // reference sources exist (for --matches-only)
};

using ServicePendingMap = PendingMap<ServiceDiscoveryEntry>;

class ServiceTracker {
  public:
    // Called with "NEW" for a new entry and "INACTIVE" for one that faded.
    using EventSink = std::function<void(std::string_view event, const ServiceDiscoveryEntry&)>;

    ServiceTracker(ServiceTrackerOptions opts, diag::RFDiagnosticAnalyzer& diagnostics,
                   ServicePendingMap& pending, EventSink on_event);

    // One detection of the current pass. The capture time is stamped with the
    // server clock offset current at that moment.
    void _record_detection(double freq_mhz, double power_db, double snr_db, double capture_epoch,
                           const dsp::MatchInfo* match, std::int64_t pass_num,
                           double clock_offset_sec, const FixSnapshot& fix);

    // After pass P: entries that missed the fade limit turn "Inactive", leave
    // the table and are queued once more.
    void _age_completed_pass(std::int64_t completed_pass);

    // Live entries in insertion order.
    std::vector<ServiceDiscoveryEntry> entries() const;
    std::size_t active_count() const { return discovered_.size(); }
    std::size_t baseline_size() const { return baseline_freqs_.size(); }
    std::int64_t total_hits() const { return total_hits_; }

  private:
    void queue_upstream(std::int64_t key, const ServiceDiscoveryEntry& entry);

    ServiceTrackerOptions opts_;
    diag::RFDiagnosticAnalyzer& diagnostics_;
    ServicePendingMap& pending_;
    EventSink on_event_;
    diag::OrderedKeyMap<ServiceDiscoveryEntry> discovered_;
    std::unordered_set<std::int64_t> baseline_freqs_;
    std::int64_t total_hits_ = 0;
};

}  // namespace orvane::scan
