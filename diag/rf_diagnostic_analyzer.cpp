/*
 * Labels radio detections from their frequency, power, pass number and receiver position, and
 * keeps the history those labels need. evaluate_detection is the centre: it checks the spur mask,
 * updates the motion state, stores the reading, looks for a stronger signal near half the
 * frequency, rates the stability over the passes and joins the findings into one text.
 * build_server_identification then turns that result, with an optional database match, into a tag
 * and a reference. History and verdicts share keys of 0.1 kHz, so lookups depend on the same
 * rounding. One mutex guards settings, mask and history; helpers whose names end in _locked expect
 * it to be held already.
 */
#include "diag/rf_diagnostic_analyzer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "diag/band_hints.h"

namespace orvane::diag {

namespace {

// Mask files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t MAX_SPUR_MASK_FILE_BYTES = 64u << 20;

// 433.92 MHz becomes 4339200. Readings that round to the same 0.1 kHz share one record.
std::int64_t key_units(double freq_mhz) {
    return round_half_even_int(freq_mhz * 10000.0);
}

// Gives the rounded grid frequency, not the exact one that was stored under the key.
double key_mhz(std::int64_t units) {
    return static_cast<double>(units) / 10000.0;
}

// The match is exact, so "Filter" or an empty text also means "tag".
std::string normalized_mode(std::string_view mode) {
    return mode == "filter" ? "filter" : "tag";
}

// Appends `part` to a text of parts separated by `sep`.
void append_part(std::string& out, std::string_view part, std::string_view sep = " | ") {
    if (!out.empty())
        out += sep;
    out += part;
}

// Touches a to z only, so the result does not depend on the locale and UTF-8 bytes pass unchanged.
std::string ascii_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

}  // namespace

RFDiagnosticAnalyzer::RFDiagnosticAnalyzer(bool enabled, std::string_view spur_mask_mode,
                                           double spur_tol_mhz)
    : enabled_(enabled), spur_mask_mode_(normalized_mode(spur_mask_mode)) {
    // A non-finite tolerance leaves the member's default in place; a finite one is raised to the
    // minimum if needed.
    if (std::isfinite(spur_tol_mhz))
        spur_tol_mhz_ = std::max(MIN_SPUR_TOL_MHZ, spur_tol_mhz);
}

// ---------------------------------------------------------------- stateless

std::string RFDiagnosticAnalyzer::band_hint(double freq_mhz) {
    // The diag:: prefix selects the free function; without it this method would call itself.
    return std::string(diag::band_hint(freq_mhz));
}

// Great-circle distance in metres from coordinates in degrees; 0.001 degrees of latitude is about
// 111 m.
double RFDiagnosticAnalyzer::_haversine_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double rad = std::numbers::pi / 180.0;
    const double phi1 = lat1 * rad;
    const double phi2 = lat2 * rad;
    const double dphi = (lat2 - lat1) * rad;
    const double dlambda = (lon2 - lon1) * rad;
    const double s1 = std::sin(dphi / 2.0);
    const double s2 = std::sin(dlambda / 2.0);
    const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
    // Rounding can push a slightly above 1 for opposite points on the globe; the clamp keeps the
    // square root from yielding NaN.
    return 2.0 * EARTH_RADIUS_M * std::atan2(std::sqrt(a), std::sqrt(std::max(0.0, 1.0 - a)));
}

