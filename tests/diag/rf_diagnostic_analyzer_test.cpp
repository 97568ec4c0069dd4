/*
 * Exercises the analyzer that labels radio detections: band name, harmonic and spur flags,
 * stability over passes, GPS motion, and the identification text built from them. The tests feed
 * detections or position fixes to an analyzer in sequence and compare the returned verdicts.
 * Earlier calls leave state behind (recent bases, stability records, last fix, verdicts), so call
 * order is part of a test, and table cases that depend on that state build a fresh analyzer per
 * row. The identification tests at the end call static functions that work only from their
 * arguments.
 */
#include <gtest/gtest.h>

#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/rf_diagnostic_analyzer.h"
#include "temp_dir.h"

namespace orvane::diag {
namespace {

// Fixed start time in seconds, so motion tests can set exact intervals as T0 + 10 and do not
// depend on the clock.
constexpr double T0 = 1'700'000'000.0;

// Leaves position and GPS mode unset, so motion comes back as "--" unless a test fills them in.
// The epoch is the same for each call; harmonic and stability rules go by pass number instead.
DetectionInput det(double f, double p, std::int64_t pass) {
    DetectionInput in;
    in.freq_mhz = f;
    in.power_db = p;
    in.pass_num = pass;
    in.epoch = T0;
    return in;
}

TEST(RFDiagnosticAnalyzer, ConstructorNormalisesModeAndTolerance) {
    RFDiagnosticAnalyzer a(true, "bogus", 0.01);
    EXPECT_EQ(a.spur_mask_mode(), "tag");
    EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.05);
    RFDiagnosticAnalyzer b(false, "filter", 1.5);
    EXPECT_EQ(b.spur_mask_mode(), "filter");
    EXPECT_DOUBLE_EQ(b.spur_tol_mhz(), 1.5);
    EXPECT_FALSE(b.enabled());
    b.set_spur_mask_mode("Suppress");
    EXPECT_EQ(b.spur_mask_mode(), "tag");
}

// Each case: earlier detections, then the probe; what harmonic_of should be.
struct HarmCase {
    const char* name;
    // Fed in this order before the probe; order matters for the rows with equal power.
    std::vector<DetectionInput> before;
    DetectionInput probe;
    // Empty means the probe must not be called a harmonic; otherwise the frequency of the stored
    // base that was chosen.
    std::optional<double> harmonic_of;
};

TEST(RFDiagnosticAnalyzer, HarmonicCrossCheck) {
    // A base fits when it lies within 1.5 MHz of half the probe's frequency: 200.0 gives 100.0, so
    // 101.5 fits and 101.6 does not. It must come from the same or the previous pass, and be at
    // most 10 dB weaker than the probe or above -55 dB. So -78 under a -70 probe passes (8 dB),
    // -81 fails (11 dB), and -54 under -20 passes despite the 34 dB gap.
    const HarmCase cases[] = {
        {"same pass, stronger base", {det(433.0, -30, 1)}, det(866.0, -40, 1), 433.0},
        {"previous pass, within 10 dB", {det(100.5, -78, 4)}, det(200.0, -70, 5), 100.5},
        {"three passes old", {det(100.5, -78, 2)}, det(200.0, -70, 5), std::nullopt},
        {"too weak and below -55", {det(100.0, -81, 5)}, det(200.0, -70, 5), std::nullopt},
        {"weak relative but above -55", {det(300.0, -54, 5)}, det(600.0, -20, 5), 300.0},
        {"outside 1.5 MHz", {det(101.6, -30, 5)}, det(200.0, -40, 5), std::nullopt},
        {"at 1.5 MHz", {det(101.5, -30, 5)}, det(200.0, -40, 5), 101.5},
        {"below 100 MHz never checked", {det(45.0, -20, 5)}, det(90.0, -40, 5), std::nullopt},
        {"strongest candidate wins",
         {det(433.0, -30, 1), det(433.5, -25, 1), det(432.5, -35, 1)},
         det(866.0, -40, 1),
         433.5},
        {"equal power: first stored stays",
         {det(433.2, -30, 1), det(432.8, -30, 1)},
         det(866.0, -40, 1),
         433.2},
        {"equal power: a later update keeps the first place",
         {det(433.2, -30, 1), det(432.8, -30, 1), det(433.2, -30, 2)},
         det(866.0, -40, 2),
         433.2},
    };
    for (const auto& c : cases) {
        // A new analyzer per row: bases stored by one row could otherwise answer the probe of the
        // next.
        RFDiagnosticAnalyzer a;
        for (const auto& b : c.before)
            a.evaluate_detection(b);
        // The returned harmonic_of is compared as an optional, so a match where none is expected
        // fails as well as a wrong base.
        const DiagnosticResult r = a.evaluate_detection(c.probe);
        EXPECT_EQ(r.harmonic_of, c.harmonic_of) << c.name;
    }
}

// The harmonic note comes before the band and shows the base in whole MHz. "Active" and "--" are
// reported in their own fields but stay out of the summary text. A harmonic is only labelled: it
// does not set is_spur or suppress.
TEST(RFDiagnosticAnalyzer, SummaryOfAHarmonicFirstSighting) {
    RFDiagnosticAnalyzer a;
    a.evaluate_detection(det(433.0, -30, 1));
    const DiagnosticResult r = a.evaluate_detection(det(866.0, -40, 1));
    EXPECT_EQ(r.rf_diag, "2ND_HARM?(~433MHz) | LoRa/ISM 868");
    EXPECT_EQ(r.band_hint, "LoRa/ISM 868");
    EXPECT_EQ(r.stability, "Active");
    EXPECT_EQ(r.motion, "--");
    EXPECT_FALSE(r.is_spur);
    EXPECT_FALSE(r.suppress);
}

struct StabCase {
    const char* name;
    // Pass numbers may repeat or skip; both affect the duty figure.
    std::vector<std::pair<std::int64_t, double>> sightings;  // pass, power
    // Only the verdict returned by the last sighting is compared.
    const char* last_verdict;
};

TEST(RFDiagnosticAnalyzer, StabilityVerdicts) {
    // Duty is the number of distinct passes seen divided by the span from first to last pass.
    // Passes 1, 2, 3, 5 give 4/5 = 0.8, which still counts as steady; 1, 2, 4 give 3/4 = 0.75, and
    // 1, 1, 3 give 2/3, both "Bursty". Two passes in a row have full duty but stay "Active", since
    // "Steady" needs three. The power swing may reach 4 dB exactly (-50 to -54) but not 4.5.
    const StabCase cases[] = {
        {"first sighting", {{1, -50}}, "Active"},
        {"two passes", {{1, -50}, {2, -50}}, "Active"},
        {"three steady passes", {{1, -50}, {2, -52}, {3, -54}}, "Steady"},
        {"swing above 4 dB", {{1, -50}, {2, -52}, {3, -54.5}}, "Bursty"},
        {"passes 1 and 5 (duty 0.4)", {{1, -50}, {5, -50}}, "Bursty"},
        {"duty 0.8 exactly", {{1, -50}, {2, -50}, {3, -50}, {5, -50}}, "Steady"},
        {"duty 0.75", {{1, -50}, {2, -50}, {4, -50}}, "Bursty"},
        {"repeats in one pass do not add duty", {{1, -50}, {1, -50}, {3, -50}}, "Bursty"},
    };
    for (const auto& c : cases) {
        RFDiagnosticAnalyzer a;
        DiagnosticResult r;
        for (const auto& [pass, p] : c.sightings)
            r = a.evaluate_detection(det(2437.0, p, pass));
        EXPECT_EQ(r.stability, c.last_verdict) << c.name;
    }
}

// "Steady" joins the summary on the third pass, while the earlier "Active" verdicts leave just the
// band name. The record keeps the power extremes over the sightings, so min_db is the weakest
// reading, -42.
TEST(RFDiagnosticAnalyzer, SteadyFromThirdPassAndShownInSummary) {
    RFDiagnosticAnalyzer a;
    EXPECT_EQ(a.evaluate_detection(det(98.0, -40, 1)).rf_diag, "FM Broadcast");
    EXPECT_EQ(a.evaluate_detection(det(98.0, -41, 2)).rf_diag, "FM Broadcast");
    EXPECT_EQ(a.evaluate_detection(det(98.0, -42, 3)).rf_diag, "FM Broadcast | Steady");
    const auto rec = a.stability_record(98.0);
    ASSERT_TRUE(rec);
    EXPECT_DOUBLE_EQ(rec->min_db, -42);
    EXPECT_DOUBLE_EQ(rec->max_db, -40);
    EXPECT_EQ(rec->first_pass, 1);
    EXPECT_EQ(rec->last_pass, 3);
}

// Both readings round to 433.9200 and must share one record with two passes. With separate keys,
// small frequency jitter would split a signal and it would never gather enough passes to be
// judged.
TEST(RFDiagnosticAnalyzer, FrequencyKeyIsFourDecimals) {
    RFDiagnosticAnalyzer a;
    a.evaluate_detection(det(433.92001, -40, 1));
    a.evaluate_detection(det(433.91999, -40, 2));
    const auto rec = a.stability_record(433.92);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->passes_seen.size(), 2u);
    EXPECT_EQ(a.stability_size(), 1u);
}

