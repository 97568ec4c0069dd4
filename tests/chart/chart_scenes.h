/*
 * Builds complete figures with made-up signal data: a spectrum over a waterfall, a stem chart of
 * found signals, and a page of template plots with a similarity matrix. A scene's constructor lays
 * out its figure, and the scene keeps plain pointers to the axes and items it added there. The
 * stem chart and the template page are finished once constructed. The spectrum scene starts
 * without data and takes one frame per update() call, for which SpectrumFrames prepares the input.
 * Random values come from fixed seeds, so runs of the same build draw the same picture.
 */
#pragma once
// The two figures the desktop draws most often, built the way its tabs build
// them: the live spectrum analyzer (trace, holds, fill, peak marker and a
// waterfall under it) and the scanner monitor's stem chart. Tests look at them
// and the benchmark times them.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chart/figure.h"

namespace orvane::chart::scenes {

// Returned by value, so a scene can adjust its own axes afterwards, as MonitorScene does with the
// title and label sizes.
inline AxesStyle dark_axes_style() {
    AxesStyle s;
    s.face = rgb("#0b0d10");
    s.spine = rgb("#30363d");
    s.tick_color = rgb("#d0d7de");
    s.tick_font_pt = 8.0;
    s.title = FontStyle{rgb("#f0f6fc"), 10.0, false};
    s.label = FontStyle{rgb("#d0d7de"), 9.0, false};
    return s;
}

// The opacity is the one thing that differs between the dark scenes: 0.65 in the analyzer, 0.6 in
// the monitor.
inline GridStyle dark_grid(double alpha) {
    GridStyle g;
    g.visible = true;
    g.color = rgb("#30363d");
    g.alpha = alpha;
    g.dash_pt = dashed_pattern(0.8);
    return g;
}

// Spectra of `bins` points around 100 MHz: noise near -95 dBFS and a few
// carriers, one spectrum per frame, made in advance so timing sees drawing only.
struct SpectrumFrames {
    // One frequency axis serves all frames: psd_db[f][i] is the level at freq_mhz[i].
    std::vector<float> freq_mhz;
    std::vector<std::vector<float>> psd_db;

    // Needs at least 2 bins, because the spacing divides by bins - 1. Both ends are included: 1001
    // bins run from 90 to 110 in steps of 0.02 MHz.
    SpectrumFrames(int bins, int frames) {
        freq_mhz.resize(static_cast<std::size_t>(bins));
        for (int i = 0; i < bins; ++i)
            freq_mhz[static_cast<std::size_t>(i)] =
                static_cast<float>(90.0 + 20.0 * i / (bins - 1));
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(-95.0f, 2.5f);
        for (int f = 0; f < frames; ++f) {
            std::vector<float> psd(static_cast<std::size_t>(bins));
            for (int i = 0; i < bins; ++i) {
                const double x = 90.0 + 20.0 * i / (bins - 1);
                double v = noise(rng);
                // A carrier is a parabola in dB, and max() lets it show where it rises above the
                // noise. This one is very narrow: -40 at 96.3 MHz, -44 at 0.01 MHz away and -440
                // at 0.1 MHz away, so with coarse bins it can fall between two points.
                v = std::max(v, -40.0 - 4.0 * std::pow((x - 96.3) / 0.01, 2.0));
                // This carrier climbs 0.5 dB per frame, from -55 in frame 0 to -45 in frame 20, so
                // the spectra differ by more than noise.
                v = std::max(v, -55.0 + f * 0.5 - std::pow((x - 101.2) / 0.2, 2.0) * 20.0);
                v = std::max(v, -70.0 - std::pow((x - 104.75) / 0.5, 2.0) * 10.0);
                psd[static_cast<std::size_t>(i)] = static_cast<float>(v);
            }
            psd_db.push_back(std::move(psd));
        }
    }
};

class SpectrumScene {
  public:
    static constexpr int WATERFALL_ROWS = 60;
    // These two levels bound both the y axis of the spectrum and the colour range of the
    // waterfall, so the two plots cover the same power range.
    static constexpr double FLOOR_DB = -110.0;
    static constexpr double REF_DB = -20.0;