// Both pointers may be null. The detail text is built first, since it serves as the reference with
// or without a match.
ServerIdentification RFDiagnosticAnalyzer::build_server_identification(double freq_mhz,
                                                                       const DiagnosticResult* diag,
                                                                       const dsp::MatchInfo* match,
                                                                       double snr_db) {
    std::string b_hint = diag ? trim_copy(diag->band_hint) : std::string();
    if (b_hint.empty())
        b_hint = band_hint(freq_mhz);

    const bool is_spur = diag && diag->is_spur;
    const bool has_harm = diag && diag->harmonic_of.has_value();
    // Built in place: this runs for every detection a scan registers.
    std::string detail = "Type: " + b_hint;
    if (is_spur)
        append_part(detail, "INTERNAL_SPUR");
    if (has_harm)
        fmt::format_to(std::back_inserter(detail), " | 2nd Harm of {:.4f} MHz", *diag->harmonic_of);
    if (diag) {
        std::string behaviour;
        // Stability and motion form one part joined by a comma, such as "Steady, Moving"; blank
        // ones are left out.
        for (const std::string* t : {&diag->stability, &diag->motion}) {
            const std::string_view v = trim_view(*t);
            if (!v.empty())
                append_part(behaviour, v, ", ");
        }
        if (!behaviour.empty())
            append_part(detail, behaviour);
    }
    // Zero, negative and NaN values add no SNR part.
    if (snr_db > 0.0)
        fmt::format_to(std::back_inserter(detail), " | SNR {:.1f} dB", snr_db);

    ServerIdentification id;
    id.signal_type = b_hint;
    if (match && match->matched) {
        id.match_tag = utf8_prefix(
            match->tag.empty() ? std::string(dsp::TAG_PRIMARY) : match->tag, MAX_TAG_CHARS);
        // The match's own reference goes in front of the detail, so the length limit cuts the
        // detail first. A "--" counts as no reference.
        const std::string base = trim_copy(match->ref);
        id.match_ref = utf8_prefix(
            !base.empty() && base != "--" ? base + " | " + detail : detail, MAX_REF_CHARS);
        return id;
    }
    // A spur outranks a harmonic in the tag when both apply; the detail text still names both.
    std::string tag = is_spur    ? "SPUR (" + b_hint + ")"
                      : has_harm ? "2ND_HARM (" + b_hint + ")"
                                 : b_hint;
    id.match_tag = utf8_prefix(tag, MAX_TAG_CHARS);
    id.match_ref = utf8_prefix(detail, MAX_REF_CHARS);
    return id;
}

// Checks run from strongest evidence to weakest: the two database tags decide at once, even for an
// entry flagged as a spur. With raw_sources set, nothing else counts.
bool RFDiagnosticAnalyzer::is_identified_signal_match(const IdentityFields& entry,
                                                      bool raw_sources) {
    const std::string tag = trim_copy(entry.match_tag);
    if (tag == dsp::TAG_PRIMARY || tag == dsp::TAG_DUPLICATE)
        return true;
    if (raw_sources)
        return false;
    // Besides the flag, this catches tags of the form "SPUR (...)" made by
    // build_server_identification, in upper or lower case.
    if (entry.is_spur || ascii_upper(tag).starts_with("SPUR"))
        return false;
    std::string type;
    // The first field that is not blank decides alone. A signal type of "--" therefore gives false
    // even if a band hint is present.
    for (const std::string* t : {&entry.signal_type, &entry.band_hint, &entry.match_tag}) {
        type = trim_copy(*t);
        if (!type.empty())
            break;
    }
    if (type.empty())
        return false;
    for (std::string_view no : {"--", "NEW", "No Match", "Pending IQ", "Unknown"}) {
        if (type == no)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- motion

std::string RFDiagnosticAnalyzer::update_gps_motion(std::optional<double> lat,
                                                    std::optional<double> lon,
                                                    std::string_view gps_mode, double now_epoch) {
    // A non-finite coordinate would poison the last point for good.
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon))
        return "--";
    // Taken here because the _locked variant does not lock; evaluate_detection calls that variant
    // with the lock already held.
    std::lock_guard lock(mutex_);
    return update_gps_motion_locked(*lat, *lon, gps_mode, now_epoch);
}