// (seconds since previous, metres north) -> motion and speed.
TEST(RFDiagnosticAnalyzer, MotionFromSuccessiveFixes) {
    // 1 degree of latitude is R * pi / 180 metres.
    const double m_per_deg = RFDiagnosticAnalyzer::EARTH_RADIUS_M * std::numbers::pi / 180.0;
    struct Step {
        double dt_sec;
        // Distance moved since the previous step, not since the start.
        double north_m;
        const char* motion;
        double speed_kmh;
    };
    // Speed is distance over time: 50 m in 10 s is 5 m/s, or 18 km/h, while 5 m in 10 s is 1.8
    // km/h and counts as standing still. A rejected step repeats the verdict and speed of the step
    // before it.
    const Step steps[] = {
        {0, 0, "Stationary", 0.0},  // first fix
        {10, 50, "Moving", 18.0},      {10, 5, "Stationary", 1.8},
        {10, 2000, "Stationary", 1.8},  // 720 km/h: a jump, verdict kept
        {10, 50, "Moving", 18.0},       // measured from the jumped-to point
        {0.5, 50, "Moving", 18.0},      // under a second: ignored
        {-5, 0, "Moving", 18.0},        // time going backwards: ignored
    };
    RFDiagnosticAnalyzer a;
    // Time and latitude accumulate over the loop, so each row continues from where the previous
    // one ended and the rows cannot be reordered.
    double t = T0;
    double lat = 52.0;
    for (const auto& s : steps) {
        t += s.dt_sec;
        lat += s.north_m / m_per_deg;
        EXPECT_EQ(a.update_gps_motion(lat, 4.0, "3D", t), s.motion) << s.dt_sec << " " << s.north_m;
        // Latitude is built up by repeated addition, so the speed matches only to within rounding.
        EXPECT_NEAR(a.last_speed_kmh(), s.speed_kmh, 1e-6);
    }
}

