#pragma once
// Drawing helpers shared by the figure, axes and artists while a frame is
// drawn: unit conversion, colours, line styles, marker shapes and text.
#include <cairo.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chart/artists.h"
#include "chart/transform.h"

namespace orvane::chart {

struct TextSize {
    double width = 0.0;
    double ascent = 0.0;  // of the font, so labels of one row line up
    double descent = 0.0;
    double line_height = 0.0;
    int lines = 1;
    double height() const { return ascent + descent + (lines - 1) * line_height; }
};

class RenderContext {
  public:
    RenderContext();
    ~RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    cairo_t* cr = nullptr;
    cairo_surface_t* surface = nullptr;
    double dpi = 100.0;
    Transform transform;  // of the axes being drawn

    double pt(double points) const { return points * dpi / 72.0; }

    void set_source(const Color& c, double alpha = 1.0) const;
    // Width, dash and join of the style; the colour is set separately.
    void apply_line(const LineStyle& style) const;
    // Appends the marker outline centred at (cx, cy) as a closed sub-path
    // (x and plus are open strokes).
    void marker_path(cairo_t* target, MarkerShape shape, double cx, double cy,
                     double size_px) const;
    // All markers of one style in one fill and one stroke.
    void draw_markers(const MarkerStyle& style, std::span<const double> px,
                      std::span<const double> py) const;

    TextSize measure(const std::string& text, const FontStyle& font) const;
    // Text anchored at (x, y) pixels; rotation in radians counter-clockwise.
    void draw_text(const std::string& text, double x, double y, const FontStyle& font, HAlign h,
                   VAlign v, double alpha = 1.0, double rotation = 0.0) const;

  private:
    struct Stamp {
        MarkerStyle style;
        double size_px = 0.0;
        int side = 0;                       // odd, so the centre is a pixel centre
        std::vector<std::uint32_t> pixels;  // premultiplied ARGB32
    };
    const Stamp& stamp_for(const MarkerStyle& style) const;
    void draw_marker_paths(cairo_t* target, const MarkerStyle& style, std::span<const double> px,
                           std::span<const double> py) const;
    void select_font(const FontStyle& font) const;
    mutable std::vector<Stamp> stamps_;  // small cache, refilled when styles change
    cairo_font_face_t* regular_ = nullptr;
    cairo_font_face_t* bold_ = nullptr;
};

// Pixel coordinates far outside the surface are pulled in so cairo's fixed
// point arithmetic never overflows on an extreme value.
inline double clamp_px(double v) {
    constexpr double LIMIT = 1.0e5;
    return v < -LIMIT ? -LIMIT : (v > LIMIT ? LIMIT : v);
}

}  // namespace orvane::chart