std::string RFDiagnosticAnalyzer::update_gps_motion_locked(double lat, double lon,
                                                           std::string_view gps_mode,
                                                           double now_epoch) {
    const std::string mode = ascii_lower(std::string(gps_mode));
    // A position set by hand says nothing about movement. The stored point is left alone, so the
    // next live fix is measured against the last live one.
    if (mode.find("manual") != std::string::npos || mode.find("fixed") != std::string::npos) {
        last_motion_ = "Static";
        last_speed_kmh_ = 0.0;
        return last_motion_;
    }
    if (!last_gps_) {
        // One point gives no speed, so the first fix only sets the starting point.
        last_gps_ = LastPoint{lat, lon, now_epoch};
        last_motion_ = "Stationary";
        return last_motion_;
    }
    const double dt = now_epoch - last_gps_->epoch;
    // Fixes less than a second apart do not replace the stored point. Position jitter divided by a
    // tiny interval would look like speed, so the interval is left to grow first.
    if (dt >= 1.0) {
        const double dist_m = _haversine_m(last_gps_->lat, last_gps_->lon, lat, lon);
        // Metres per second times 3.6 gives km/h: 10 m in 2 s is 18 km/h, which counts as moving.
        const double speed_kmh = dist_m / dt * 3.6;
        // Faster than 300 km/h is a GPS jump: keep the last reading's verdict.
        if (speed_kmh <= 300.0) {
            last_speed_kmh_ = speed_kmh;
            last_motion_ = speed_kmh >= 3.0 ? "Moving" : "Stationary";
        }
        // Stored even after a jump, so the next speed is measured from the latest fix.
        last_gps_ = LastPoint{lat, lon, now_epoch};
    }
    return last_motion_;
}

// ---------------------------------------------------------------- evaluation