// Without a position the call answers "--" but leaves last_motion at its initial "Static". The
// mode words "manual" and "fixed" are found in either case and inside longer text, and they
// override the coordinates.
TEST(RFDiagnosticAnalyzer, MotionModesAndMissingPosition) {
    RFDiagnosticAnalyzer a;
    EXPECT_EQ(a.update_gps_motion(std::nullopt, 4.0, "3D", T0), "--");
    EXPECT_EQ(a.last_motion(), "Static");
    EXPECT_EQ(a.update_gps_motion(52.0, 4.0, "Manual", T0), "Static");
    EXPECT_EQ(a.update_gps_motion(52.0, 4.0, "gps FIXED point", T0), "Static");
    // The desktop's manual fix names neither word and is judged by position.
    EXPECT_EQ(a.update_gps_motion(52.0, 4.0, "Static Fix", T0), "Stationary");
    EXPECT_EQ(a.update_gps_motion(52.0, 4.0, "Static Fix", T0 + 10), "Stationary");
    // 0.001 degree of latitude is about 111 m; in 10 s that is roughly 40 km/h, well within the
    // moving range.
    EXPECT_EQ(a.update_gps_motion(52.001, 4.0, "3D", T0 + 20), "Moving");
    // Half a degree in 10 s would be a jump under "3D", but the manual mode decides before
    // distance is looked at. It also resets the speed, which the step before had left at about 40
    // km/h.
    EXPECT_EQ(a.update_gps_motion(52.5, 4.0, "manual", T0 + 30), "Static");
    EXPECT_DOUBLE_EQ(a.last_speed_kmh(), 0.0);
}

