/*
 * Draws the monitor's stem chart from scratch on every call and keeps no state between draws.
 * draw_monitor_chart styles the axes, sorts the entries into groups that share one look, adds one
 * stem and one marker artist per group, then the legend keys and the text labels. The labels come
 * from monitor_chart_labels, which returns indices into the same entries vector, so both must see
 * it unchanged. Category ties the steps together: it picks the style, the label colour and the
 * legend item.
 */
#include "ui/monitor_chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/numeric.h"

namespace orvane::ui {

namespace {

// The values serve directly as indices into STYLES, LABEL_COLOURS and the arrays in
// draw_monitor_chart, so a new category needs a row in each, in this order.
enum Category : std::size_t { OTHER = 0, PRIMARY = 1, DUPLICATE = 2 };

// The area and stem width are those at full opacity; drawing multiplies both by a factor that
// falls with the group's opacity.
struct CategoryStyle {
    const char* stem;
    const char* marker;
    const char* edge;
    chart::MarkerShape shape;
    double area_pt2;
    double stem_width_pt;
    double zorder;
    const char* legend;
};

// Indexed by Category; the legend's empty items go in this order too.
constexpr std::array<CategoryStyle, 3> STYLES{{
    {"#8b949e", "#e6edf3", "#8b949e", chart::MarkerShape::circle, 38.0, 1.4, 4.0, "Signal"},
    {"#2ea043", "#3fb950", "#ffffff", chart::MarkerShape::diamond, 65.0, 2.0, 5.0,
     "Primary Match"},
    {"#f85149", "#ff7b72", "#ffffff", chart::MarkerShape::star, 110.0, 2.2, 6.0,
     "Duplicate / Harmonic"},
}};
constexpr double LEGEND_ITEM_AREA_PT2 = 45.0;

constexpr const char* PLOT_FACE = "#0b0d10";
constexpr const char* TICK_COLOUR = "#d0d7de";
constexpr const char* FRAME_COLOUR = "#30363d";
constexpr const char* TITLE_COLOUR = "#f0f6fc";
constexpr const char* LEGEND_FACE = "#161b22";
constexpr const char* FADING_LEGEND_COLOUR = "#8b949e";
// A label's colour by category; unlike the markers, plain signals read white.
constexpr std::array<const char*, 3> LABEL_COLOURS{"#e6edf3", "#3fb950", "#ff7b72"};

// The tag must match exactly; any other tag, an empty one included, counts as OTHER and so as
// unmatched.
Category category_of(const scan::DesktopDiscoveryEntry& e) {
    if (e.match_tag == "DUPLICATE/HARMONIC")
        return DUPLICATE;
    if (e.match_tag == "PRIMARY")
        return PRIMARY;
    return OTHER;
}

bool matched(const scan::DesktopDiscoveryEntry& e) {
    return category_of(e) != OTHER;
}

double alpha_key(double alpha) {
    return round_half_even(alpha * 100.0) / 100.0;
}

// x holds frequencies and y maximum powers; both grow together, so equal indices belong to the
// same entry.
struct Group {
    Category category;
    bool fading;
    double alpha;
    std::vector<double> x;
    std::vector<double> y;
};

}  // namespace

std::string monitor_chart_title(const MonitorChartCounts& c) {
    return fmt::format("Live Signals: {} | Logged: {} | Matches: {}", c.live, c.logged, c.matches);
}

std::vector<MonitorChartLabel> monitor_chart_labels(
    const std::vector<const scan::DesktopDiscoveryEntry*>& entries) {
    // With 28 entries all get a label; with 29, an unmatched entry of order 13 loses its own.
    const bool label_all = entries.size() <= MONITOR_LABEL_ALL_UP_TO;
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const scan::DesktopDiscoveryEntry& e = *entries[i];
        if (label_all || matched(e) || e.order <= MONITOR_LABEL_FIRST_ORDERS)
            picked.push_back(i);
    }
    // A fully labelled list cannot get here, since 28 is below the cap of 30. It takes enough
    // matched entries beside the first order numbers.
    if (picked.size() > MONITOR_MAX_LABELS) {
        // A missing similarity ranks as 0. The sort is stable, so entries equal on all three
        // criteria stay in discovery order, and the cut below drops the lowest ranks.
        std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
            const scan::DesktopDiscoveryEntry& ea = *entries[a];
            const scan::DesktopDiscoveryEntry& eb = *entries[b];
            if (matched(ea) != matched(eb))
                return matched(ea);
            const double sa = ea.match_sim.value_or(0.0);
            const double sb = eb.match_sim.value_or(0.0);
            if (sa != sb)
                return sa > sb;
            return ea.max_db > eb.max_db;
        });
        picked.resize(MONITOR_MAX_LABELS);
    }
    std::vector<MonitorChartLabel> out;
    out.reserve(picked.size());
    for (std::size_t i : picked) {
        const scan::DesktopDiscoveryEntry& e = *entries[i];
        std::string text = fmt::format("#{}", e.order);
        // The similarity is printed unscaled, so it must already be a percentage: order 5 with
        // 87.4 reads "#5 (87%)".
        if (matched(e) && e.match_sim)
            text += fmt::format(" ({:.0f}%)", *e.match_sim);
        out.push_back({i, std::move(text)});
    }
    return out;
}