DiagnosticResult RFDiagnosticAnalyzer::evaluate_detection(const DetectionInput& in) {
    const double f = in.freq_mhz;
    const double p = in.power_db;
    const std::int64_t n = in.pass_num;
    // A missing epoch and an epoch of 0 both mean the current time.
    const double epoch = (in.epoch && *in.epoch != 0.0) ? *in.epoch : now_epoch();

    DiagnosticResult r;
    // Copied under the lock, so the rest of the call follows one value even if another thread
    // switches the setting.
    bool on = false;
    {
        std::lock_guard lock(mutex_);
        r.is_spur = is_masked_spur_locked(f);
        // Only a flag for the caller; the evaluation goes on and the detection is still recorded
        // when the analyzer is enabled.
        r.suppress = r.is_spur && spur_mask_mode_ == "filter";
        on = enabled_;
        // As update_gps_motion, under the lock already held.
        if (!in.lat || !in.lon || !std::isfinite(*in.lat) || !std::isfinite(*in.lon))
            r.motion = "--";
        else
            r.motion = update_gps_motion_locked(*in.lat, *in.lon, in.gps_mode, epoch);
    }
    // Spur state and motion are kept up to date even when disabled. Band, harmonic and stability
    // are skipped, and no reading enters the history.
    if (!on) {
        r.rf_diag = r.is_spur ? "INTERNAL_SPUR" : "";
        return r;
    }
    r.band_hint = band_hint(f);

    std::string verdict;
    {
        std::lock_guard lock(mutex_);
        // Runs before the new reading is stored, so the map can hold one entry more than the cap
        // between calls.
        if (recent_base_.size() > MAX_RECENT_BASE) {
            // A second rebuild in the same pass finds nothing to drop while
            // every entry stored since carries a recent pass, so it is
            // skipped: at the cap each new key would otherwise cost a walk
            // over the whole map.
            if (recent_base_pruned_at_pass_ != n || lowest_pass_since_prune_ < n - 2) {
                // On pass 10, entries from pass 8 onwards stay.
                recent_base_pruned_at_pass_ = n;
                // Survivors are all recent enough for this pass, so only entries stored from now
                // on can lower this value and make a second walk worthwhile.
                lowest_pass_since_prune_ = n;
                recent_base_.erase_if(
                    [n](std::int64_t, const RecentBase& b) { return b.pass_num < n - 2; });
            }
            // Keys of the last passes alone may still exceed the cap (a pass
            // number that stops advancing); the oldest go then.
            while (recent_base_.size() > MAX_RECENT_BASE)
                recent_base_.pop_oldest();
        }
        const std::int64_t key = key_units(f);
        // A repeated key gets the new power and pass but keeps its original place, so eviction
        // goes by first sighting. The reading's own key cannot match below: from 100 MHz up it
        // lies at least 50 MHz from its half.
        recent_base_.put(key, RecentBase{p, n});
        lowest_pass_since_prune_ = std::min(lowest_pass_since_prune_, n);

        if (f >= 100.0) {
            // For 200.4 MHz the half is 100.2, so bases from 98.7 to 101.7 MHz are considered.
            const double half = f / 2.0;
            double best_db = -999.0;
            std::uint64_t best_order = 0;
            // Only keys near f/2 can qualify; the window is one key wider on
            // each side than the exact test below, which has the last word.
            recent_base_.for_each_in_key_range(
                key_units(half - 1.5) - 1, key_units(half + 1.5) + 1,
                [&](std::int64_t k, std::uint64_t order, const RecentBase& b) {
                    // Readings older than the previous pass are ignored, as the supposed base may
                    // be gone by now.
                    if (b.pass_num < n - 1 || std::fabs(key_mhz(k) - half) > 1.5)
                        return;
                    // The base may be at most 10 dB weaker than the detection, unless it reaches
                    // -55 dB by itself. For a detection at -40, bases at -48 and -53 qualify and
                    // one at -60 does not. Written as a negated test, it also rejects NaN.
                    if (!(b.power_db >= p - 10.0 || b.power_db >= -55.0))
                        return;
                    // Equal power: the entry stored first wins, as in a scan
                    // in insertion order.
                    const bool tie_won =
                        r.harmonic_of && b.power_db == best_db && order < best_order;
                    // The range is walked in key order, not insertion order, which is why ties
                    // need the stored order number.
                    if (b.power_db > best_db || tie_won) {
                        best_db = b.power_db;
                        best_order = order;
                        r.harmonic_of = key_mhz(k);
                    }
                });
        }

        StabilityRecord* rec = stability_.find(key);
        if (!rec) {
            // Drops the record first seen longest ago, even if it was updated lately, because
            // updates do not move a record.
            if (stability_.size() > MAX_STABILITY)
                stability_.pop_oldest();
            StabilityRecord fresh;
            fresh.min_db = fresh.max_db = p;
            fresh.first_pass = fresh.last_pass = n;
            fresh.passes_seen.insert(n);
            // The pointer stays valid while the lock is held: entries live in a list, whose nodes
            // do not move.
            rec = &stability_.put(key, std::move(fresh));
        } else {
            rec->min_db = std::min(rec->min_db, p);
            rec->max_db = std::max(rec->max_db, p);
            // Taking the maximum keeps a late reading with a lower pass number from shrinking the
            // span.
            rec->last_pass = std::max(rec->last_pass, n);
            if (rec->passes_seen.size() < MAX_PASSES_SEEN)
                rec->passes_seen.insert(n);
        }
        // Both ends count: first pass 5 and last pass 9 give a span of 5.
        const std::int64_t span = std::max<std::int64_t>(1, rec->last_pass - rec->first_pass + 1);
        const double swing = rec->max_db - rec->min_db;
        if (span < 3) {
            r.stability = "Active";
        } else {
            // Seen in 4 of 5 passes gives 0.80, which is steady if the power varied by no more
            // than 4 dB; 3 of 5 gives 0.60 and is bursty. Spans under 3 passes are too short to
            // judge and stay "Active".
            const double duty =
                static_cast<double>(rec->passes_seen.size()) / static_cast<double>(span);
            r.stability = (duty >= 0.80 && swing <= 4.0) ? "Steady" : "Bursty";
        }
        // Copied out under the lock, because the text is assembled after it is released.
        if (const std::string* v = verified_verdicts_.find(key))
            verdict = *v;
    }

    // Parts joined by " | "; an empty verdict adds no part (an empty band
    // hint still does, as the first or a middle part).
    std::string& text = r.rf_diag;
    // A verified verdict leads the text, ahead of the findings guessed from this detection.
    text = verdict;
    bool any = !verdict.empty();
    const auto add = [&](std::string_view part) {
        if (any)
            text += " | ";
        text += part;
        any = true;
    };
    if (r.is_spur)
        add("INTERNAL_SPUR");
    // The question mark sets this guess from spacing and power apart from a verdict stored through
    // set_verified_verdict.
    if (r.harmonic_of)
        add("2ND_HARM?(~" + format_g(*r.harmonic_of) + "MHz)");
    add(r.band_hint);
    if (r.stability != "Active")
        add(r.stability);
    // Of the motion states only "Moving" is shown here; the others remain available in r.motion.
    if (r.motion == "Moving")
        add(r.motion);
    return r;
}