// Arguments are latitude then longitude in degrees, for one point and then the other; swapping a
// pair would make the quarter-meridian check fail.
TEST(RFDiagnosticAnalyzer, HaversineKnownDistances) {
    EXPECT_DOUBLE_EQ(RFDiagnosticAnalyzer::_haversine_m(10, 20, 10, 20), 0.0);
    // A quarter of a meridian.
    EXPECT_NEAR(RFDiagnosticAnalyzer::_haversine_m(0, 0, 90, 0),
                RFDiagnosticAnalyzer::EARTH_RADIUS_M * std::numbers::pi / 2.0, 1e-6);
    // Antipodes: a rounds to 1, the max(0, 1 - a) guard keeps the root real.
    EXPECT_NEAR(RFDiagnosticAnalyzer::_haversine_m(0, 0, 0, 180),
                RFDiagnosticAnalyzer::EARTH_RADIUS_M * std::numbers::pi, 1e-6);
}

// Motion needs two fixes: the first gives "Stationary", which the summary leaves out, and the
// second, about 111 m away after 10 s, gives "Moving". With diagnostics off the fixes are still
// followed, but "Moving" shows only in the motion field and the summary stays empty.
TEST(RFDiagnosticAnalyzer, MovingShowsInSummaryAndDiagnosticsOffStillTracksMotion) {
    RFDiagnosticAnalyzer a;
    auto in = det(446.1, -60, 1);
    in.lat = 52.0;
    in.lon = 4.0;
    in.gps_mode = "3D";
    EXPECT_EQ(a.evaluate_detection(in).rf_diag, "PMR446");
    in.lat = 52.001;
    in.epoch = T0 + 10;
    EXPECT_EQ(a.evaluate_detection(in).rf_diag, "PMR446 | Moving");

    RFDiagnosticAnalyzer off(false);
    // Position and time go back to the start so that the second analyzer sees the same pair of
    // fixes. Left at the end values, both calls would carry the same time and the second would be
    // ignored.
    in.lat = 52.0;
    in.epoch = T0;
    off.evaluate_detection(in);
    in.lat = 52.001;
    in.epoch = T0 + 10;
    const DiagnosticResult r = off.evaluate_detection(in);
    EXPECT_EQ(r.motion, "Moving");
    EXPECT_EQ(r.rf_diag, "");
    EXPECT_EQ(r.band_hint, "");
    EXPECT_EQ(r.stability, "");
    EXPECT_FALSE(r.harmonic_of);
    // With diagnostics off no stability record is made either, so switching them off also stops
    // that map from growing.
    EXPECT_EQ(off.stability_size(), 0u);
}

