/*
 * Keeps a table of live signals keyed by quantized frequency and copies them to the upstream
 * pending map. A detection passes through baseline learning and the diagnostics, then creates or
 * updates its entry, and only then meets the GPS and match filters that decide about queueing. The
 * caller records the detections of a pass first and then ages the table with that pass number,
 * because ageing compares it with each entry's last_pass.
 */
#include "scan/service_tracker.h"

#include <algorithm>
#include <utility>

#include "base/utc_time.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

ServiceTracker::ServiceTracker(ServiceTrackerOptions opts, diag::RFDiagnosticAnalyzer& diagnostics,
                               ServicePendingMap& pending, EventSink on_event)
    : opts_(opts), diagnostics_(diagnostics), pending_(pending), on_event_(std::move(on_event)) {
    opts_.merge_res_mhz = std::max(MIN_MERGE_RES_MHZ, opts_.merge_res_mhz);
    // A limit of 0 would drop a signal in the very pass that saw it, because its missed count of 0
    // would already reach the limit.
    opts_.fade_passes = std::max<std::int64_t>(1, opts_.fade_passes);
}

void ServiceTracker::_record_detection(double freq_mhz, double power_db, double snr_db,
                                       double capture_epoch, const dsp::MatchInfo* match,
                                       std::int64_t pass_num, double clock_offset_sec,
                                       const FixSnapshot& fix) {
    const double exact = exact_freq_mhz(freq_mhz);
    // The integer id made from this key is shared by the baseline set, the discovery table and the
    // pending map, so all three must use the same merge resolution.
    const double key = q_key(freq_mhz, opts_.merge_res_mhz);
    const std::int64_t id = key_id(key);

    // Pass 1 only learns what is always on the air; later passes report only
    // what it did not see.
    if (opts_.baseline && opts_.continuous) {
        if (pass_num <= 1) {
            // Once the set is full, further keys are not learned and their signals are reported
            // from pass 2 on. Learning returns before the diagnostics, so pass 1 adds neither hits
            // nor entries.
            if (baseline_freqs_.size() < MAX_BASELINE_FREQS)
                baseline_freqs_.insert(id);
            return;
        }
        if (baseline_freqs_.count(id) != 0)
            return;
    }

    // The offset is applied once here, and the epoch fields, the ISO texts and the diagnostics all
    // use the corrected time.
    const double captured = capture_epoch + clock_offset_sec;
    const std::string captured_iso = utc_iso_from_epoch(captured);

    diag::DetectionInput in;
    in.freq_mhz = exact;
    in.power_db = power_db;
    in.pass_num = pass_num;
    in.lat = fix.lat;
    in.lon = fix.lon;
    in.gps_mode = fix.mode;
    in.epoch = captured;
    const diag::DiagnosticResult dr = diagnostics_.evaluate_detection(in);
    // A suppressed sighting does not refresh last_pass, so an existing entry keeps ageing as if
    // the signal had not been seen.
    if (dr.suppress)
        return;

    const diag::ServerIdentification ident =
        diag::RFDiagnosticAnalyzer::build_server_identification(exact, &dr, match, snr_db);
    const std::optional<double> sim = match ? std::optional<double>(match->sim) : std::nullopt;
    const bool result_matched = match != nullptr && match->matched;
    // Counted before the upstream filters, so the total includes sightings that are never queued.
    ++total_hits_;

    ServiceDiscoveryEntry* entry = discovered_.find(id);
    if (entry == nullptr) {
        ServiceDiscoveryEntry e;
        e.merge_key = key;
        e.freq_mhz = exact;
        e.power_db = e.max_db = power_db;
        e.snr_db = snr_db;
        e.hits = 1;
        e.first_pass = e.last_pass = pass_num;
        e.missed_passes = 0;
        e.status = "Active";
        e.match_tag = ident.match_tag;
        e.match_ref = ident.match_ref;
        e.match_sim = sim;
        e.captured_epoch = e.first_seen_epoch = e.last_seen_epoch = captured;
        e.captured_at = e.first_seen = e.last_seen = captured_iso;
        e.lat = fix.lat;
        e.lon = fix.lon;
        e.alt = fix.alt;
        e.signal_type = ident.signal_type;
        e.rf_diag = dr.rf_diag;
        e.band_hint = dr.band_hint;
        e.stability = dr.stability;
        e.motion = dr.motion;
        e.is_spur = dr.is_spur;
        entry = &discovered_.put(id, std::move(e));
        // The event is sent once the entry is in the table and before the filters below, so
        // listeners also hear of signals that are not queued.
        if (on_event_)
            on_event_("NEW", *entry);
    } else {
        ServiceDiscoveryEntry& e = *entry;
        e.power_db = power_db;
        // The reported frequency is that of the strongest sighting, and a tie goes to the newer
        // one. After -50 dB at 100.001 MHz, a sighting of -60 dB at 100.003 under the same key
        // sets power_db to -60 but leaves max_db at -50 and the frequency at 100.001.
        if (power_db >= e.max_db) {
            e.max_db = power_db;
            e.freq_mhz = exact;
        }
        e.snr_db = snr_db;
        ++e.hits;
        e.last_pass = pass_num;
        e.missed_passes = 0;
        e.status = "Active";
        e.captured_epoch = e.last_seen_epoch = captured;
        e.captured_at = e.last_seen = captured_iso;
        e.signal_type = ident.signal_type;
        // An established match tag survives later sightings that match nothing; only a tag that is
        // not a match is overwritten freely.
        if (!is_matched_tag(e.match_tag) || result_matched) {
            e.match_tag = ident.match_tag;
            e.match_ref = ident.match_ref;
        }
        e.rf_diag = dr.rf_diag;
        e.band_hint = dr.band_hint;
        e.stability = dr.stability;
        e.motion = dr.motion;
        e.is_spur = dr.is_spur;
        // The position follows the receiver.
        if (fix.lat) {
            e.lat = fix.lat;
            e.lon = fix.lon;
            e.alt = fix.alt;
        }
        // Every matched sighting replaces the previous match, whatever its
        // similarity.
        if (result_matched) {
            e.match_tag = ident.match_tag;
            e.match_ref = ident.match_ref;
            e.match_sim = sim;
        }
    }

    // This tests the entry and not the current fix, so a signal located earlier is still queued
    // while the receiver has no fix. The filters hold back only the upstream copy; the entry stays
    // in the table.
    if (opts_.gps_only && (!entry->lat || !entry->lon))
        return;
    if (opts_.matches_only) {
        const diag::IdentityFields fields{entry->match_tag, entry->signal_type, entry->band_hint,
                                          entry->is_spur};
        if (!diag::RFDiagnosticAnalyzer::is_identified_signal_match(fields,
                                                                    opts_.templates_loaded)) {
            return;
        }
    }
    queue_upstream(id, *entry);
}