void RFDiagnosticAnalyzer::set_verified_verdict(double freq_mhz, std::string verdict) {
    std::lock_guard lock(mutex_);
    const std::int64_t key = key_units(freq_mhz);
    // Only a new key can evict. Replacing a verdict when the store is full removes nothing, and
    // the replaced entry keeps its age.
    if (!verified_verdicts_.find(key) && verified_verdicts_.size() >= MAX_VERIFIED_VERDICTS)
        verified_verdicts_.pop_oldest();
    verified_verdicts_.put(key, std::move(verdict));
}

// Forgets what was learned from detections and fixes. The spur mask, its tolerance, the mode and
// the enabled flag are settings and stay.
void RFDiagnosticAnalyzer::clear_runtime_state() {
    std::lock_guard lock(mutex_);
    recent_base_.clear();
    // Pass numbers may start over after a reset; without this, a repeated number could look like a
    // pass already pruned.
    recent_base_pruned_at_pass_ = NEVER_PRUNED;
    stability_.clear();
    verified_verdicts_.clear();
    last_gps_.reset();
    last_motion_ = "Static";
    last_speed_kmh_ = 0.0;
}

// ---------------------------------------------------------------- settings

bool RFDiagnosticAnalyzer::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void RFDiagnosticAnalyzer::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
}

// Returns a copy made under the lock, so a later mode change cannot affect the caller's text.
std::string RFDiagnosticAnalyzer::spur_mask_mode() const {
    std::lock_guard lock(mutex_);
    return spur_mask_mode_;
}

void RFDiagnosticAnalyzer::set_spur_mask_mode(std::string_view mode) {
    std::lock_guard lock(mutex_);
    spur_mask_mode_ = normalized_mode(mode);
}

double RFDiagnosticAnalyzer::spur_tol_mhz() const {
    std::lock_guard lock(mutex_);
    return spur_tol_mhz_;
}

void RFDiagnosticAnalyzer::set_spur_tol_mhz(double tol_mhz) {
    // A negative or non-finite value is ignored and the current tolerance stays.
    if (!std::isfinite(tol_mhz) || tol_mhz < 0.0)
        return;
    std::lock_guard lock(mutex_);
    spur_tol_mhz_ = tol_mhz;
}

// ---------------------------------------------------------------- spur mask

bool RFDiagnosticAnalyzer::is_masked_spur_locked(double freq_mhz) const {
    // The caller must hold mutex_, since both the list and the tolerance can be replaced by
    // another thread.
    return spur_list_contains(spur_freqs_, spur_tol_mhz_, freq_mhz);
}

bool RFDiagnosticAnalyzer::is_masked_spur(double freq_mhz) const {
    std::lock_guard lock(mutex_);
    return is_masked_spur_locked(freq_mhz);
}

