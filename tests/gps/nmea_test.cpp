/*
 * Checks the NMEA reading from the bottom up: checksum, coordinate, field splitting and line
 * cleaning first, then the two functions that take a whole line. _nmea_fix_update gives the
 * desktop's partial update from GGA and RMC, and _nmea_service_position gives the service a
 * position from GGA alone. Sentences are mostly built with nmea(), which appends the right
 * checksum, so a rejected row fails for the field it is about and not for its sum. Rows that test
 * the checksum itself are written out or altered by hand.
 */
#include "gps/nmea.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "gps/nmea_sentences.h"

namespace orvane::gps {
namespace {

using test::nmea;

struct ChecksumCase {
    const char* name;
    std::string sentence;
    bool valid;
};

TEST(NmeaChecksum, AcceptsOnlyMatchingOrMissingChecksums) {
    const std::string gga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    const std::string good = nmea(gga);  // ...*47
    // A missing star passes, but once a star is there two hex digits must follow it. The sum is
    // the XOR of what lies between the first character and the star: for "$A*41" that is just 'A',
    // 0x41, and for an empty body it is 0. The "+1" row rules out a general number parser, which
    // would take the sign.
    const ChecksumCase cases[] = {
        {"published example", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         true},
        {"computed", good, true},
        {"no star at all", "$" + gga, true},
        {"one bit off", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46", false},
        {"non-hex after star", "$GPGGA,1*G1", false},
        {"sign is not a hex digit", "$GPGGA,1*+1", false},
        {"only one digit", "$GPGGA,1*4", false},
        {"nothing after star", "$GPGGA,1*", false},
        {"extra text after the two digits is ignored", "$A*41XYZ", true},
        {"empty body", "$*00", true},
        {"first character is never summed", "!A*41", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_verify_nmea_checksum(c.sentence), c.valid) << c.name << ": " << c.sentence;
    // Either case of hex letters: body "GPGSV,1,1,2" sums to 0x4B.
    const std::string upper = nmea("GPGSV,1,1,2");
    std::string lowered = upper;
    // Only the two checksum digits are lowered, since a changed body would have a different sum.
    // The cast is needed because tolower is undefined for negative char values.
    for (std::size_t i = upper.size() - 2; i < upper.size(); ++i)
        lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
    // Keeps the check from becoming empty: with a sum made of digits only, both strings would be
    // equal and the lower-case path would go untested.
    ASSERT_NE(upper, lowered) << "the checksum of this body must hold a letter";
    EXPECT_TRUE(_verify_nmea_checksum(upper));
    EXPECT_TRUE(_verify_nmea_checksum(lowered));
}

// An empty `deg` means the pair has to be refused.
struct CoordCase {
    const char* value;
    const char* hemi;
    std::optional<double> deg;
};

TEST(NmeaCoord, ReadsDegreesAndMinutesWithHemisphere) {
    // The two digits before the point and all decimals are minutes, and what stands before them is
    // degrees: "4807.038" is 48 and 7.038, so 48 + 7.038 / 60 = 48.1173, and "100." is 1 degree
    // and 0 minutes. "07.038" therefore has no degrees left and is refused. Signs, exponents and
    // "nan" are refused too, although common float parsers accept them, so the digits have to be
    // checked before any conversion.
    const CoordCase cases[] = {
        {"4807.038", "N", 48.0 + 7.038 / 60.0},
        {"4807.038", "S", -(48.0 + 7.038 / 60.0)},
        {"01131.000", "E", 11.0 + 31.0 / 60.0},
        {"01131.000", "W", -(11.0 + 31.0 / 60.0)},
        {"12000.5", "W", -(120.0 + 0.5 / 60.0)},
        {"5221.3", "n", 52.0 + 21.3 / 60.0},  // only exactly "S"/"W" negate
        {"5221.3", "s", 52.0 + 21.3 / 60.0},
        {"0000.0000", "S", -0.0},
        {"100.", "N", 1.0},              // decimals may be empty
        {"", "N", std::nullopt},         // empty value
        {"4807.038", "", std::nullopt},  // empty hemisphere
        {"4807", "N", std::nullopt},     // no point
        {"07.038", "N", std::nullopt},   // no degree digits
        {"7.038", "N", std::nullopt},
        {".038", "N", std::nullopt},
        {"48a7.038", "N", std::nullopt},   // garbage in the minutes
        {"4x07.038", "N", std::nullopt},   // garbage in the degrees
        {"-4807.038", "N", std::nullopt},  // a sign is not a digit
        {"4807.0e1", "N", std::nullopt},
        {"4807.03.8", "N", std::nullopt},
        {"nan07.000", "N", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = _parse_nmea_coord(c.value, c.hemi);
        // Presence is compared first, and as an ASSERT, so that both optionals are known to hold a
        // value when they are dereferenced below.
        ASSERT_EQ(got.has_value(), c.deg.has_value()) << c.value << " " << c.hemi;
        if (got) {
            EXPECT_NEAR(*got, *c.deg, 1e-12) << c.value << " " << c.hemi;
        }
    }
}

TEST(NmeaFields, TypeSkipsDollarAndTalkerOfAnyLength) {
    struct Case {
        const char* sentence;
        const char* type;
        std::size_t fields;
    };
    // The type is what follows the first three characters, "$" and a two-letter talker, so
    // "$GPRMCX" gives "RMCX". A first field shorter than 6 gives an empty type, as "$GGA" does.
    // Empty fields count, so "$GNGGA,," has 3 and an empty line still has 1. Splitting does not
    // check the sum: "GPGGA,1,2" sums to 0x55, yet the row ending in *00 is split as usual.
    const Case cases[] = {
        {"$GPGGA,1,2*00", "GGA", 3},
        {"$GNGGA,,", "GGA", 3},
        {"$GPRMCX,a", "RMCX", 2},
        {"$GGA,1", "", 2},  // first field shorter than 6: no type
        {"$GPGG", "", 1},
        {"", "", 1},
    };
    for (const auto& c : cases) {
        const auto f = _nmea_fields(c.sentence);
        EXPECT_EQ(f.size(), c.fields) << c.sentence;
        EXPECT_EQ(_nmea_sentence_type(f), c.type) << c.sentence;
    }
}

TEST(NmeaLine, DropsNonAsciiBytesAndTrims) {
    // The two bytes of the UTF-8 letter are removed without a replacement, so the text on both
    // sides closes up to "$GPGGA".
    EXPECT_EQ(_clean_nmea_line("  $GP\xC3\xA9GGA,1\r\n"), "$GPGGA,1");
    EXPECT_EQ(_clean_nmea_line("\xFF\xFE"), "");
}

// Here std::nullopt means that the line is ignored and the last state stands, which differs from
// an update whose mode is "No Fix".
struct FixCase {
    const char* name;
    std::string line;
    std::optional<FixUpdate> expected;
};

// The update expected from one sentence; an absent argument means the sentence says nothing about
// that field. The source is set on every update, "No Fix" ones included, and must match the port
// name passed in by the test.
FixUpdate upd(std::optional<double> lat, std::optional<double> lon, std::optional<double> alt,
              std::optional<std::string> mode, std::optional<int> sats,
              std::optional<double> speed) {
    FixUpdate u;
    u.lat = lat;
    u.lon = lon;
    u.alt = alt;
    u.mode = std::move(mode);
    u.sats = sats;
    u.speed_kmh = speed;
    u.source = "/dev/ttyUSB0";
    return u;
}

// Compares field by field, because coordinates that went through a division need a tolerance. It
// returns void, as ASSERT macros require, and a failed ASSERT leaves only this function, so the
// caller goes on with its next row.
void expect_update_eq(const std::optional<FixUpdate>& got, const std::optional<FixUpdate>& want,
                      const std::string& name) {
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (!got)
        return;
    // A failed ASSERT in the lambda returns from the lambda alone, so the other fields are still
    // compared and reported.
    auto near = [&](const std::optional<double>& a, const std::optional<double>& b,
                    const char* what) {
        ASSERT_EQ(a.has_value(), b.has_value()) << name << " " << what;
        if (a) {
            EXPECT_NEAR(*a, *b, 1e-9) << name << " " << what;
        }
    };
    near(got->lat, want->lat, "lat");
    near(got->lon, want->lon, "lon");
    near(got->alt, want->alt, "alt");
    near(got->speed_kmh, want->speed_kmh, "speed_kmh");
    EXPECT_EQ(got->mode, want->mode) << name;
    EXPECT_EQ(got->sats, want->sats) << name;
    EXPECT_EQ(got->source, want->source) << name;
}

TEST(NmeaFixUpdate, GgaAndRmcSentencesAsTheDesktopReadsThem) {
    const double lat = 48.0 + 7.038 / 60.0;
    const double lon = 11.0 + 31.0 / 60.0;
    const std::string good_gga = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    // A GGA with an altitude is "3D Fix" and one without is "2D Fix"; quality 0 or empty clears
    // the position and sets the satellites to 0 whatever the sentence says. RMC leaves satellites
    // absent and turns knots into km/h: 10.0 * 1.852 = 18.52. Altitude is the tenth GGA field and
    // speed the eighth RMC field, hence the refused rows with 9 and 7. "9107.038" is 91.1173
    // degrees, beyond 90. The good GGA ends in *52, so replacing its last digit with 0 makes the
    // sum wrong.
    const FixCase cases[] = {
        {"GGA 3D", good_gga, upd(lat, lon, 545.4, "3D Fix", 8, std::nullopt)},
        {"GGA other talker, south-west",
         nmea("GNGGA,1,4807.038,S,01131.000,W,2,12,1.0,-3.5,M,,M,,"),
         upd(-lat, -lon, -3.5, "3D Fix", 12, std::nullopt)},
        {"GGA empty altitude is 2D", nmea("GPGGA,1,4807.038,N,01131.000,E,1,5,1.0,,M,,M,,"),
         upd(lat, lon, std::nullopt, "2D Fix", 5, std::nullopt)},
        {"GGA quality 0 clears", nmea("GPGGA,1,4807.038,N,01131.000,E,0,08,0.9,545.4,M,,M,,"),
         upd(std::nullopt, std::nullopt, std::nullopt, "No Fix", 0, std::nullopt)},
        {"GGA empty quality clears", nmea("GPGGA,1,,,,,,,,,"),
         upd(std::nullopt, std::nullopt, std::nullopt, "No Fix", 0, std::nullopt)},
        {"GGA satellites not digits give 0",
         nmea("GPGGA,1,4807.038,N,01131.000,E,1,x8,0.9,1.0,M,,M,,"),
         upd(lat, lon, 1.0, "3D Fix", 0, std::nullopt)},
        {"GGA fix without coordinates keeps them absent", nmea("GPGGA,1,,,,,1,04,0.9,,M,,M,,"),
         upd(std::nullopt, std::nullopt, std::nullopt, "2D Fix", 4, std::nullopt)},
        {"GGA with only 9 fields is ignored", nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9"),
         std::nullopt},
        {"GGA unreadable altitude skips", nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,abc,M"),
         std::nullopt},
        {"GGA unreadable latitude skips", nmea("GPGGA,1,48x7.038,N,01131.000,E,1,08,0.9,1,M"),
         std::nullopt},
        {"GGA latitude beyond 90 skips", nmea("GPGGA,1,9107.038,N,01131.000,E,1,08,0.9,1,M"),
         std::nullopt},
        {"GGA longitude beyond 180 skips", nmea("GPGGA,1,4807.038,N,18131.000,E,1,08,0.9,1,M"),
         std::nullopt},
        {"RMC active with speed",
         nmea("GPRMC,123519,A,4807.038,N,01131.000,E,10.0,084.4,230394,003.1,W"),
         upd(lat, lon, std::nullopt, "2D/3D Fix", std::nullopt, 18.52)},
        {"RMC active without speed", nmea("GNRMC,1,A,4807.038,N,01131.000,E,,,,"),
         upd(lat, lon, std::nullopt, "2D/3D Fix", std::nullopt, std::nullopt)},
        {"RMC void", nmea("GPRMC,1,V,4807.038,N,01131.000,E,10.0,,,"),
         upd(std::nullopt, std::nullopt, std::nullopt, "No Fix", std::nullopt, std::nullopt)},
        {"RMC unknown status is ignored", nmea("GPRMC,1,X,4807.038,N,01131.000,E,10.0,,,"),
         std::nullopt},
        {"RMC with 7 fields is ignored", nmea("GPRMC,1,A,4807.038,N,01131.000,E"), std::nullopt},
        {"RMC unreadable speed skips", nmea("GPRMC,1,A,4807.038,N,01131.000,E,fast,,"),
         std::nullopt},
        {"RMC nan speed skips", nmea("GPRMC,1,A,4807.038,N,01131.000,E,nan,,"), std::nullopt},
        {"wrong checksum", good_gga.substr(0, good_gga.size() - 1) + "0", std::nullopt},
        {"no checksum is accepted", "$GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,",
         upd(lat, lon, 545.4, "3D Fix", 8, std::nullopt)},
        {"no dollar", good_gga.substr(1), std::nullopt},
        {"CR LF and non-ASCII bytes around", "\xC3\xA9 " + good_gga + "\r\n",
         upd(lat, lon, 545.4, "3D Fix", 8, std::nullopt)},
        {"other sentence type", nmea("GPGSV,3,1,11,03,03,111,00"), std::nullopt},
        {"garbage", "\xFF\xFE garbage $$$ ***", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        expect_update_eq(_nmea_fix_update(c.line, "/dev/ttyUSB0"), c.expected, c.name);
}

// The service reads less than the desktop. An RMC with a good position is passed over, and a GGA
// without a fix gives nothing, where the desktop gets a "No Fix" update. A missing longitude drops
// the whole line, while a missing altitude is accepted and stays absent.
TEST(NmeaServicePosition, OnlyGgaWithFixAndBothCoordinates) {
    // The values behind "5221.300" and "00454.000": 52 + 21.3 / 60 = 52.355 and 4 + 54 / 60 = 4.9.
    const double lat = 52.0 + 21.3 / 60.0;
    const double lon = 4.0 + 54.0 / 60.0;
    struct Case {
        const char* name;
        std::string line;
        std::optional<NmeaPosition> expected;
    };
    // "XXYGGA" has a three-letter prefix, so cutting off a two-letter talker would leave "YGGA";
    // the row passes only if the end of the first field is what is compared.
    const Case cases[] = {
        {"GGA with altitude", nmea("GPGGA,1,5221.300,N,00454.000,E,1,08,0.9,12.5,M,,M,,"),
         NmeaPosition{lat, lon, 12.5}},
        {"GGA without altitude", nmea("GNGGA,1,5221.300,N,00454.000,E,1,08,0.9,,M,,M,,"),
         NmeaPosition{lat, lon, std::nullopt}},
        {"type only has to end in GGA", nmea("XXYGGA,1,5221.300,N,00454.000,E,1,08,0.9,,M"),
         NmeaPosition{lat, lon, std::nullopt}},
        {"quality 0", nmea("GPGGA,1,5221.300,N,00454.000,E,0,08,0.9,12.5,M,,M,,"), std::nullopt},
        {"empty quality", nmea("GPGGA,1,5221.300,N,00454.000,E,,08,0.9,12.5,M,,M,,"), std::nullopt},
        {"missing longitude", nmea("GPGGA,1,5221.300,N,,,1,08,0.9,12.5,M,,M,,"), std::nullopt},
        {"RMC is not used", nmea("GPRMC,1,A,5221.300,N,00454.000,E,10.0,,,"), std::nullopt},
        {"bad checksum", "$GPGGA,1,5221.300,N,00454.000,E,1,08,0.9,12.5,M,,M,,*00", std::nullopt},
        {"9 fields", nmea("GPGGA,1,5221.300,N,00454.000,E,1,08,0.9"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = _nmea_service_position(c.line);
        // Rows that expect nothing are finished after this check; the others may dereference both
        // sides from here on.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got)
            continue;
        EXPECT_NEAR(got->lat, c.expected->lat, 1e-9) << c.name;
        EXPECT_NEAR(got->lon, c.expected->lon, 1e-9) << c.name;
        ASSERT_EQ(got->alt.has_value(), c.expected->alt.has_value()) << c.name;
        if (got->alt) {
            // The altitude is read straight from its decimal text, so it is held to a much tighter
            // match than the coordinates, which are computed from degrees and minutes.
            EXPECT_DOUBLE_EQ(*got->alt, *c.expected->alt) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvane::gps
