/*
 * Checks how GPS updates are merged into a fix, turned into text and shared between threads. A
 * FixUpdate carries optional fields: apply_fix_update merges it into a GpsFix, manual_fix_update
 * builds one from typed text, and GpsFixState applies it and hands out snapshots that hold the fix
 * with its formatted position. The merge tests start from a completely located fix, so a field
 * that is wrongly cleared or changed shows up. ServiceGpsState is a separate record with its own
 * rule for a missing altitude.
 */
#include "gps/fix_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvane::gps {
namespace {

// All fields except the update time are filled, with values that the updates below do not reuse.
GpsFix located() {
    GpsFix f;
    f.mode = "3D Fix";
    f.lat = 52.5;
    f.lon = 4.25;
    f.alt = 12.0;
    f.speed_kmh = 30.0;
    f.sats = 7;
    f.source = "gpsd 127.0.0.1:2947";
    return f;
}

// "No Fix" overrides the coordinates, altitude and speed sent with it, so a receiver that has lost
// its fix cannot leave a position behind.
TEST(FixUpdateRule, NoFixClearsPositionWhateverIsPassed) {
    GpsFix f = located();
    FixUpdate u;
    u.mode = "No Fix";
    u.lat = 1.0;
    u.lon = 2.0;
    u.alt = 3.0;
    u.speed_kmh = 4.0;
    u.sats = 0;
    apply_fix_update(f, u, "10:00:00");
    EXPECT_FALSE(f.lat || f.lon || f.alt || f.speed_kmh);
    EXPECT_EQ(f.mode, "No Fix");
    EXPECT_EQ(f.sats, 0);
    EXPECT_EQ(f.source, "gpsd 127.0.0.1:2947");  // not given: kept
    EXPECT_EQ(f.updated, "10:00:00");
}

// Expected records are copies of the starting fix with just the given fields changed, so comparing
// them field by field also proves what was kept.
TEST(FixUpdateRule, OtherModesReplaceOnlyWhatIsGiven) {
    struct Case {
        const char* name;
        FixUpdate upd;
        GpsFix expected;
    };
    std::vector<Case> cases;
    {
        FixUpdate u;
        u.sats = 3;  // a SKY count: nothing else moves
        GpsFix e = located();
        e.sats = 3;
        cases.push_back({"satellites only", u, e});
    }
    {
        FixUpdate u;
        u.mode = "2D/3D Fix";
        u.lat = -1.0;
        u.lon = -2.0;
        u.speed_kmh = 18.52;
        GpsFix e = located();
        e.mode = "2D/3D Fix";
        e.lat = -1.0;
        e.lon = -2.0;
        e.speed_kmh = 18.52;
        cases.push_back({"RMC-like: altitude and satellites kept", u, e});
    }
    {
        FixUpdate u;
        // Unlike "No Fix", this mode does not clear the position.
        u.mode = "Disconnected";
        u.source = "Disconnected";
        GpsFix e = located();
        e.mode = "Disconnected";
        e.source = "Disconnected";
        cases.push_back({"disconnect keeps the last position", u, e});
    }
    {
        FixUpdate u;
        u.lat = 10.0;  // no mode at all
        GpsFix e = located();
        e.lat = 10.0;
        cases.push_back({"absent mode", u, e});
    }
    for (auto& c : cases) {
        GpsFix f = located();
        apply_fix_update(f, c.upd, "11:22:33");
        // The time is stamped on any update, even one that brings nothing but a satellite count.
        c.expected.updated = "11:22:33";
        EXPECT_EQ(f.mode, c.expected.mode) << c.name;
        EXPECT_EQ(f.lat, c.expected.lat) << c.name;
        EXPECT_EQ(f.lon, c.expected.lon) << c.name;
        EXPECT_EQ(f.alt, c.expected.alt) << c.name;
        EXPECT_EQ(f.speed_kmh, c.expected.speed_kmh) << c.name;
        EXPECT_EQ(f.sats, c.expected.sats) << c.name;
        EXPECT_EQ(f.source, c.expected.source) << c.name;
        EXPECT_EQ(f.updated, c.expected.updated) << c.name;
    }
}

TEST(FixFormatting, PositionTextNeedsBothCoordinates) {
    GpsFix f;
    EXPECT_EQ(format_gps_position(f), "No GPS Fix");
    // One coordinate is not enough to print a position.
    f.lat = 52.3551234567;
    EXPECT_EQ(format_gps_position(f), "No GPS Fix");
    f.lon = -4.9;
    EXPECT_EQ(format_gps_position(f), "52.355123, -4.900000");
    f.alt = 12.46;
    // Coordinates are rounded to six decimals and the altitude to one, so 12.46 becomes 12.5.
    // Without an altitude the bracket is left out.
    EXPECT_EQ(format_gps_position(f), "52.355123, -4.900000 (12.5m)");
}

TEST(ManualFix, FieldsMustBeNumbersWithinTheGlobe) {
    struct Case {
        const char* lat;
        const char* lon;
        const char* alt;
        bool ok;
    };
    // The limits themselves are valid, as -90 and 180 show, and spaces around a number are
    // ignored. "nan" and "inf" can be read as floating-point numbers, yet they are refused, and an
    // empty altitude is refused as well.
    const Case cases[] = {
        {"52.3676", "4.9041", "5.0", true},
        {" -90 ", "180", "-12.5", true},
        {"90.0001", "0", "0", false},
        {"0", "-180.5", "0", false},
        {"", "4.9", "5", false},
        {"52.3", "east", "5", false},
        {"52.3", "4.9", "", false},
        {"nan", "4.9", "5", false},
        {"52.3", "4.9", "inf", false},
    };
    for (const auto& c : cases) {
        const auto r = manual_fix_update(c.lat, c.lon, c.alt);
        // Has to stop the test on a mismatch, because the lines below read either the error or the
        // value.
        ASSERT_EQ(r.has_value(), c.ok) << c.lat << " " << c.lon << " " << c.alt;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "Enter valid Latitude, Longitude, and Altitude.");
            continue;
        }
        EXPECT_EQ(r->mode, "Static Fix");
        EXPECT_EQ(r->sats, 0);
        EXPECT_EQ(r->source, "Manual");
        // Left unset rather than zero, so that merging the update does not touch the speed.
        EXPECT_FALSE(r->speed_kmh);
    }
    const auto r = manual_fix_update("52.3676", "-4.9041", "5");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(manual_fix_log_line(r.value()),
              "[✓] Static GPS fix applied: 52.367600, -4.904100 (Alt: 5.0 m)");
    // Applied to a moving fix, the speed stays as it was.
    GpsFix f = located();
    apply_fix_update(f, r.value(), "09:00:00");
    EXPECT_EQ(f.speed_kmh, 30.0);
    EXPECT_EQ(f.mode, "Static Fix");
    EXPECT_EQ(f.sats, 0);
}

