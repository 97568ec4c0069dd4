#pragma once
// One diagnostic step for every detection: spur mask, band hint, second-
// harmonic cross-check, stability over passes and receiver motion, and from
// those the identification the ingest server receives. It only annotates; it
// never changes thresholds, powers or frequencies.
//
// Thread-safety: one analyzer may be shared by threads. Its own mutex guards
// the runtime maps, the motion state, the verdicts and the spur mask, and no
// other lock is taken while it is held. band_hint, build_server_identification,
// is_identified_signal_match and _haversine_m use no state.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "diag/harmonic_check.h"
#include "diag/ordered_key_map.h"
#include "diag/spur_mask.h"
#include "dsp/records.h"

namespace orvane::diag {

// The diagnostic fields of one detection.
struct DiagnosticResult {
    bool suppress = false;  // a masked spur in mode "filter": the caller drops it
    bool is_spur = false;
    std::optional<double> harmonic_of;  // key of the suspected fundamental, MHz
    std::string band_hint;              // empty when diagnostics are off
    std::string stability;              // "Active", "Steady", "Bursty"; empty when off
    std::string motion;                 // "Moving", "Stationary", "Static" or "--"
    std::string rf_diag;                // one-line summary
};

// One detection as the trackers hand it over. Position values come from the
// fix of the moment; absent latitude or longitude means no position.
struct DetectionInput {
    double freq_mhz = 0.0;  // merge key (desktop) or exact frequency (service)
    double power_db = 0.0;
    std::int64_t pass_num = 0;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string gps_mode;
    std::optional<double> epoch;  // capture time; absent or 0: now
};

struct ServerIdentification {
    std::string match_tag;
    std::string match_ref;
    std::string signal_type;
};

// The fields of a discovery entry (desktop) or service record that decide
// whether it counts as an identified signal.
struct IdentityFields {
    std::string match_tag;
    std::string signal_type;
    std::string band_hint;
    bool is_spur = false;
};

struct StabilityRecord {
    double min_db = 0.0;
    double max_db = 0.0;
    std::int64_t first_pass = 0;
    std::int64_t last_pass = 0;
    std::set<std::int64_t> passes_seen;  // at most MAX_PASSES_SEEN members
};

class RFDiagnosticAnalyzer {
  public:
    static constexpr std::size_t MAX_RECENT_BASE = 12000;
    static constexpr std::size_t MAX_STABILITY = 12000;
    static constexpr std::size_t MAX_PASSES_SEEN = 500;
    // Verdicts come from explicit harmonic checks, a few per session; the cap
    // only keeps a multi-day run of scripted checks from growing without end.
    // The oldest verdict goes first.
    static constexpr std::size_t MAX_VERIFIED_VERDICTS = 2000;
    static constexpr std::size_t MAX_TAG_CHARS = 120;
    static constexpr std::size_t MAX_REF_CHARS = 250;
    static constexpr double EARTH_RADIUS_M = 6371000.0;

    // A mode other than "tag" or "filter" is taken as "tag"; the tolerance is
    // at least MIN_SPUR_TOL_MHZ.
    explicit RFDiagnosticAnalyzer(bool enabled = true, std::string_view spur_mask_mode = "tag",
                                  double spur_tol_mhz = DEFAULT_SPUR_TOL_MHZ);
    RFDiagnosticAnalyzer(const RFDiagnosticAnalyzer&) = delete;
    RFDiagnosticAnalyzer& operator=(const RFDiagnosticAnalyzer&) = delete;

    // ---- stateless ----
    static std::string band_hint(double freq_mhz);
    static ServerIdentification build_server_identification(double freq_mhz,
                                                            const DiagnosticResult* diag,
                                                            const dsp::MatchInfo* match,
                                                            double snr_db = 0.0);
    static bool is_identified_signal_match(const IdentityFields& entry, bool raw_sources = false);
    static double _haversine_m(double lat1, double lon1, double lat2, double lon2);
    // The frequency key: MHz rounded to 4 decimals.
    static double freq_key(double freq_mhz) { return round_4(freq_mhz); }

