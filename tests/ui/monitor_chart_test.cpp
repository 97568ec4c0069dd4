/*
 * Checks which discovery entries get a text label and what lands on the axes when the monitor
 * chart is drawn. Label tests compare the returned list directly; chart tests draw into a figure,
 * then pick artists out of its axes by type and read their properties back. Those checks go by
 * position, so they depend on the order in which artists were added. The render calls only have to
 * complete, since nothing inspects their output.
 */
#include "ui/monitor_chart.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::ui {
namespace {

using scan::DesktopDiscoveryEntry;

// The defaults give an unmatched entry with no similarity, no missed pass and full opacity. The
// frequency doubles as the merge key.
DesktopDiscoveryEntry entry(std::int64_t order, double freq_mhz, double max_db,
                            std::string tag = {}, std::optional<double> sim = std::nullopt,
                            std::int64_t missed = 0, double alpha = 1.0) {
    DesktopDiscoveryEntry e;
    e.order = order;
    e.freq_mhz = freq_mhz;
    e.merge_key = freq_mhz;
    e.max_db = max_db;
    e.match_tag = std::move(tag);
    e.match_sim = sim;
    e.missed_passes = missed;
    e.fade_alpha = alpha;
    return e;
}

// The result points into the caller's vector, which must outlive it and must not grow meanwhile.
// The loop has to bind by reference, since a copy would leave pointers to dead objects.
std::vector<const DesktopDiscoveryEntry*> pointers(const std::vector<DesktopDiscoveryEntry>& v) {
    std::vector<const DesktopDiscoveryEntry*> out;
    for (const auto& e : v)
        out.push_back(&e);
    return out;
}

std::vector<std::string> texts(const std::vector<MonitorChartLabel>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels)
        out.push_back(l.text);
    return out;
}

// Filters by dynamic type and keeps the drawing order. The axes still own the artists, so don't
// use the pointers after a redraw.
template <class T>
std::vector<const T*> artists_of(const chart::Axes& ax) {
    std::vector<const T*> out;
    for (const auto& a : ax.artists())
        if (const auto* t = dynamic_cast<const T*>(a.get()))
            out.push_back(t);
    return out;
}

TEST(MonitorChartLabels, UpTo28EntriesAreAllLabelledInDiscoveryOrder) {
    std::vector<DesktopDiscoveryEntry> v;
    for (int i = 1; i <= 28; ++i)
        v.push_back(entry(i + 20, 100.0 + i, -50.0));
    // Index 4 is order 25, as orders start at 21 here; its 81.5 is shown as the whole number 82.
    v[4].match_tag = "PRIMARY";
    v[4].match_sim = 81.5;
    v[5].match_tag = "DUPLICATE/HARMONIC";  // matched, but no similarity to show
    v[6].match_tag = "Pending IQ";
    v[6].match_sim = 40.0;  // not a match: no percentage
    const auto labels = monitor_chart_labels(pointers(v));
    ASSERT_EQ(labels.size(), 28u);
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(labels[i].index, i);
    EXPECT_EQ(labels[0].text, "#21");
    EXPECT_EQ(labels[4].text, "#25 (82%)");
    EXPECT_EQ(labels[5].text, "#26");
    EXPECT_EQ(labels[6].text, "#27");
}

TEST(MonitorChartLabels, BeyondTwentyEightOnlyMatchedAndFirstOrdersAreLabelled) {
    // 40 live entries: orders 4 .. 43 (the first three expired), three
    // matches among the later ones.
    std::vector<DesktopDiscoveryEntry> v;
    for (int order = 4; order <= 43; ++order)
        v.push_back(entry(order, 400.0 + order, -60.0));
    for (int order : {20, 31, 43}) {
        v[static_cast<std::size_t>(order - 4)].match_tag = "PRIMARY";
        v[static_cast<std::size_t>(order - 4)].match_sim = 70.0;
    }
    const auto labels = monitor_chart_labels(pointers(v));
    // The cutoff follows the order number, not the position: orders 4 to 12 make nine labels, and
    // 13 to 15 do not move up for the expired 1 to 3.
    EXPECT_EQ(texts(labels),
              (std::vector<std::string>{"#4", "#5", "#6", "#7", "#8", "#9", "#10", "#11", "#12",
                                        "#20 (70%)", "#31 (70%)", "#43 (70%)"}));
}

