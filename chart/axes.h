#pragma once
// One plot area of a figure: its artists, limits, ticks, grid, labels, legend
// and an optional colour bar. Axes are created by their figure and belong to it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chart/artists.h"
#include "chart/ticks.h"
#include "chart/transform.h"

namespace orvane::chart {

enum class LegendLocation {
    upper_right,
    upper_left,
    lower_left,
    lower_right,
    upper_center,
    lower_center,
    center
};

struct LegendSpec {
    bool visible = false;
    LegendLocation location = LegendLocation::upper_right;
    double font_size_pt = 10.0;
    Color face = rgb("#ffffff");
    double face_alpha = 0.8;
    Color edge = rgb("#cccccc");
    Color text = rgb("#000000");
    int columns = 1;
};

struct GridStyle {
    bool visible = false;
    Color color = rgb("#b0b0b0");
    double alpha = 1.0;
    double width_pt = 0.8;
    std::vector<double> dash_pt;  // empty: solid
};

struct AxesStyle {
    Color face = rgb("#ffffff");
    Color spine = rgb("#000000");
    double spine_width_pt = 0.8;
    Color tick_color = rgb("#000000");  // tick marks and their labels
    double tick_font_pt = 10.0;
    double tick_length_pt = 3.5;
    FontStyle title{rgb("#000000"), 12.0, false};
    FontStyle label{rgb("#000000"), 10.0, false};
};

// Ticks placed by hand (values with optional labels); absent values mean the
// nice locator chooses them.
struct FixedTicks {
    std::vector<double> values;
    std::vector<std::string> labels;  // empty: formatted from the values
};

struct ColorbarSpec {
    const Image* image = nullptr;
    double fraction = 0.15;  // of the axes' width taken by the bar
    double pad = 0.05;       // gap between plot and bar, also of the width
};

class Axes {
  public:
    Axes() = default;
    Axes(const Axes&) = delete;
    Axes& operator=(const Axes&) = delete;

    AxesStyle style;
    GridStyle grid;
    LegendSpec legend;
    std::string title;
    std::string xlabel;
    std::string ylabel;
    double margin = 0.05;  // auto limits extend the data range by this share each side
    bool x_tick_labels_visible = true;
    bool aspect_equal = false;  // equal data units per pixel on both axes
    std::optional<FixedTicks> xticks;
    std::optional<FixedTicks> yticks;

    // Artists, drawn in z order (equal z in the order added).
    template <class T>
    T& add() {
        auto owned = std::make_unique<T>();
        T& ref = *owned;
        artists_.push_back(std::move(owned));
        return ref;
    }
    Line& plot(std::span<const double> x, std::span<const double> y, const LineStyle& style,
               std::string label = {});
    Text& annotate(std::string text, double x, double y, const FontStyle& font,
                   double offset_x_pt = 0.0, double offset_y_pt = 0.0);
    // Removes the artist (references to it become invalid); false if not ours.
    bool remove(const Artist& artist);
    // Removes every artist and the colour bar and returns limits and ticks to
    // automatic; styles, labels and title stay.
    void clear();
    const std::vector<std::unique_ptr<Artist>>& artists() const { return artists_; }

    void set_xlim(double lo, double hi);
    void set_ylim(double lo, double hi);
    void autoscale_x();
    void autoscale_y();
    // Limits set by hand (absent while automatic). A shared x axis answers with
    // its leader's.
    std::optional<Range> fixed_xlim() const;
    std::optional<Range> fixed_ylim() const { return ylim_; }
    // The limits in effect: set by hand, or the data range with the margin.
    Range x_limits() const;
    Range y_limits() const;

    // Shares the x limits with `leader` (stacked plots of one frequency axis).
    void share_x(Axes& leader);
    const Axes* x_leader() const { return x_leader_; }

    void add_colorbar(const Image& image, double fraction = 0.15, double pad = 0.05);
    const std::optional<ColorbarSpec>& colorbar() const { return colorbar_; }

    // Position in figure fractions, as created.
    struct Placement {
        double left = 0.0;
        double bottom = 0.0;
        double width = 1.0;
        double height = 1.0;
    };
    const Placement& placement() const { return placement_; }
    void set_placement(const Placement& p) { placement_ = p; }

    // The plot area and its data <-> pixel mapping as of the figure's last
    // layout (render or Figure::layout).
    const Transform& transform() const { return transform_; }
    const RectPx& colorbar_area() const { return colorbar_area_; }

    // Used by the figure while drawing.
    void layout(double fig_width_px, double fig_height_px);
    void draw(RenderContext& ctx);

  private:
    Range auto_range(bool x_axis) const;
    void collect_bounds(bool x_axis, bool& any, Range& range, bool& sticky_lo, bool& sticky_hi,
                        bool& inverted) const;
    TickSet choose_ticks(RenderContext& ctx, bool x_axis, std::vector<std::string>& labels) const;
    void draw_grid(RenderContext& ctx, const TickSet& xt, const TickSet& yt);
    void draw_legend(RenderContext& ctx);
    void draw_colorbar(RenderContext& ctx);

    std::vector<std::unique_ptr<Artist>> artists_;
    std::optional<Range> xlim_;
    std::optional<Range> ylim_;
    Axes* x_leader_ = nullptr;
    std::optional<ColorbarSpec> colorbar_;
    Placement placement_;
    Transform transform_;
    RectPx colorbar_area_;
    std::vector<Axes*> x_followers_;
    std::vector<Artist*> draw_order_;  // reused per draw
    // The last tick choice per axis, kept while limits, size and font stay.
    struct TickCache {
        Range range;
        double length_px = -1.0;
        double font_pt = 0.0;
        TickSet ticks;
        std::vector<std::string> labels;
    };
    mutable TickCache x_cache_;
    mutable TickCache y_cache_;
};

}  // namespace orvane::chart