// The mask check runs whether or not diagnostics are enabled; the switch only decides if the band
// name follows the spur tag. Suppression depends on the mode alone: "filter" sets it and "tag"
// does not.
TEST(RFDiagnosticAnalyzer, SpurTaggedOrSuppressed) {
    struct Case {
        bool enabled;
        const char* mode;
        bool suppress;
        const char* rf_diag;
    };
    const Case cases[] = {
        {true, "tag", false, "INTERNAL_SPUR | UHF Mil-Air"},
        {true, "filter", true, "INTERNAL_SPUR | UHF Mil-Air"},
        {false, "tag", false, "INTERNAL_SPUR"},
        {false, "filter", true, "INTERNAL_SPUR"},
    };
    test::TempDir dir;
    const std::string path = (dir.path() / "mask.json").string();
    for (const auto& c : cases) {
        RFDiagnosticAnalyzer a(c.enabled, c.mode);
        // Saving also installs the mask in this analyzer, so no load is needed. The rows share one
        // path, and each save replaces the file of the row before.
        ASSERT_TRUE(a.save_spur_mask(path, {{375.0, -58.0}}, 1, 6000, 16, 20, false));
        // 375.3 is 0.3 MHz from the spur and falls inside the default tolerance; 376.0 below is a
        // full 1 MHz away and must stay untouched.
        const DiagnosticResult r = a.evaluate_detection(det(375.3, -58, 1));
        EXPECT_TRUE(r.is_spur) << c.mode;
        EXPECT_EQ(r.suppress, c.suppress) << c.mode;
        EXPECT_EQ(r.rf_diag, c.rf_diag) << c.mode;
        const DiagnosticResult clean = a.evaluate_detection(det(376.0, -58, 1));
        EXPECT_FALSE(clean.is_spur);
        EXPECT_FALSE(clean.suppress);
    }
}

TEST(RFDiagnosticAnalyzer, VerdictLeadsSummaryUntilCleared) {
    RFDiagnosticAnalyzer a;
    // Verdicts use the rounded frequency as key, so one set at 915.00001 is found by a detection
    // at 915.0 but not at 916.0.
    a.set_verified_verdict(915.00001, "REAL_RF (dP 16.2/16dB)");
    EXPECT_EQ(a.evaluate_detection(det(915.0, -30, 1)).rf_diag,
              "REAL_RF (dP 16.2/16dB) | GSM/LTE 900");
    EXPECT_EQ(a.evaluate_detection(det(916.0, -30, 1)).rf_diag, "GSM/LTE 900");
    // Plants a point for the last check. Had it survived the clearing, going from 52 to 10 degrees
    // in 100 s would count as a jump and keep "Static"; "Stationary" shows that there was no
    // earlier point.
    a.update_gps_motion(52.0, 4.0, "3D", T0);
    a.clear_runtime_state();
    EXPECT_EQ(a.recent_base_size(), 0u);
    EXPECT_EQ(a.stability_size(), 0u);
    EXPECT_EQ(a.last_motion(), "Static");
    EXPECT_EQ(a.evaluate_detection(det(915.0, -30, 2)).rf_diag, "GSM/LTE 900");
    // The last point was forgotten: the next fix is a first fix again.
    EXPECT_EQ(a.update_gps_motion(10.0, 10.0, "3D", T0 + 100), "Stationary");
}

TEST(RFDiagnosticAnalyzer, VerdictMapStaysBoundedDroppingTheOldest) {
    RFDiagnosticAnalyzer a;
    // 50 more than fit, so entries 0 to 49 must be gone and entry 50 becomes the oldest one kept.
    const std::size_t n = RFDiagnosticAnalyzer::MAX_VERIFIED_VERDICTS + 50;
    // 0.01 MHz apart: every verdict has a key of its own.
    auto freq = [](std::size_t i) { return 2400.0 + static_cast<double>(i) * 0.01; };
    for (std::size_t i = 0; i < n; ++i)
        a.set_verified_verdict(freq(i), "REAL_RF #" + std::to_string(i));
    EXPECT_EQ(a.verified_verdict_count(), RFDiagnosticAnalyzer::MAX_VERIFIED_VERDICTS);
    // A verdict set again keeps its place and its newest text.
    a.set_verified_verdict(freq(n - 1), "SPUR_HARMONIC");
    EXPECT_EQ(a.verified_verdict_count(), RFDiagnosticAnalyzer::MAX_VERIFIED_VERDICTS);
    // Returns the first part of the summary, which is the verdict if there is one and the band
    // name or another note if not.
    const auto lead = [&](std::size_t i) {
        const std::string d = a.evaluate_detection(det(freq(i), -30, 1)).rf_diag;
        return d.substr(0, d.find(" | "));
    };
    // rfind with position 0 tests only for a prefix: a result of 0 means that the text starts with
    // "REAL_RF", so the dropped entries must give something else.
    EXPECT_NE(lead(0).rfind("REAL_RF", 0), 0u) << lead(0);   // the oldest went
    EXPECT_NE(lead(49).rfind("REAL_RF", 0), 0u) << lead(49);
    // Still present after entry n - 1 was set a second time, so rewriting an existing key in a
    // full map does not push out the oldest one.
    EXPECT_EQ(lead(50), "REAL_RF #50");                       // the oldest kept
    EXPECT_EQ(lead(n - 1), "SPUR_HARMONIC");
}