// Reading and parsing happen before the lock is taken, so evaluations are not held up by the disk,
// and a failure leaves the current mask as it was.
Result<std::size_t> RFDiagnosticAnalyzer::load_spur_mask(const std::string& path) {
    using R = Result<std::size_t>;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return R::fail("cannot read " + path + ": " + ec.message());
    if (size > MAX_SPUR_MASK_FILE_BYTES)
        return R::fail("cannot read " + path + ": file too large for a spur mask");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return R::fail("cannot read " + path);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        return R::fail("cannot read " + path);
    auto parsed = parse_spur_mask_json(buf.str());
    if (!parsed)
        return R::fail(path + ": " + parsed.error());
    auto abs = std::filesystem::absolute(path, ec);

    std::lock_guard lock(mutex_);
    spur_freqs_ = std::move(parsed->freqs_mhz);
    // The path as given is kept if no absolute form can be found; that alone does not fail the
    // load.
    spur_mask_path_ = ec ? path : abs.lexically_normal().string();
    spur_meta_json_ = std::move(parsed->meta_json);
    // A file without a tolerance leaves the current one in force.
    if (parsed->tolerance_mhz)
        spur_tol_mhz_ = *parsed->tolerance_mhz;
    return R::ok(spur_freqs_.size());
}

// Writes the file first and adopts the mask in memory only after the rename, so a failed save
// leaves the active mask unchanged.
Result<std::size_t> RFDiagnosticAnalyzer::save_spur_mask(const std::string& path,
                                                         const std::vector<SpurPoint>& spurs,
                                                         double start_mhz, double stop_mhz,
                                                         int lna_db, int vga_db, bool amp,
                                                         std::optional<double> tolerance_mhz) {
    using R = Result<std::size_t>;
    namespace fs = std::filesystem;
    SpurMaskFileFields fields;
    fields.created_at = utc_iso_from_epoch();
    fields.start_mhz = std::isfinite(start_mhz) ? start_mhz : 0.0;
    fields.stop_mhz = std::isfinite(stop_mhz) ? stop_mhz : 0.0;
    fields.lna_db = lna_db;
    fields.vga_db = vga_db;
    fields.amp = amp;
    // spur_tol_mhz() takes mutex_ itself, so it has to be called before the lock further down.
    fields.tolerance_mhz = (tolerance_mhz && std::isfinite(*tolerance_mhz))
                               ? std::max(MIN_SPUR_TOL_MHZ, *tolerance_mhz)
                               : spur_tol_mhz();
    // JSON has no NaN or infinity; such a pair could not be loaded back.
    std::vector<SpurPoint> kept;
    for (const auto& s : spurs) {
        if (std::isfinite(s.freq_mhz) && std::isfinite(s.power_db))
            kept.push_back(s);
    }
    kept = normalized_spurs(std::move(kept));
    const std::string text = spur_mask_file_text(fields, kept);

    std::error_code ec;
    const fs::path target(path);
    // A bare file name has no parent, and there is then no directory to create.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return R::fail("cannot create " + target.parent_path().string() + ": " + ec.message());
    }
    // Written beside the target and renamed, so a reader never sees half a file.
    const fs::path tmp = target.string() + ".tmp";
    {
        // The inner block closes the stream before the rename; some platforms refuse to rename an
        // open file.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        // Pushes buffered data out so that a full disk shows up in the check below, not unnoticed
        // at close.
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return R::fail("cannot write " + path);
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        // Saved first, because the remove call overwrites ec.
        const std::string why = ec.message();
        fs::remove(tmp, ec);
        return R::fail("cannot write " + path + ": " + why);
    }
    auto abs = fs::absolute(target, ec);

    std::vector<double> freqs;
    freqs.reserve(kept.size());
    for (const auto& s : kept)
        freqs.push_back(s.freq_mhz);
    // unique drops only neighbouring repeats, so it relies on equal frequencies standing next to
    // each other in the normalized list.
    freqs.erase(std::unique(freqs.begin(), freqs.end()), freqs.end());
    // Parsing the text just written gives the metadata in the same form a later load would
    // produce.
    auto meta = parse_spur_mask_json(text);

    std::lock_guard lock(mutex_);
    spur_freqs_ = std::move(freqs);
    spur_mask_path_ = ec ? path : abs.lexically_normal().string();
    spur_meta_json_ = meta ? meta->meta_json : std::string();
    spur_tol_mhz_ = fields.tolerance_mhz;
    // Counts the points in the file, which can exceed the number of distinct frequencies kept in
    // memory.
    return R::ok(kept.size());
}