TEST(GpsFixState, StartsEmptyAndHandsOutCopiesWithTheirText) {
    // A clock that advances one second per call. The first update being stamped 12:00:00 shows
    // that neither construction nor reading the state asks for the time.
    int tick = 0;
    GpsFixState state([&] { return "12:00:0" + std::to_string(tick++); });
    const GpsSnapshot first = state.get_current_gps();
    EXPECT_EQ(first.fix.mode, "No Fix");
    EXPECT_EQ(first.fix.source, "Disconnected");
    EXPECT_EQ(first.fix.updated, "--:--:--");
    EXPECT_EQ(first.fix.sats, 0);
    EXPECT_EQ(first.formatted, "No GPS Fix");

    FixUpdate u;
    u.mode = "Static Fix";
    u.lat = 1.5;
    u.lon = 2.5;
    u.alt = 5.0;
    u.sats = 0;
    u.source = "Manual";
    // Returns the state after the update, so the caller does not need a second read that another
    // writer could get in front of.
    const GpsSnapshot after = state._set_gps_fix(u);
    EXPECT_EQ(after.formatted, "1.500000, 2.500000 (5.0m)");
    EXPECT_EQ(after.fix.updated, "12:00:00");
    EXPECT_EQ(first.fix.mode, "No Fix");  // earlier snapshots do not move
    EXPECT_EQ(state.get_current_gps().fix.source, "Manual");
}

TEST(GpsFixState, ConcurrentWritersAndReadersSeeWholeRecords) {
    // Writers alternate between two consistent records; a reader must never see
    // the coordinates of one with the mode of the other.
    GpsFixState state([] { return std::string("00:00:00"); });
    FixUpdate a;
    a.mode = "2D Fix";
    a.lat = 1.0;
    a.lon = 1.0;
    FixUpdate b;
    b.mode = "3D Fix";
    b.lat = 2.0;
    b.lon = 2.0;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // One writer repeats record a, the other record b; the alternation comes from how the
        // threads interleave.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i)
                state._set_gps_fix(w == 0 ? a : b);
        });
    }
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        const GpsSnapshot s = state.get_current_gps();
        // Until the first write lands there is no position, and such a snapshot belongs to neither
        // record.
        if (!s.fix.lat)
            continue;
        // Latitude, longitude and mode must all belong to the same update. Counting mismatches
        // leaves a single check after the writers have been joined.
        const bool is_a = *s.fix.lat == 1.0 && *s.fix.lon == 1.0 && s.fix.mode == "2D Fix";
        const bool is_b = *s.fix.lat == 2.0 && *s.fix.lon == 2.0 && s.fix.mode == "3D Fix";
        if (!is_a && !is_b)
            ++torn;
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(torn, 0);
}

TEST(ServiceGpsState, AltitudeRuleAndInitialRecord) {
    ServiceGpsState s;
    const ServiceGpsFix start = s.snapshot();
    EXPECT_FALSE(start.has_position());
    EXPECT_FALSE(start.alt);
    EXPECT_EQ(start.mode, "No Fix");
    EXPECT_EQ(start.source, "None");

    s.set_position(1.0, 2.0, 30.0, ServiceGpsState::AbsentAlt::Keep, "3D", "gpsd://h:1");
    // No altitude is given and Keep is asked for, so the 30.0 from the previous call survives
    // although the mode drops to 2D.
    s.set_position(1.5, 2.5, std::nullopt, ServiceGpsState::AbsentAlt::Keep, "2D", "gpsd://h:1");
    ServiceGpsFix f = s.snapshot();
    EXPECT_EQ(f.lat, 1.5);
    EXPECT_EQ(f.alt, 30.0);
    EXPECT_EQ(f.mode, "2D");
    // Clear makes the same missing altitude erase the old one, even with a 3D mode.
    s.set_position(3.0, 4.0, std::nullopt, ServiceGpsState::AbsentAlt::Clear, "3D", "/dev/x");
    f = s.snapshot();
    EXPECT_EQ(f.lon, 4.0);
    EXPECT_FALSE(f.alt);
    EXPECT_EQ(f.source, "/dev/x");
}

}  // namespace
}  // namespace orvane::gps