TEST(RFDiagnosticAnalyzer, RuntimeMapsStayBounded) {
    RFDiagnosticAnalyzer a;
    const std::size_t n = RFDiagnosticAnalyzer::MAX_RECENT_BASE + 500;
    // All in pass 1 and then pass 10: the first lot goes once it is old.
    for (std::size_t i = 0; i < n; ++i)
        a.evaluate_detection(det(100.0 + static_cast<double>(i) * 0.001, -60, 1));
    // The limits allow one entry above the cap. They hold even though the detections so far share
    // one pass, where age alone would remove nothing.
    EXPECT_LE(a.recent_base_size(), RFDiagnosticAnalyzer::MAX_RECENT_BASE + 1);
    EXPECT_LE(a.stability_size(), RFDiagnosticAnalyzer::MAX_STABILITY + 1);
    // The oldest stability records were the ones dropped.
    EXPECT_FALSE(a.stability_record(100.0));
    EXPECT_TRUE(a.stability_record(100.0 + static_cast<double>(n - 1) * 0.001));
    // By pass 10 the bases from pass 1 are too old to explain a harmonic, so only this detection's
    // own entry remains.
    a.evaluate_detection(det(3000.0, -60, 10));
    EXPECT_EQ(a.recent_base_size(), 1u);

    // A pass number that goes back (a restarted count) is still pruned once
    // it is old, even within a pass that has already been pruned.
    RFDiagnosticAnalyzer b;
    // The <= stores one entry more than the cap, which makes pruning happen within pass 5.
    for (std::size_t i = 0; i <= RFDiagnosticAnalyzer::MAX_RECENT_BASE; ++i)
        b.evaluate_detection(det(1000.0 + static_cast<double>(i) * 0.001, -60, 5));
    b.evaluate_detection(det(1005.0, -60, 5));  // pruned in pass 5, back at the cap
    // A strong base at half of 300.0 MHz. If it were still stored, the probe in pass 2 would
    // accept it as coming from the previous pass, so the empty result at the end shows that the
    // detection at 2000.0 in pass 5 caused it to be pruned.
    b.evaluate_detection(det(150.0, -30, 1));
    b.evaluate_detection(det(2000.0, -60, 5));
    EXPECT_FALSE(b.evaluate_detection(det(300.0, -40, 2)).harmonic_of);

    // One key seen in many passes keeps at most 500 pass numbers.
    for (std::int64_t pass = 1; pass <= 700; ++pass)
        a.evaluate_detection(det(5000.0, -60, pass));
    EXPECT_EQ(a.stability_record(5000.0)->passes_seen.size(),
              RFDiagnosticAnalyzer::MAX_PASSES_SEEN);
    // The cap limits the remembered pass numbers only; last_pass still follows the newest
    // sighting.
    EXPECT_EQ(a.stability_record(5000.0)->last_pass, 700);
}