TEST(MonitorChartLabels, MoreThanThirtyCandidatesKeepTheBestRanked) {
    // 35 matched entries: similarity ranks first, then the maximum; equal
    // keys keep discovery order.
    std::vector<DesktopDiscoveryEntry> v;
    for (int i = 0; i < 35; ++i)
        v.push_back(entry(100 + i, 900.0 + i, -70.0, "DUPLICATE/HARMONIC", 60.0));
    v[34].match_sim = 99.0;               // ranks first
    v[33].max_db = -20.0;                 // ties on similarity, ranks by maximum
    v[0].match_sim = std::nullopt;        // counts as 0: drops out
    v[1].match_sim = 10.0;                // drops out
    v[2].match_sim = 20.0;                // drops out
    v[3].match_tag = "No Match";          // unmatched past 28 entries: never a candidate
    v[3].match_sim = 95.0;
    const auto labels = monitor_chart_labels(pointers(v));
    // Orders start at 100, so only matches qualify, 34 of the 35. The cap of 30 removes the three
    // weakest similarities and then index 32: after indexes 34 and 33 come 4 to 31, 28 more,
    // ending at order 131.
    ASSERT_EQ(labels.size(), 30u);
    EXPECT_EQ(labels[0].text, "#134 (99%)");
    EXPECT_EQ(labels[1].text, "#133 (60%)");
    EXPECT_EQ(labels[2].text, "#104 (60%)");  // the rest in discovery order
    EXPECT_EQ(labels[29].text, "#131 (60%)");
    // The index is the position in the input, so 4 or more means none of the four entries altered
    // at the front got through.
    for (const auto& l : labels)
        EXPECT_GE(l.index, 4u) << l.text;
}

TEST(MonitorChart, WithoutEntriesOnlyTitleLabelsAndGrid) {
    chart::Figure fig(MONITOR_FIGURE_WIDTH_IN, MONITOR_FIGURE_HEIGHT_IN, MONITOR_FIGURE_DPI);
    // The title takes its numbers from the counts passed in: 7 logged and 2 matches appear
    // although the entry list is empty.
    draw_monitor_chart(fig, {}, {0, 7, 2});
    ASSERT_EQ(fig.axes_count(), 1u);
    const chart::Axes& ax = fig.axes(0);
    EXPECT_TRUE(ax.artists().empty());
    EXPECT_EQ(ax.title, "Live Signals: 0 | Logged: 7 | Matches: 2");
    EXPECT_EQ(ax.xlabel, "Frequency (MHz)");
    EXPECT_EQ(ax.ylabel, "Max Power (dB)");
    EXPECT_TRUE(ax.grid.visible);
    EXPECT_FALSE(ax.grid.dash_pt.empty());
    EXPECT_FALSE(ax.legend.visible);
    fig.render();
}