void ServiceTracker::queue_upstream(std::int64_t key, const ServiceDiscoveryEntry& entry) {
    pending_.put(key, entry, /*enforce_cap=*/true);
}

void ServiceTracker::_age_completed_pass(std::int64_t completed_pass) {
    if (!opts_.fade || discovered_.size() == 0)
        return;
    discovered_.erase_if([&](std::int64_t key, ServiceDiscoveryEntry& e) {
        // With fade_passes at 2, a signal last seen in pass 5 has missed 1 after pass 6 and stays,
        // then has missed 2 after pass 7 and goes. The clamp keeps the count from turning negative
        // if the entry was seen in a later pass than the one being completed.
        e.missed_passes = std::max<std::int64_t>(0, completed_pass - e.last_pass);
        if (e.missed_passes < opts_.fade_passes)
            return false;
        e.status = "Inactive";
        // The event and the final copy must come before returning true, since that removes the
        // entry from the table.
        if (on_event_)
            on_event_("INACTIVE", e);
        // The last word on a signal always goes out, filters and cap aside.
        pending_.put(key, e, /*enforce_cap=*/false);
        return true;
    });
}

std::vector<ServiceDiscoveryEntry> ServiceTracker::entries() const {
    std::vector<ServiceDiscoveryEntry> out;
    out.reserve(discovered_.size());
    for (const auto& [key, e] : discovered_.entries())
        out.push_back(e);
    return out;
}

}  // namespace orvane::scan
