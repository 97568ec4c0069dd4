#pragma once
// What an axes draws: lines, filled areas, stems, markers, text and images.
// Artists are plain owners of their data and style; an axes keeps them and
// hands out references that stay valid until the artist is removed or the axes
// cleared, so a live plot updates its data in place (set_data reuses storage).
// Sizes are in points (1/72 inch) and scale with the figure's dpi.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chart/color.h"
#include "chart/colormap.h"
#include "chart/column_spans.h"
#include "chart/transform.h"

namespace orvane::chart {

class RenderContext;

struct LineStyle {
    Color color = rgb("#1f77b4");
    double width_pt = 1.5;
    double alpha = 1.0;
    std::vector<double> dash_pt;  // on/off lengths; empty draws a solid line
};

// The usual dashed pattern for a line of the given width.
std::vector<double> dashed_pattern(double width_pt);
std::vector<double> dotted_pattern(double width_pt);

enum class MarkerShape {
    none,
    circle,
    point,
    square,
    diamond,
    triangle_up,
    triangle_down,
    star,
    x,
    plus
};

struct MarkerStyle {
    MarkerShape shape = MarkerShape::none;
    double size_pt = 6.0;  // overall width of the marker shape
    Color face = rgb("#1f77b4");
    std::optional<Color> edge;  // absent: the face colour
    double edge_width_pt = 1.0;
    double alpha = 1.0;
};

// Scatter plots give marker sizes as areas in points squared.
double marker_size_from_area(double area_pt2);

struct Bounds {
    Range x{0.0, 0.0};
    Range y{0.0, 0.0};
    bool x_sticky = false;  // no margin added (images fill their extent)
    bool y_sticky = false;
    bool x_inverted = false;  // an image whose extent runs the other way turns the axis
    bool y_inverted = false;
};

class Artist {
  public:
    virtual ~Artist() = default;
    std::string label;  // non-empty labels appear in the legend
    double zorder = 2.0;
    bool visible = true;

    virtual void draw(RenderContext& ctx) = 0;
    // Data extent for auto limits; absent when the artist has no finite data.
    virtual std::optional<Bounds> bounds() const = 0;
    // Draws the artist's legend key into the box (pixels).
    virtual void draw_legend_key(RenderContext& ctx, const RectPx& box) const;
    virtual bool has_legend_key() const { return true; }
};

// Copies values into `out`, reusing its storage.
void assign_values(std::vector<double>& out, std::span<const double> values);
void assign_values(std::vector<double>& out, std::span<const float> values);

// A polyline through (x, y), optionally with a marker at every point. NaN
// values break the line. When x is sorted and the points outnumber the pixel
// columns more than twice, a solid line is drawn column by column through the
// span the curve sweeps there (the same pixels a stroke covers, at a fraction
// of the cost); a dashed one through each column's first, lowest, highest and
// last point.
class Line : public Artist {
  public:
    LineStyle style;
    bool line_visible = true;
    MarkerStyle marker;  // shape none: no markers

    void set_data(std::span<const double> x, std::span<const double> y);
    void set_data(std::span<const float> x, std::span<const float> y);
    const std::vector<double>& x() const { return x_; }
    const std::vector<double>& y() const { return y_; }

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override;
    void draw_legend_key(RenderContext& ctx, const RectPx& box) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<double> px_;  // reused per draw
    std::vector<double> py_;
    ColumnSpans spans_;
};

// The area between a curve and a constant baseline.
class Fill : public Artist {
  public:
    Fill() { zorder = 1.0; }
    Color color = rgb("#1f77b4");
    double alpha = 1.0;
    double baseline = 0.0;

    void set_data(std::span<const double> x, std::span<const double> y);
    void set_data(std::span<const float> x, std::span<const float> y);

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override;
    void draw_legend_key(RenderContext& ctx, const RectPx& box) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<double> px_;
    std::vector<double> py_;
    ColumnSpans spans_;
};

// Vertical lines from the baseline to each value, drawn as one path, with an
// optional marker on each top.
class Stems : public Artist {
  public:
    LineStyle style;
    MarkerStyle marker;
    double baseline = 0.0;

