#pragma once
// Direct pixel drawing for curves with many more points than pixel columns.
// cairo's stroker tessellates such a zig-zag as one self-overlapping polygon,
// which costs tens of milliseconds for a 20,000-point spectrum; here each pixel
// column gets the vertical span the curve sweeps through it, widened by the
// line width, with anti-aliased ends: the pixels a stroke covers, in
// microseconds.
#include <cairo.h>

#include <span>
#include <vector>

#include "chart/color.h"
#include "chart/column_spans.h"

namespace orvane::chart {

// The surface rows and the clip of the current drawing, flushed for direct
// writes; `finish` tells cairo what changed.
class PixelTarget {
  public:
    explicit PixelTarget(cairo_t* cr);
    void finish();
    // Blends the colour at `coverage` (0 ... 1) over pixel (x, y) inside the clip.
    void blend(int x, int y, double coverage);
    void set_color(const Color& c, double alpha);
    int clip_x0 = 0;
    int clip_y0 = 0;
    int clip_x1 = 0;  // exclusive
    int clip_y1 = 0;

  private:
    cairo_surface_t* surface_ = nullptr;
    unsigned char* data_ = nullptr;
    int stride_ = 0;
    double r_ = 0.0, g_ = 0.0, b_ = 0.0, a_ = 0.0;
    int dirty_x0_ = 0, dirty_y0_ = 0, dirty_x1_ = 0, dirty_y1_ = 0;
};


// Pixel points (NaN breaks the curve) with x not decreasing.
void stroke_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py, double width_px,
                  ColumnSpans& spans);
// The area between the curve and the baseline row `base_py`.
void fill_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py, double base_py,
                ColumnSpans& spans);

// Vertical lines from `base_py` to each (px, py), as the union a single
// stroked path gives (overlaps are not blended twice); `dash_px` is the on/off
// pattern measured from the baseline, empty for solid lines.
void stroke_stems(PixelTarget& target, std::span<const double> px, std::span<const double> py, double base_py,
                  double width_px, std::span<const double> dash_px, std::vector<float>& coverage);

}  // namespace orvane::chart