    SpectrumScene() : figure(10.0, 6.0, 100.0) {
        figure.face = rgb("#121417");
        SubplotParams params;
        params.hspace = 0.28;
        const auto axes = figure.add_stacked_axes({1.35, 1.0}, params);
        spectrum = axes[0];
        waterfall_axes = axes[1];
        for (Axes* ax : axes)
            ax->style = dark_axes_style();

        // The traces, fill and peak text are created empty here and get their data in update(),
        // which has to run before there is a spectrum to see.
        live = &spectrum->add<Line>();
        live->label = "Live PSD";
        live->style = LineStyle{rgb("#00e5ff"), 1.2, 1.0, {}};
        max_hold = &spectrum->add<Line>();
        max_hold->label = "Max Hold";
        max_hold->style = LineStyle{rgb("#ff5252"), 0.9, 0.85, {}};
        min_hold = &spectrum->add<Line>();
        min_hold->label = "Min Hold";
        min_hold->style = LineStyle{rgb("#69f0ae"), 0.9, 0.85, {}};
        peak = &spectrum->add<Line>();
        peak->label = "Peak";
        peak->line_visible = false;
        peak->marker = MarkerStyle{MarkerShape::circle, 6.0, rgb("yellow"), std::nullopt, 1.0, 1.0};
        fill = &spectrum->add<Fill>();
        fill->color = rgb("#00e5ff");
        fill->alpha = 0.18;
        // Equal to the lower y limit, so the shading reaches down to the bottom edge of the plot.
        fill->baseline = FLOOR_DB;
        peak_text =
            &spectrum->annotate("", 0.0, 0.0, FontStyle{rgb("#ffeb3b"), 8.0, true}, 8.0, 6.0);

        spectrum->ylabel = "Power (dBFS)";
        spectrum->title = "Live RF Power Spectral Density (FFT)";
        spectrum->legend.visible = true;
        spectrum->legend.location = LegendLocation::upper_right;
        spectrum->legend.font_size_pt = 8.0;
        spectrum->legend.face = rgb("#161b22");
        spectrum->legend.edge = rgb("#30363d");
        spectrum->legend.text = rgb("#d0d7de");
        spectrum->grid = dark_grid(0.65);
        spectrum->set_ylim(FLOOR_DB, REF_DB);

        waterfall_axes->xlabel = "Frequency (MHz)";
        waterfall_axes->ylabel = "History (Frames)";
        waterfall_axes->grid = dark_grid(0.65);
        waterfall = &waterfall_axes->add<Image>();
        waterfall->colormap = ColormapId::viridis;
        waterfall->vmin = FLOOR_DB;
        waterfall->vmax = REF_DB;
    }

    // One frame of the live view as the analyzer's plot update does it.
    void update(const std::vector<float>& freq_mhz, const std::vector<float>& psd_db) {
        // Both vectors must be non-empty and of the same length: front(), back() and psd_db[best]
        // are read without a check.
        const std::size_t n = psd_db.size();
        // The first frame and any change of bin count restart both holds from the current
        // spectrum, since old values can't be matched to new bins. A new frequency range with the
        // same bin count keeps the old holds.
        if (max_values.size() != n) {
            max_values = psd_db;
            min_values = psd_db;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                max_values[i] = std::max(max_values[i], psd_db[i]);
                min_values[i] = std::min(min_values[i], psd_db[i]);
            }
        }
        spectrum->set_xlim(freq_mhz.front(), freq_mhz.back());
        live->set_data(freq_mhz, psd_db);
        max_hold->set_data(freq_mhz, max_values);
        min_hold->set_data(freq_mhz, min_values);
        fill->set_data(freq_mhz, psd_db);
        std::size_t best = 0;
        // The strict comparison keeps the lowest frequency when several bins share the highest
        // level.
        for (std::size_t i = 1; i < n; ++i) {
            if (psd_db[i] > psd_db[best])
                best = i;
        }
        const double pf = freq_mhz[best];
        const double pv = psd_db[best];
        peak->set_data(std::span<const double>(&pf, 1), std::span<const double>(&pv, 1));
        peak_text->x = pf;
        peak_text->y = pv;
        char text[64];
        std::snprintf(text, sizeof text, "%.3f MHz\n%.1f dBFS", pf, pv);
        peak_text->text = text;
        // A row must be as wide as the image, so a new bin count replaces the history before the
        // push below. The fresh rows hold FLOOR_DB, the bottom of the colour range, until real
        // frames take their place; 1024 bins need 60 * 1024 = 61440 values.
        if (waterfall->cols() != static_cast<int>(n)) {
            std::vector<float> floor(static_cast<std::size_t>(WATERFALL_ROWS) * n,
                                     static_cast<float>(FLOOR_DB));
            waterfall->set_data(WATERFALL_ROWS, static_cast<int>(n), floor);
        }
        waterfall->push_row_top(psd_db);
        // Set on each frame from the same end frequencies as the spectrum's x limits, so a carrier
        // has the same frequency in both plots.
        waterfall->extent =
            Extent{freq_mhz.front(), freq_mhz.back(), static_cast<double>(WATERFALL_ROWS), 0.0};
    }