    void set_data(std::span<const double> x, std::span<const double> y);
    const std::vector<double>& x() const { return x_; }
    const std::vector<double>& y() const { return y_; }

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override;
    void draw_legend_key(RenderContext& ctx, const RectPx& box) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<double> px_;
    std::vector<double> py_;
    std::vector<float> coverage_;
};

// Markers at points, without a connecting line.
class Markers : public Artist {
  public:
    Markers() { marker.shape = MarkerShape::circle; }
    MarkerStyle marker;

    void set_data(std::span<const double> x, std::span<const double> y);

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override;
    void draw_legend_key(RenderContext& ctx, const RectPx& box) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<double> px_;
    std::vector<double> py_;
};

enum class HAlign { left, center, right };
enum class VAlign { top, center, bottom, baseline };
enum class TextCoords { data, axes_fraction };

struct TextBox {
    Color face = rgb("#ffffff");
    std::optional<Color> edge;
    double alpha = 1.0;
    double pad_pt = 3.0;
};

struct FontStyle {
    Color color = rgb("#000000");
    double size_pt = 10.0;
    bool bold = false;
};

// Text at a point, moved by an offset in points (positive dy is up); several
// lines are separated by '\n'. Text at a data point outside the plot is not
// drawn, so a label never floats beside the axes after a zoom.
class Text : public Artist {
  public:
    Text() { zorder = 3.0; }
    std::string text;
    double x = 0.0;
    double y = 0.0;
    TextCoords coords = TextCoords::data;
    double offset_x_pt = 0.0;
    double offset_y_pt = 0.0;
    FontStyle font;
    double alpha = 1.0;
    HAlign h_align = HAlign::left;
    VAlign v_align = VAlign::baseline;
    std::optional<TextBox> box;

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override { return std::nullopt; }
    bool has_legend_key() const override { return false; }
};

// Where an image's corners lie in data units: rows run from y_top (row 0) to
// y_bottom (last row), columns from x_left to x_right.
struct Extent {
    double x_left = 0.0;
    double x_right = 1.0;
    double y_bottom = 1.0;
    double y_top = 0.0;
};

// A rows x cols grid of values shown through a colour map. It is resampled to
// the pixel grid here: each pixel column takes the largest value of the source
// columns it covers (a narrow carrier stays visible when 20,000 bins share
// 900 pixels), each pixel row the nearest source row. NaN cells stay
// transparent. Rows can be pushed in at the top like a waterfall without
// moving the others.
class Image : public Artist {
  public:
    Image() { zorder = 0.0; }
    ColormapId colormap = ColormapId::viridis;
    double vmin = 0.0;
    double vmax = 1.0;
    Extent extent;

    // Values row by row, row 0 first; values.size() must be rows * cols (a
    // mismatch leaves the image unchanged and returns false).
    bool set_data(int rows, int cols, std::span<const float> values);
    bool set_data(int rows, int cols, std::span<const double> values);
    // Shifts every row down by one (the last drops out) and writes `row` as row
    // 0; false when the width differs.
    bool push_row_top(std::span<const float> row);
    void fill(float value);
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    float value(int row, int col) const;

    void draw(RenderContext& ctx) override;
    std::optional<Bounds> bounds() const override;
    bool has_legend_key() const override { return false; }

  private:
    const float* physical_row(int row) const;
    void build_lut();

    int rows_ = 0;
    int cols_ = 0;
    int head_ = 0;  // physical index of row 0
    std::vector<float> data_;
    // Reused per draw: per pixel column the source span, per source row the
    // coloured pixel line, and the colour lookup for the current map and range.
    std::vector<int> col_begin_;
    std::vector<int> col_end_;
    // Coloured pixel lines per stored row stay valid while the mapping below
    // holds, so a waterfall frame colours only the row pushed in.
    struct LineKey {
        int c0 = 0;
        int width = -1;
        double xl = 0.0;
        double xr = 0.0;
        double vmin = 0.0;
        double vmax = 0.0;
        ColormapId map = ColormapId::viridis;
        bool operator==(const LineKey&) const = default;
    };
    LineKey line_key_;
    std::vector<std::uint32_t> row_pixels_;
    std::vector<int> row_state_;  // per stored row: 0 not made, 1 opaque, 2 has holes
    std::uint32_t lut_[256] = {};
    ColormapId lut_map_ = ColormapId::viridis;
    bool lut_valid_ = false;
};

}  // namespace orvane::chart
