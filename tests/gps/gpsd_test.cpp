/*
 * Table-driven checks of two readings of the same gpsd JSON line: the desktop's, which yields a
 * FixUpdate, and the service's, which yields a GpsdPosition. Both return a result in two layers:
 * the outer one holds an error when a value cannot be read, and the inner one is empty when the
 * line has nothing to use. Each table row names the outcome it expects, and the loop below the
 * table unwraps the layers in that order. The rows are literal strings, so no daemon or socket is
 * needed.
 */
#include "gps/gpsd.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::gps {
namespace {

TEST(GpsdWatch, CommandIsTheWatchRequestWithLineFeed) {
    EXPECT_EQ(gpsd_watch_command(), "?WATCH={\"enable\":true,\"json\":true}\n");
}

// One report line and its outcome. `expected` is compared only for Update, so Skip and Fail rows
// leave it out.
struct LineCase {
    const char* name;
    std::string line;
    enum { Skip, Fail, Update } outcome;
    FixUpdate expected{};
};

// The update expected from a TPV report. The speed is given here in km/h while the report holds
// metres per second, so a reported 10 becomes 10 * 3.6 = 36.0. `sats` stays untouched because the
// count comes from SKY, and `source` must equal the text the loop passes to the parser.
FixUpdate tpv(std::optional<std::string> mode, std::optional<double> lat = std::nullopt,
              std::optional<double> lon = std::nullopt, std::optional<double> alt = std::nullopt,
              std::optional<double> speed = std::nullopt) {
    FixUpdate u;
    u.mode = std::move(mode);
    u.lat = lat;
    u.lon = lon;
    u.alt = alt;
    u.speed_kmh = speed;
    u.source = "gpsd 127.0.0.1:2947";
    return u;
}

// A SKY report yields the satellite count alone; `source` keeps its default even though the parser
// is given one.
FixUpdate sky(int sats) {
    FixUpdate u;
    u.sats = sats;
    return u;
}

TEST(GpsdFixUpdate, ReportLinesAsTheDesktopReadsThem) {
    // Altitude is the first one present of altMSL, alt and altHAE. Presence decides, not truth:
    // altMSL 0 beside alt 9 gives 0.0. Text for mode or latitude, or a null longitude, is an
    // error, while an unreadable speed is just left out. For SKY, uSat 9 wins over a list with one
    // used satellite; without uSat only entries whose `used` is literally true count, 3 of the 5
    // in the mixed list. If the 0xFF byte before "mode" were not dropped, that line would not be
    // JSON and would be skipped.
    const LineCase cases[] = {
        {"TPV 3D with altMSL preferred",
         R"({"class":"TPV","mode":3,"lat":52.355,"lon":4.9,"altMSL":12.5,"alt":99,"altHAE":55.0,"speed":10})",
         LineCase::Update, tpv("3D Fix", 52.355, 4.9, 12.5, 36.0)},
        {"TPV 2D falls back to alt", R"({"class":"TPV","mode":2,"lat":-1.5,"lon":-2.5,"alt":7})",
         LineCase::Update, tpv("2D Fix", -1.5, -2.5, 7.0)},
        {"TPV falls back to altHAE", R"({"class":"TPV","mode":3,"lat":1,"lon":2,"altHAE":3.5})",
         LineCase::Update, tpv("3D Fix", 1.0, 2.0, 3.5)},
        {"TPV altitude zero is an altitude",
         R"({"class":"TPV","mode":3,"lat":1,"lon":2,"altMSL":0,"alt":9})", LineCase::Update,
         tpv("3D Fix", 1.0, 2.0, 0.0)},
        {"TPV mode 1 is No Fix even with a position",
         R"({"class":"TPV","mode":1,"lat":52.355,"lon":4.9})", LineCase::Update,
         tpv("No Fix", 52.355, 4.9)},
        {"TPV without mode is No Fix", R"({"class":"TPV","lat":1,"lon":2})", LineCase::Update,
         tpv("No Fix", 1.0, 2.0)},
        {"TPV unknown mode code is No Fix", R"({"class":"TPV","mode":7})", LineCase::Update,
         tpv("No Fix")},
        {"TPV speed that is not a number is ignored",
         R"({"class":"TPV","mode":2,"lat":1,"lon":2,"speed":"fast"})", LineCase::Update,
         tpv("2D Fix", 1.0, 2.0)},
        {"TPV mode as text fails", R"({"class":"TPV","mode":"3","lat":1,"lon":2})", LineCase::Fail},
        {"TPV latitude as text fails", R"({"class":"TPV","mode":3,"lat":"52.3","lon":2})",
         LineCase::Fail},
        {"TPV longitude null fails", R"({"class":"TPV","mode":3,"lat":1,"lon":null})",
         LineCase::Fail},
        {"SKY uSat", R"({"class":"SKY","uSat":9,"satellites":[{"used":true}]})", LineCase::Update,
         sky(9)},
        {"SKY counts used satellites",
         R"({"class":"SKY","satellites":[{"PRN":1,"used":true},{"used":false},{"used":true},{"PRN":4},{"used":true}]})",
         LineCase::Update, sky(3)},
        {"SKY 'used' must be true, not truthy",
         R"({"class":"SKY","satellites":[{"used":1},{"used":"yes"},7,null,{"used":true}]})",
         LineCase::Update, sky(1)},
        {"SKY empty satellite list", R"({"class":"SKY","satellites":[]})", LineCase::Update,
         sky(0)},
        {"SKY without any count", R"({"class":"SKY","hdop":1.2})", LineCase::Skip},
        {"SKY satellites not an array", R"({"class":"SKY","satellites":{"used":true}})",
         LineCase::Skip},
        {"VERSION ignored", R"({"class":"VERSION","release":"3.22"})", LineCase::Skip},
        {"class not a string", R"({"class":5,"mode":3})", LineCase::Skip},
        {"no class", R"({"mode":3,"lat":1,"lon":2})", LineCase::Skip},
        {"invalid UTF-8 bytes are dropped, the report kept",
         "{\"class\":\"TPV\",\xFF\"mode\":2,\"lat\":1,\"lon\":2,\"device\":\"gps\xC3\x28\"}",
         LineCase::Update, tpv("2D Fix", 1.0, 2.0)},
        {"valid UTF-8 is kept", "{\"class\":\"TPV\",\"mode\":2,\"device\":\"g\xC3\xA9\"}",
         LineCase::Update, tpv("2D Fix")},
        {"not JSON", "this is not json", LineCase::Skip},
        {"truncated JSON", R"({"class":"TPV","mode":3,"lat":)", LineCase::Skip},
        {"JSON array", R"([{"class":"TPV"}])", LineCase::Skip},
        {"blank", "   \r", LineCase::Skip},
    };
    for (const auto& c : cases) {
        const auto got = _gpsd_fix_update(c.line, "gpsd 127.0.0.1:2947");
        switch (c.outcome) {
            // A failure has to carry a text as well, so that the caller has something to report.
            case LineCase::Fail:
                EXPECT_FALSE(got.has_value()) << c.name;
                EXPECT_FALSE(got.error().empty()) << c.name;
                break;
            case LineCase::Skip:
                // The streamed message is evaluated only when the assertion fails, so error() is
                // read here only if there is an error.
                ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
                EXPECT_FALSE(got.value().has_value()) << c.name;
                break;
            case LineCase::Update:
                ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
                // Must stay an ASSERT: it ends the test before the next line would dereference an
                // empty optional.
                ASSERT_TRUE(got.value().has_value()) << c.name;
                EXPECT_EQ(*got.value(), c.expected) << c.name;
                break;
        }
    }
}

TEST(GpsdServicePosition, TpvWithBothCoordinates) {
    struct Case {
        const char* name;
        std::string line;
        enum { Skip, Fail, Position } outcome;
        GpsdPosition expected{};
    };
    // The service differs from the desktop on the same input. A missing mode counts as 2 and gives
    // "2D" where the desktop says "No Fix", altMSL is not read, and mode 1 yields no position at
    // all. An `alt` of the wrong type fails the whole line. The mode 1e300 is a valid JSON number
    // that no int can hold, so it has to be refused before any conversion.
    const Case cases[] = {
        {"3D with alt",
         R"({"class":"TPV","mode":3,"lat":52.355,"lon":4.9,"alt":12.5})",
         Case::Position,
         {52.355, 4.9, 12.5, "3D"}},
        {"no mode counts as 2",
         R"({"class":"TPV","lat":1.0,"lon":2.0})",
         Case::Position,
         {1.0, 2.0, std::nullopt, "2D"}},
        {"altMSL is not what the service reads",
         R"({"class":"TPV","mode":3,"lat":1.0,"lon":2.0,"altMSL":5})",
         Case::Position,
         {1.0, 2.0, std::nullopt, "3D"}},
        {"mode 1 coordinates are not a fix", R"({"class":"TPV","mode":1,"lat":1.0,"lon":2.0})",
         Case::Skip},
        {"only lat", R"({"class":"TPV","mode":3,"lat":1.0})", Case::Skip},
        {"SKY", R"({"class":"SKY","uSat":5})", Case::Skip},
        {"leading text", R"(x{"class":"TPV","mode":3,"lat":1.0,"lon":2.0})", Case::Skip},
        {"not JSON", "{garbage", Case::Skip},
        {"lat as text", R"({"class":"TPV","mode":3,"lat":"1.0","lon":2.0})", Case::Fail},
        {"alt as text", R"({"class":"TPV","mode":3,"lat":1.0,"lon":2.0,"alt":"x"})", Case::Fail},
        {"mode as object", R"({"class":"TPV","mode":{},"lat":1.0,"lon":2.0})", Case::Fail},
        {"mode beyond any int", R"({"class":"TPV","mode":1e300,"lat":1.0,"lon":2.0})", Case::Fail},
    };
    for (const auto& c : cases) {
        const auto got = _gpsd_service_position(c.line);
        if (c.outcome == Case::Fail) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        // One comparison covers both remaining outcomes: a position must be there for Position
        // rows and absent for Skip rows.
        ASSERT_EQ(got.value().has_value(), c.outcome == Case::Position) << c.name;
        if (!got.value())
            continue;
        const GpsdPosition& p = *got.value();
        EXPECT_DOUBLE_EQ(p.lat, c.expected.lat) << c.name;
        EXPECT_DOUBLE_EQ(p.lon, c.expected.lon) << c.name;
        // Compares the optionals themselves, so a row with std::nullopt also demands that no
        // altitude was made up.
        EXPECT_EQ(p.alt, c.expected.alt) << c.name;
        EXPECT_EQ(p.mode, c.expected.mode) << c.name;
    }
}

}  // namespace
}  // namespace orvane::gps