TEST(RFDiagnosticAnalyzer, ConcurrentEvaluationAndMaskReplacement) {
    RFDiagnosticAnalyzer a;
    test::TempDir dir;
    const std::string path = (dir.path() / "mask.json").string();
    // One thread evaluates while the other swaps masks and sets a verdict on the same analyzer.
    // Which detections meet a mask depends on timing, so their results are not checked, only that
    // the records come out complete.
    std::thread scanner([&] {
        // 50 frequencies from 375.0 to 379.9 MHz over 40 passes (0 to 39), so exactly 50 stability
        // records must exist at the end.
        for (int i = 0; i < 2000; ++i)
            a.evaluate_detection(det(375.0 + (i % 50) * 0.1, -60, i / 50));
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(a.save_spur_mask(path, {{375.0 + i, -58.0}}, 1, 6000, 16, 20, false));
        a.set_verified_verdict(375.0, "CHECK");
        a.clear_spur_mask();
    }
    // The count is read only after the scanner has finished, since before that some frequencies
    // may not have been seen.
    scanner.join();
    EXPECT_EQ(a.stability_size(), 50u);
}

// ---------------------------------------------------------------- identification

TEST(ServerIdentification, WithoutMatch) {
    struct Case {
        const char* name;
        double freq_mhz;
        // Empty is passed on as a null pointer, which differs from a result whose texts are empty.
        std::optional<DiagnosticResult> diag;
        double snr_db;
        ServerIdentification want;
    };
    DiagnosticResult off;  // diagnostics off, no GPS
    off.motion = "--";
    DiagnosticResult spur;
    spur.is_spur = true;
    // Padded on purpose: the expected texts hold the trimmed name.
    spur.band_hint = " UHF Mil-Air ";
    spur.stability = "Active";
    spur.motion = "--";
    DiagnosticResult harm;
    harm.harmonic_of = 433.0;
    harm.band_hint = "LoRa/ISM 868";
    harm.stability = "Bursty";
    harm.motion = "Moving";
    DiagnosticResult blank;  // no band, no behaviour
    // The band comes from the diagnostic result, or from the frequency table when there is no
    // result or its hint is empty. Stability and motion are joined by a comma, with an empty one
    // left out, which is why the first row ends in "--" alone. SNR is added only when above zero,
    // to one decimal: 12.34 becomes "SNR 12.3 dB", while 0.0 and -3.0 add nothing.
    const Case cases[] = {
        {"diagnostics off",
         100.0,
         off,
         0.0,
         {"FM Broadcast", "Type: FM Broadcast | --", "FM Broadcast"}},
        {"no diagnostic result",
         100.0,
         std::nullopt,
         12.34,
         {"FM Broadcast", "Type: FM Broadcast | SNR 12.3 dB", "FM Broadcast"}},
        {"spur",
         375.0,
         spur,
         0.0,
         {"SPUR (UHF Mil-Air)", "Type: UHF Mil-Air | INTERNAL_SPUR | Active, --", "UHF Mil-Air"}},
        {"harmonic",
         866.0,
         harm,
         7.0,
         {"2ND_HARM (LoRa/ISM 868)",
          "Type: LoRa/ISM 868 | 2nd Harm of 433.0000 MHz | Bursty, Moving | SNR 7.0 dB",
          "LoRa/ISM 868"}},
        {"empty band falls back to the table",
         1090.0,
         blank,
         -3.0,
         {"ADS-B 1090", "Type: ADS-B 1090", "ADS-B 1090"}},
    };
    for (const auto& c : cases) {
        const auto id = RFDiagnosticAnalyzer::build_server_identification(
            c.freq_mhz, c.diag ? &*c.diag : nullptr, nullptr, c.snr_db);
        EXPECT_EQ(id.match_tag, c.want.match_tag) << c.name;
        EXPECT_EQ(id.match_ref, c.want.match_ref) << c.name;
        EXPECT_EQ(id.signal_type, c.want.signal_type) << c.name;
    }
}

TEST(ServerIdentification, WithMatch) {
    DiagnosticResult d;
    d.band_hint = "FM Broadcast";
    d.stability = "Steady";
    d.motion = "--";
    struct Case {
        const char* name;
        dsp::MatchInfo match;
        const char* tag;
        std::string ref;
    };
    // The base match; the copies below change only what their row is about.
    dsp::MatchInfo m;
    m.matched = true;
    m.tag = "DUPLICATE/HARMONIC";
    m.ref = "  fm_ref  ";
    dsp::MatchInfo dash = m;
    dash.ref = "--";
    dsp::MatchInfo untagged = m;
    untagged.tag = "";
    // Keeps its ref text, so the row shows that a ref is ignored when matched is false.
    dsp::MatchInfo unmatched = m;
    unmatched.matched = false;
    unmatched.tag = "No Match";
    const std::string detail = "Type: FM Broadcast | Steady, -- | SNR 20.0 dB";
    // A match supplies the tag, and its trimmed ref goes ahead of the detail text. A ref of "--"
    // counts as none, and a match with an empty tag becomes "PRIMARY". The signal type stays the
    // band name in these rows.
    const Case cases[] = {
        {"matched", m, "DUPLICATE/HARMONIC", "fm_ref | " + detail},
        {"ref --", dash, "DUPLICATE/HARMONIC", detail},
        {"empty tag", untagged, "PRIMARY", "fm_ref | " + detail},
        {"not matched", unmatched, "FM Broadcast", detail},
    };
    for (const auto& c : cases) {
        const auto id = RFDiagnosticAnalyzer::build_server_identification(98.0, &d, &c.match, 20.0);
        EXPECT_EQ(id.match_tag, c.tag) << c.name;
        EXPECT_EQ(id.match_ref, c.ref) << c.name;
        EXPECT_EQ(id.signal_type, "FM Broadcast") << c.name;
    }
}

TEST(ServerIdentification, LongTextsAreCutOnCharacterBoundaries) {
    dsp::MatchInfo m;
    m.matched = true;
    // 120 characters but 121 bytes before the tail. A cut at 120 bytes would leave half of the
    // two-byte character and make the text invalid UTF-8.
    m.tag = std::string(119, 'x') + "\xc3\xa9" + "tail";  // 'é' is the 120th character
    m.ref = std::string(300, 'r');
    const auto id = RFDiagnosticAnalyzer::build_server_identification(98.0, nullptr, &m);
    EXPECT_EQ(id.match_tag, std::string(119, 'x') + "\xc3\xa9");
    // The limit of 250 applies to the joined text, so the long ref uses it up and the "Type:"
    // detail is lost.
    EXPECT_EQ(id.match_ref, std::string(250, 'r'));
}

TEST(IdentifiedSignal, Rules) {
    struct Case {
        IdentityFields e;
        bool raw_sources;
        bool want;
    };
    // A real match tag counts with raw_sources on or off, even with spaces around it. A band name
    // alone counts only with raw_sources off, and not when the tag starts with "spur" in either
    // case. The third field is used only if the second is empty: "--" there is not empty, so
    // "Marine VHF/AIS" is not consulted and the answer is no.
    const Case cases[] = {
        {{"PRIMARY", "", "", false}, true, true},
        {{" DUPLICATE/HARMONIC ", "", "", true}, true, true},
        {{"No Match", "FM Broadcast", "", false}, false, true},
        {{"No Match", "FM Broadcast", "", false}, true, false},
        {{"FM Broadcast", "FM Broadcast", "", true}, false, false},
        {{"spur (UHF Mil-Air)", "UHF Mil-Air", "", false}, false, false},
        {{"2ND_HARM (LoRa/ISM 868)", "LoRa/ISM 868", "", false}, false, true},
        {{"NEW", "  ", "", false}, false, false},
        {{"Pending IQ", "", "", false}, false, false},
        {{"Unknown", "", "", false}, false, false},
        {{"", "", "Marine VHF/AIS", false}, false, true},
        {{"", "--", "Marine VHF/AIS", false}, false, false},
        {{"", "", "", false}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RFDiagnosticAnalyzer::is_identified_signal_match(c.e, c.raw_sources), c.want)
            << "'" << c.e.match_tag << "' '" << c.e.signal_type << "' raw=" << c.raw_sources;
    }
}

}  // namespace
}  // namespace orvane::diag