    Figure figure;
    Axes* spectrum = nullptr;
    Axes* waterfall_axes = nullptr;
    Line* live = nullptr;
    Line* max_hold = nullptr;
    Line* min_hold = nullptr;
    Line* peak = nullptr;
    Fill* fill = nullptr;
    Text* peak_text = nullptr;
    Image* waterfall = nullptr;
    // The holds live here between frames; their size also tells update() whether the bin count has
    // changed.
    std::vector<float> max_values;
    std::vector<float> min_values;
};

// The monitor window's chart: thousands of plain discoveries as stems with
// circles, a handful of matches as diamonds and stars, the newest few labelled.
class MonitorScene {
  public:
    // The matches come on top of the entries: 2000 entries with the default 6 matches draw 2006
    // stems, the number shown twice in the title.
    explicit MonitorScene(int entries, int matches = 6) : figure(5.6, 4.4, 96.0) {
        figure.face = rgb("#121417");
        SubplotParams params;
        params.left = 0.13;
        params.right = 0.97;
        params.top = 0.90;
        params.bottom = 0.13;
        const GridLayout grid(1, 1, params);
        axes = &figure.add_axes(grid.cell(0, 0));
        axes->style = dark_axes_style();
        axes->style.title.size_pt = 9.0;
        axes->style.label.size_pt = 8.0;
        axes->grid = dark_grid(0.6);
        axes->legend.visible = true;
        axes->legend.font_size_pt = 7.5;
        axes->legend.face = rgb("#161b22");
        axes->legend.edge = rgb("#30363d");
        axes->legend.text = rgb("#d0d7de");
        axes->xlabel = "Frequency (MHz)";
        axes->ylabel = "Max Power (dB)";

        std::mt19937 rng(3);
        std::uniform_real_distribution<double> freq(80.0, 160.0);
        std::uniform_real_distribution<double> power(-80.0, -35.0);
        for (int i = 0; i < entries; ++i) {
            plain_x.push_back(freq(rng));
            plain_y.push_back(power(rng));
        }
        // Even indices become primary matches and odd ones duplicates, so 5 matches split into 3
        // and 2. The extra 15 dB moves their range to -65 to -20, so they tend to stand above the
        // plain signals.
        for (int i = 0; i < matches; ++i) {
            (i % 2 == 0 ? primary_x : dup_x).push_back(freq(rng));
            (i % 2 == 0 ? primary_y : dup_y).push_back(power(rng) + 15.0);
        }
        // Powers lie between -80 and -20, so the first point replaces both starting values. At
        // least one entry or match is needed for usable limits.
        double lowest = 0.0, highest = -200.0;
        for (const auto* ys : {&plain_y, &primary_y, &dup_y}) {
            for (double v : *ys) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
        // Stems start here and the y axis ends here, so even the weakest signal has a stem 10 dB
        // long: a lowest value of -79 gives a floor of -89.
        const double floor_db = lowest - 10.0;
        const auto add_group = [&](const std::vector<double>& xs, const std::vector<double>& ys,
                                   const char* stem, const char* face, const char* edge,
                                   MarkerShape shape, double area, double width, double zorder,
                                   const char* label) {
            Stems& s = axes->add<Stems>();
            s.set_data(xs, ys);
            s.baseline = floor_db;
            s.style = LineStyle{rgb(stem), width, 0.9, {}};
            s.zorder = zorder;
            s.label = label;
            s.marker =
                MarkerStyle{shape, marker_size_from_area(area), rgb(face), rgb(edge), 0.7, 1.0};
        };
        // The zorder rises from 4 to 6 over the three groups and is 7 for the labels, so the few
        // matches are not hidden among the many plain stems.
        add_group(plain_x, plain_y, "#8b949e", "#e6edf3", "#8b949e", MarkerShape::circle, 38, 1.4,
                  4, "Signal");
        add_group(primary_x, primary_y, "#2ea043", "#3fb950", "#ffffff", MarkerShape::diamond, 65,
                  2.0, 5, "Primary Match");
        add_group(dup_x, dup_y, "#f85149", "#ff7b72", "#ffffff", MarkerShape::star, 110, 2.2, 6,
                  "Duplicate / Harmonic");
        // Numbers start at 1 and go to the primary matches alone; the percentage is fixed text.
        for (std::size_t i = 0; i < primary_x.size(); ++i) {
            Text& t = axes->annotate("#" + std::to_string(i + 1) + " (93%)", primary_x[i],
                                     primary_y[i], FontStyle{rgb("#3fb950"), 7.5, true}, 0.0, 6.0);
            t.h_align = HAlign::center;
            t.v_align = VAlign::bottom;
            t.zorder = 7.0;
        }
        axes->set_ylim(floor_db, highest + 10.0);
        axes->title = "Live Signals: " + std::to_string(entries + matches) +
                      " | Logged: " + std::to_string(entries + matches) +
                      " | Matches: " + std::to_string(matches);
    }

    Figure figure;
    Axes* axes = nullptr;
    std::vector<double> plain_x, plain_y, primary_x, primary_y, dup_x, dup_y;
};

// The graphs tab: two 1 MHz templates on one plot across the top, their
// amplitudes bottom left, and their similarity matrix with a colour bar.
class GraphsScene {
  public:
    GraphsScene() : figure(10.0, 7.0, 100.0) {
        SubplotParams params;
        params.hspace = 0.4;
        params.wspace = 0.3;
        const GridLayout grid(2, 2, params, {1.2, 1.0});
        templates = &figure.add_axes(grid.cell(0, 0, 1, 2));
        amplitude = &figure.add_axes(grid.cell(1, 0));
        matrix_axes = &figure.add_axes(grid.cell(1, 1));
        const char* colors[] = {"#1f77b4", "#ff7f0e"};
        const double alphas[] = {0.85, 0.75};
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int s = 0; s < 2; ++s) {
            std::vector<double> x(1000), y(1000), idx(2000), amp(2000);
            for (int i = 0; i < 1000; ++i) {
                x[static_cast<std::size_t>(i)] = -0.5 + i / 999.0;
                // A bell curve 30 dB high. The first template is centred on 0 with a width of
                // 0.05, the second on 0.02 with 0.08; one width from the centre the level has
                // dropped to 30 / e, about 11 dB.
                const double d = (x[static_cast<std::size_t>(i)] - 0.02 * s) / (0.05 + 0.03 * s);
                y[static_cast<std::size_t>(i)] = 30.0 * std::exp(-d * d) + noise(rng);
            }
            for (int i = 0; i < 2000; ++i) {
                idx[static_cast<std::size_t>(i)] = i;
                // The sine advances 0.01 radians per sample in the first trace and 0.03 in the
                // second, about 3 and 9.5 cycles over 2000 samples. abs() keeps the amplitude from
                // going negative when noise is added.
                amp[static_cast<std::size_t>(i)] =
                    std::abs(40.0 + 25.0 * std::sin(i * (0.01 + 0.02 * s)) + 5.0 * noise(rng));
            }
            templates->plot(
                x, y, LineStyle{rgb(colors[s]), 1.2, alphas[s], {}},
                std::string(s == 0 ? "Remote key" : "Door sensor") + " (1 MHz Template)");
            amplitude->plot(idx, amp, LineStyle{rgb(colors[s]), 0.9, alphas[s], {}},
                            s == 0 ? "Remote key" : "Door sensor");
        }
        templates->title =
            "Extracted 1 MHz Peak-Centered Spectral Templates (Noise-Floor Relative)";
        templates->xlabel = "Frequency Offset from Peak (MHz)";
        templates->ylabel = "SNR Above Noise Floor (dB)";
        templates->legend.visible = true;
        templates->legend.font_size_pt = 8.0;
        templates->legend.columns = 2;
        amplitude->title = "Time-Domain Signal Amplitude (First 2000 Samples)";
        amplitude->xlabel = "Sample Index";
        amplitude->ylabel = "Amplitude |IQ|";
        for (Axes* ax : {templates, amplitude}) {
            ax->grid.visible = true;
            ax->grid.alpha = 0.5;
            ax->grid.dash_pt = dashed_pattern(0.8);
        }
        const std::vector<double> values{100.0, 64.9, 64.9, 100.0};
        matrix = &matrix_axes->add<Image>();
        matrix->set_data(2, 2, values);
        // Going half a cell past 0 and 1 puts the cell centres on whole numbers, where the ticks
        // and the value texts are placed.
        matrix->extent = Extent{-0.5, 1.5, 1.5, -0.5};
        matrix->vmin = 0.0;
        matrix->vmax = 100.0;
        matrix_axes->aspect_equal = true;
        matrix_axes->title = "1 MHz Template Composite Similarity (%)";
        matrix_axes->xticks = FixedTicks{{0.0, 1.0}, {"S1", "S2"}};
        matrix_axes->yticks = FixedTicks{{0.0, 1.0}, {"S1", "S2"}};
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                const double v = values[static_cast<std::size_t>(r * 2 + c)];
                char text[16];
                std::snprintf(text, sizeof text, "%.1f%%", v);
                Text& t = matrix_axes->annotate(
                    text, c, r, FontStyle{rgb(v < 65.0 ? "white" : "black"), 9.0, false});
                // The text colour follows the value: 64.9 is written in white and 100.0 in black.
                t.h_align = HAlign::center;
                t.v_align = VAlign::center;
            }
        }
        matrix_axes->add_colorbar(*matrix, 0.046, 0.04);
    }

    Figure figure;
    Axes* templates = nullptr;
    Axes* amplitude = nullptr;
    Axes* matrix_axes = nullptr;
    Image* matrix = nullptr;
};

}  // namespace orvane::chart::scenes