void draw_monitor_chart(chart::Figure& figure,
                        const std::vector<const scan::DesktopDiscoveryEntry*>& entries,
                        const MonitorChartCounts& counts) {
    figure.clear();
    figure.face = chart::rgb(MONITOR_FIGURE_FACE);
    chart::Axes& ax = figure.add_axes({0.13, 0.13, 0.97 - 0.13, 0.90 - 0.13});
    ax.style.face = chart::rgb(PLOT_FACE);
    ax.style.spine = chart::rgb(FRAME_COLOUR);
    ax.style.tick_color = chart::rgb(TICK_COLOUR);
    ax.style.tick_font_pt = 8.0;
    ax.style.title = {chart::rgb(TITLE_COLOUR), 9.0, false};
    ax.style.label = {chart::rgb(TICK_COLOUR), 8.0, false};
    ax.title = monitor_chart_title(counts);
    ax.xlabel = "Frequency (MHz)";
    ax.ylabel = "Max Power (dB)";
    ax.grid.visible = true;
    ax.grid.color = chart::rgb(FRAME_COLOUR);
    ax.grid.alpha = 0.6;
    ax.grid.dash_pt = chart::dashed_pattern(ax.grid.width_pt);
    ax.legend.location = chart::LegendLocation::upper_right;
    ax.legend.font_size_pt = 7.5;
    ax.legend.face = chart::rgb(LEGEND_FACE);
    ax.legend.edge = chart::rgb(FRAME_COLOUR);
    ax.legend.text = chart::rgb(TICK_COLOUR);
    ax.legend.visible = !entries.empty();
    // The limits below start at infinities and become finite only through an entry, so an empty
    // chart must stop before they reach the axis range.
    if (entries.empty())
        return;

    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (const scan::DesktopDiscoveryEntry* e : entries) {
        lowest = std::min(lowest, e->max_db);
        highest = std::max(highest, e->max_db);
    }
    // Stems start 10 dB below the weakest entry, so even that one has a visible stem. For maxima
    // from -80 to -35 dB the floor is -90 and the axis top, set at the end, is -25.
    const double floor_db = lowest - 10.0;

    // One stem call and one marker call per category, fading state and
    // opacity, however many entries share them.
    std::vector<Group> groups;
    // Marks categories seen in any state, while legend_used further down marks those already named
    // by a non-fading group. The difference decides which need a separate legend key.
    std::array<bool, 3> present{};
    bool any_fading = false;
    for (const scan::DesktopDiscoveryEntry* e : entries) {
        const Category cat = category_of(*e);
        const bool fading = e->missed_passes > 0;
        const double alpha = alpha_key(e->fade_alpha);
        present[cat] = true;
        any_fading = any_fading || fading;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.category == cat && g.fading == fading && g.alpha == alpha;
        });
        if (it == groups.end()) {
            groups.push_back({cat, fading, alpha, {}, {}});
            // push_back may reallocate and invalidate iterators, so the new group's position is
            // taken afresh.
            it = groups.end() - 1;
        }
        it->x.push_back(e->freq_mhz);
        it->y.push_back(e->max_db);
    }

    std::array<bool, 3> legend_used{};
    for (const Group& g : groups) {
        const CategoryStyle& st = STYLES[g.category];
        // Size shrinks more gently than opacity: at 0.5 the scale is 0.825, so a duplicate's area
        // of 110 becomes 90.75 and its stem width of 2.2 becomes 1.815.
        const double scale = 0.65 + 0.35 * g.alpha;
        auto& stems = ax.add<chart::Stems>();
        stems.baseline = floor_db;
        stems.style.color = chart::rgb(st.stem);
        stems.style.width_pt = st.stem_width_pt * scale;
        stems.style.alpha = std::min(1.0, g.alpha * 0.9);
        // The dash pattern is derived from the stem width, so the scaled width has to be set
        // first.
        if (g.fading)
            stems.style.dash_pt = chart::dashed_pattern(stems.style.width_pt);
        stems.set_data(g.x, g.y);

        auto& markers = ax.add<chart::Markers>();
        markers.zorder = st.zorder;
        markers.marker.shape = st.shape;
        markers.marker.size_pt = chart::marker_size_from_area(st.area_pt2 * scale);
        markers.marker.face = chart::rgb(st.marker);
        markers.marker.edge = chart::rgb(st.edge);
        markers.marker.edge_width_pt = 0.7;
        markers.marker.alpha = g.alpha;
        markers.set_data(g.x, g.y);
        // Only the first non-fading group of a category carries the label; otherwise each further
        // opacity would add a repeated legend item.
        if (!g.fading && !legend_used[g.category]) {
            markers.label = st.legend;
            legend_used[g.category] = true;
        }
    }
    // Categories seen only fading still get their legend item, drawn at full
    // strength so it can be read.
    for (std::size_t c = 0; c < STYLES.size(); ++c) {
        if (!present[c] || legend_used[c])
            continue;
        // This artist is given no data; it exists for its legend label.
        auto& key = ax.add<chart::Markers>();
        key.marker.shape = STYLES[c].shape;
        key.marker.size_pt = chart::marker_size_from_area(LEGEND_ITEM_AREA_PT2);
        key.marker.face = chart::rgb(STYLES[c].marker);
        key.marker.edge = chart::rgb(STYLES[c].edge);
        key.marker.edge_width_pt = 0.7;
        key.label = STYLES[c].legend;
    }
    if (any_fading) {
        auto& key = ax.add<chart::Line>();
        key.style.color = chart::rgb(FADING_LEGEND_COLOUR);
        key.style.alpha = 0.45;
        key.style.dash_pt = chart::dashed_pattern(key.style.width_pt);
        key.label = "Fading Out";
    }

    // Each label takes its entry's exact opacity, not the rounded value its group is drawn with.
    for (const MonitorChartLabel& l : monitor_chart_labels(entries)) {
        const scan::DesktopDiscoveryEntry& e = *entries[l.index];
        const bool fading = e.missed_passes > 0;
        chart::Text& t = ax.annotate(l.text, e.freq_mhz, e.max_db,
                                     {chart::rgb(LABEL_COLOURS[category_of(e)]), 7.5, !fading},
                                     0.0, 6.0);
        t.alpha = e.fade_alpha;
        t.h_align = chart::HAlign::center;
        t.v_align = chart::VAlign::bottom;
    }
    // The bottom equals the stems' baseline, so they rise from the plot's edge. The 10 dB margins
    // also keep the range open for a single entry: -60 dB gives -70 to -50.
    ax.set_ylim(floor_db, highest + 10.0);
}

}  // namespace orvane::ui