TEST(MonitorChart, GroupsByCategoryFadingAndOpacity) {
    const std::vector<DesktopDiscoveryEntry> v = {
        entry(1, 100.0, -40.0),                                    // signal
        entry(2, 200.0, -30.0, "PRIMARY", 90.0),                   // primary
        entry(3, 300.0, -50.0),                                    // signal, same group as #1
        entry(4, 400.0, -45.0, "", std::nullopt, 1, 0.46),         // fading signal
        entry(5, 500.0, -35.0, "DUPLICATE/HARMONIC", 70.0, 1, 0.46),  // only fading dups
        entry(6, 600.0, -60.0, "", std::nullopt, 1, 0.459),        // rounds into #4's group
    };
    chart::Figure fig(MONITOR_FIGURE_WIDTH_IN, MONITOR_FIGURE_HEIGHT_IN, MONITOR_FIGURE_DPI);
    draw_monitor_chart(fig, pointers(v), {6, 9, 2});
    const chart::Axes& ax = fig.axes(0);

    const auto stems = artists_of<chart::Stems>(ax);
    ASSERT_EQ(stems.size(), 4u);  // signal, primary, fading signal, fading dup
    EXPECT_EQ(stems[0]->x(), (std::vector<double>{100.0, 300.0}));
    EXPECT_EQ(stems[2]->x(), (std::vector<double>{400.0, 600.0}));
    for (const auto* s : stems)
        EXPECT_DOUBLE_EQ(s->baseline, -70.0);  // lowest maximum - 10 dB
    EXPECT_TRUE(stems[0]->style.dash_pt.empty());
    EXPECT_FALSE(stems[2]->style.dash_pt.empty());
    EXPECT_DOUBLE_EQ(stems[0]->style.alpha, 0.9);
    // A fading stem multiplies its group's opacity by the usual 0.9, giving 0.414; its marker,
    // checked below, has the plain 0.46.
    EXPECT_DOUBLE_EQ(stems[2]->style.alpha, 0.46 * 0.9);
    // Width shrinks less than opacity: the factor is 0.811, so 2.2 pt becomes about 1.78 pt.
    const double scale = 0.65 + 0.35 * 0.46;
    EXPECT_DOUBLE_EQ(stems[3]->style.width_pt, 2.2 * scale);

    // Marker groups carry the legend texts of non-fading groups; the dup
    // category, seen only fading, gets an empty legend item, and the fading
    // state its dashed line.
    std::vector<std::string> legend;
    for (const auto& a : ax.artists())
        if (!a->label.empty())
            legend.push_back(a->label);
    EXPECT_EQ(legend, (std::vector<std::string>{"Signal", "Primary Match",
                                                "Duplicate / Harmonic", "Fading Out"}));
    const auto markers = artists_of<chart::Markers>(ax);
    // Four groups plus the empty legend item for duplicates. The dashed fading item is not a
    // Markers artist and so is not counted.
    ASSERT_EQ(markers.size(), 5u);
    EXPECT_EQ(markers[1]->marker.shape, chart::MarkerShape::diamond);
    EXPECT_DOUBLE_EQ(markers[1]->zorder, 5.0);
    EXPECT_DOUBLE_EQ(markers[3]->marker.alpha, 0.46);
    EXPECT_EQ(markers[3]->marker.shape, chart::MarkerShape::star);
    EXPECT_TRUE(markers[3]->label.empty());
    EXPECT_EQ(markers[4]->label, "Duplicate / Harmonic");

    // Labels: every entry (six are few), bold unless fading.
    const auto labels = artists_of<chart::Text>(ax);
    ASSERT_EQ(labels.size(), 6u);
    EXPECT_EQ(labels[1]->text, "#2 (90%)");
    EXPECT_TRUE(labels[1]->font.bold);
    EXPECT_EQ(labels[4]->text, "#5 (70%)");
    EXPECT_FALSE(labels[4]->font.bold);
    EXPECT_DOUBLE_EQ(labels[4]->alpha, 0.46);
    EXPECT_DOUBLE_EQ(labels[4]->offset_y_pt, 6.0);

    const chart::Range y = ax.y_limits();
    // The range runs from the stem baseline to 10 dB above the highest maximum, here -30 + 10 =
    // -20.
    EXPECT_DOUBLE_EQ(y.lo, -70.0);
    EXPECT_DOUBLE_EQ(y.hi, -20.0);
    EXPECT_TRUE(ax.legend.visible);
    fig.render();
}

TEST(MonitorChart, RedrawReplacesThePreviousChart) {
    const std::vector<DesktopDiscoveryEntry> v = {entry(1, 100.0, -40.0)};
    chart::Figure fig(MONITOR_FIGURE_WIDTH_IN, MONITOR_FIGURE_HEIGHT_IN, MONITOR_FIGURE_DPI);
    draw_monitor_chart(fig, pointers(v), {1, 1, 0});
    draw_monitor_chart(fig, pointers(v), {1, 1, 0});
    // A second axes would show in this count, artists piled onto the old axes in the next.
    ASSERT_EQ(fig.axes_count(), 1u);
    EXPECT_EQ(artists_of<chart::Stems>(fig.axes(0)).size(), 1u);
}

}  // namespace
}  // namespace orvane::ui
