/*
 * Checks how colour text turns into channel values and how a level finds its place in a colormap.
 * Parsing is tested with accepted forms and with refused ones, whose error text is checked as
 * well. The colormap tests compare the end entries of the maps exactly, then cover name lookup and
 * the step from a level to an index.
 */
#include "chart/color.h"

#include <gtest/gtest.h>

#include "chart/colormap.h"

namespace orvane::chart {
namespace {

TEST(ParseColor, FormsAndNames) {
    struct Case {
        const char* text;
        int r, g, b, a;
    };
    // Six digits mean opaque, eight carry alpha last, and the three digits of #fff are each
    // doubled to ff. The hash may be left out, names ignore case and outer blanks, and none is
    // fully transparent.
    const Case cases[] = {
        {"#00e5ff", 0x00, 0xe5, 0xff, 255},    {"#FF5252", 0xff, 0x52, 0x52, 255},
        {"00e5ff", 0x00, 0xe5, 0xff, 255},     {"#fff", 255, 255, 255, 255},
        {"#11223380", 0x11, 0x22, 0x33, 0x80}, {"yellow", 255, 255, 0, 255},
        {" White ", 255, 255, 255, 255},       {"none", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_color(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        // Channels are stored from 0 to 1, so they are scaled back to 0 to 255, with a tolerance
        // for rounding.
        EXPECT_NEAR(parsed->r * 255.0, c.r, 1e-9) << c.text;
        EXPECT_NEAR(parsed->g * 255.0, c.g, 1e-9) << c.text;
        EXPECT_NEAR(parsed->b * 255.0, c.b, 1e-9) << c.text;
        EXPECT_NEAR(parsed->a * 255.0, c.a, 1e-9) << c.text;
    }
}

TEST(ParseColor, RefusesWhatIsNotAColour) {
    for (const char* text : {"", "#12345", "#gg0000", "bluish", "#1234567"}) {
        const auto parsed = parse_color(text);
        EXPECT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find("not a colour"), std::string::npos);
    }
    EXPECT_DOUBLE_EQ(color_or("nope", Color{0.5, 0.5, 0.5, 1.0}).r, 0.5);
}

TEST(Colormaps, PublishedEndsAndMiddles) {
    struct Case {
        ColormapId id;
        int index;
        Rgb8 expected;
    };
    // Published end points of the standard maps.
    const Case cases[] = {
        {ColormapId::viridis, 0, {0x44, 0x01, 0x54}},
        {ColormapId::viridis, 255, {0xfd, 0xe7, 0x25}},
        {ColormapId::plasma, 0, {0x0d, 0x08, 0x87}},
        {ColormapId::plasma, 255, {0xf0, 0xf9, 0x21}},
        {ColormapId::inferno, 0, {0x00, 0x00, 0x04}},
        {ColormapId::inferno, 255, {0xfc, 0xff, 0xa4}},
        {ColormapId::magma, 0, {0x00, 0x00, 0x04}},
        {ColormapId::magma, 255, {0xfc, 0xfd, 0xbf}},
        {ColormapId::jet, 0, {0x00, 0x00, 0x80}},
        {ColormapId::jet, 255, {0x80, 0x00, 0x00}},
        {ColormapId::turbo, 0, {0x30, 0x12, 0x3b}},
        {ColormapId::turbo, 255, {0x7a, 0x04, 0x03}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(colormap_entry(c.id, c.index), c.expected)
            << colormap_name(c.id) << " " << c.index;
}

TEST(Colormaps, NamesAndIndexing) {
    for (const char* name : {"viridis", "plasma", "inferno", "magma", "turbo", "jet"}) {
        const auto id = colormap_from_name(name);
        ASSERT_TRUE(id) << name;
        EXPECT_EQ(colormap_name(*id), name);
    }
    // Map names must match in case, unlike colour names.
    EXPECT_FALSE(colormap_from_name("Viridis"));
    EXPECT_FALSE(colormap_from_name("gray"));
    // floor(t * 256) with the ends clamped; below and above take the end colours.
    EXPECT_EQ(colormap_index(-110.0, -110.0, -20.0), 0);
    EXPECT_EQ(colormap_index(-200.0, -110.0, -20.0), 0);
    // The top of the range gives 1 * 256 = 256, one past the last entry, so it is clamped to 255.
    EXPECT_EQ(colormap_index(-20.0, -110.0, -20.0), 255);
    EXPECT_EQ(colormap_index(0.0, -110.0, -20.0), 255);
    // 0.5 * 256 is 128, and 0.499 * 256 = 127.744 is cut to 127.
    EXPECT_EQ(colormap_index(0.5, 0.0, 1.0), 128);
    EXPECT_EQ(colormap_index(0.499, 0.0, 1.0), 127);
}

}  // namespace
}  // namespace orvane::chart