// The tolerance is kept and applies to the next mask unless that brings its own.
void RFDiagnosticAnalyzer::clear_spur_mask() {
    std::lock_guard lock(mutex_);
    spur_freqs_.clear();
    spur_mask_path_.clear();
    spur_meta_json_.clear();
}

std::vector<double> RFDiagnosticAnalyzer::spur_freqs() const {
    std::lock_guard lock(mutex_);
    return spur_freqs_;
}

std::string RFDiagnosticAnalyzer::spur_mask_path() const {
    std::lock_guard lock(mutex_);
    return spur_mask_path_;
}

std::string RFDiagnosticAnalyzer::spur_meta_json() const {
    std::lock_guard lock(mutex_);
    return spur_meta_json_;
}

Result<std::vector<SpurPoint>> RFDiagnosticAnalyzer::capture_spur_mask_sweep(
    const SpurCaptureParams& params, radio::HackrfRunner& runner,
    const std::function<bool()>& stop_check) {
    // No lock is taken here, so evaluations can go on during the sweep. The result is only
    // returned; it becomes the active mask through save_spur_mask or load_spur_mask.
    return diag::capture_spur_mask_sweep(params, runner, stop_check);
}

Result<HarmonicCheckResult> RFDiagnosticAnalyzer::verify_harmonic_gain_step(
    double freq_mhz, double lna_db, double vga_db, bool amp, bool bias, radio::HackrfRunner& runner,
    const std::string& temp_file, const std::function<bool()>& stop_check) {
    // The verdict is not stored either; a caller who wants it in later detections passes it to
    // set_verified_verdict.
    return diag::verify_harmonic_gain_step(freq_mhz, lna_db, vga_db, amp, bias, runner, temp_file,
                                           stop_check);
}

// ---------------------------------------------------------------- inspection

std::string RFDiagnosticAnalyzer::last_motion() const {
    std::lock_guard lock(mutex_);
    return last_motion_;
}

double RFDiagnosticAnalyzer::last_speed_kmh() const {
    std::lock_guard lock(mutex_);
    // The last accepted speed: a GPS jump leaves it unchanged, a manual or fixed position sets it
    // to 0.
    return last_speed_kmh_;
}

std::size_t RFDiagnosticAnalyzer::recent_base_size() const {
    std::lock_guard lock(mutex_);
    return recent_base_.size();
}

std::size_t RFDiagnosticAnalyzer::stability_size() const {
    std::lock_guard lock(mutex_);
    return stability_.size();
}

std::size_t RFDiagnosticAnalyzer::verified_verdict_count() const {
    std::lock_guard lock(mutex_);
    return verified_verdicts_.size();
}

// Hands out a copy, since the record itself may be changed or evicted once the lock is released. A
// frequency without a record gives nullopt.
std::optional<StabilityRecord> RFDiagnosticAnalyzer::stability_record(double freq_mhz) const {
    std::lock_guard lock(mutex_);
    if (const StabilityRecord* rec = stability_.find(key_units(freq_mhz)))
        return *rec;
    return std::nullopt;
}

}  // namespace orvane::diag
