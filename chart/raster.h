#pragma once
// Direct pixel drawing for curves with many more points than pixel columns.
// cairo's stroker tessellates such a zig-zag as one self-overlapping polygon,
// which costs tens of milliseconds for a 20,000-point spectrum; here each pixel
// column gets the vertical span the curve sweeps through it, widened by the
// line width, with anti-aliased ends: the pixels a stroke covers, in
// microseconds.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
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
    // Blends the colour at `coverage` (0 ... 1) over pixel (x, y), which the
    // caller keeps inside the clip.
    void blend(int x, int y, double coverage) {
        const auto a8 = static_cast<std::uint32_t>(alpha255_ * std::min(coverage, 1.0) + 0.5);
        if (a8 == 0)
            return;
        auto* px =
            reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_) + x;
        const std::uint32_t src = premultiplied_[a8];
        if ((src >> 24) == 255) {
            *px = src;
            return;
        }
        // Premultiplied "over", two channels per multiply.
        const std::uint32_t inv = 255 - (src >> 24);
        const std::uint32_t d = *px;
        std::uint32_t rb = (d & 0x00ff00ffu) * inv + 0x00800080u;
        rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
        std::uint32_t ag = ((d >> 8) & 0x00ff00ffu) * inv + 0x00800080u;
        ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
        *px = src + (rb | ag);
    }
    void set_color(const Color& c, double alpha);
    int clip_x0 = 0;
    int clip_y0 = 0;
    int clip_x1 = 0;  // exclusive
    int clip_y1 = 0;

  private:
    cairo_surface_t* surface_ = nullptr;
    unsigned char* data_ = nullptr;
    int stride_ = 0;
    double alpha255_ = 0.0;
    std::uint32_t premultiplied_[256] = {};  // the colour's pixel word at each alpha
};

// Pixel points (NaN breaks the curve) with x not decreasing.
void stroke_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                  double width_px, ColumnSpans& spans);
// The area between the curve and the baseline row `base_py`.
void fill_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                double base_py, ColumnSpans& spans);

// Vertical lines from `base_py` to each (px, py), as the union a single
// stroked path gives (overlaps are not blended twice); `dash_px` is the on/off
// pattern measured from the baseline, empty for solid lines.
void stroke_stems(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                  double base_py, double width_px, std::span<const double> dash_px,
                  std::vector<float>& coverage);

}  // namespace orvane::chart