    // ---- per detection ----
    DiagnosticResult evaluate_detection(const DetectionInput& in);
    std::string update_gps_motion(std::optional<double> lat, std::optional<double> lon,
                                  std::string_view gps_mode, double now_epoch);
    void set_verified_verdict(double freq_mhz, std::string verdict);
    // Forgets the runtime maps and motion; the spur mask stays.
    void clear_runtime_state();

    // ---- settings ----
    bool enabled() const;
    void set_enabled(bool on);
    std::string spur_mask_mode() const;
    void set_spur_mask_mode(std::string_view mode);  // normalised as in the constructor
    double spur_tol_mhz() const;
    // Taken as given (the desktop applies the command-line value unclamped);
    // a negative or non-finite value is ignored.
    void set_spur_tol_mhz(double tol_mhz);

    // ---- spur mask ----
    // Number of frequencies; an unreadable or malformed file leaves the
    // previous mask in force and returns the reason.
    Result<std::size_t> load_spur_mask(const std::string& path);
    // Writes the file (creating its directory) and installs the mask at once.
    // Tolerance: the given one (at least MIN_SPUR_TOL_MHZ) or the current one.
    Result<std::size_t> save_spur_mask(const std::string& path, const std::vector<SpurPoint>& spurs,
                                       double start_mhz, double stop_mhz, int lna_db, int vga_db,
                                       bool amp, std::optional<double> tolerance_mhz = {});
    void clear_spur_mask();
    bool is_masked_spur(double freq_mhz) const;
    std::vector<double> spur_freqs() const;
    std::string spur_mask_path() const;
    std::string spur_meta_json() const;  // the file object as compact JSON; empty without one

    // The measurements use no analyzer state.
    static Result<std::vector<SpurPoint>> capture_spur_mask_sweep(
        const SpurCaptureParams& params, radio::HackrfRunner& runner,
        const std::function<bool()>& stop_check = {});
    static Result<HarmonicCheckResult> verify_harmonic_gain_step(
        double freq_mhz, double lna_db, double vga_db, bool amp, bool bias,
        radio::HackrfRunner& runner, const std::string& temp_file = radio::HARMONIC_VERIFY_FILE,
        const std::function<bool()>& stop_check = {});

    // ---- inspection ----
    std::string last_motion() const;
    double last_speed_kmh() const;
    std::size_t recent_base_size() const;
    std::size_t stability_size() const;
    std::size_t verified_verdict_count() const;
    std::optional<StabilityRecord> stability_record(double freq_mhz) const;

  private:
    struct RecentBase {
        double power_db = 0.0;
        std::int64_t pass_num = 0;
    };
    struct LastPoint {
        double lat = 0.0;
        double lon = 0.0;
        double epoch = 0.0;
    };

    std::string update_gps_motion_locked(double lat, double lon, std::string_view gps_mode,
                                         double now_epoch);
    bool is_masked_spur_locked(double freq_mhz) const;

    mutable std::mutex mutex_;
    bool enabled_ = true;
    std::string spur_mask_mode_ = "tag";
    double spur_tol_mhz_ = DEFAULT_SPUR_TOL_MHZ;
    std::string spur_mask_path_;
    std::vector<double> spur_freqs_;
    std::string spur_meta_json_;

    OrderedKeyMap<RecentBase> recent_base_;
    static constexpr std::int64_t NEVER_PRUNED = std::numeric_limits<std::int64_t>::min();
    std::int64_t recent_base_pruned_at_pass_ = NEVER_PRUNED;
    std::int64_t lowest_pass_since_prune_ = std::numeric_limits<std::int64_t>::max();
    OrderedKeyMap<StabilityRecord> stability_;
    OrderedKeyMap<std::string> verified_verdicts_;
    std::optional<LastPoint> last_gps_;
    std::string last_motion_ = "Static";
    double last_speed_kmh_ = 0.0;
};

}  // namespace orvane::diag
