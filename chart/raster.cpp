/*
 * Draws curves, filled areas and stems by blending straight into the pixels of a cairo image
 * surface. PixelTarget takes the clip and the surface memory, set_color prepares the blend table,
 * the drawing functions blend pixel by pixel, and finish reports the changed rectangle to cairo.
 * Lines and fills first reduce the curve to one record per pixel column in sweep_columns and then
 * shade each column. Stems go through a coverage buffer instead. The ColumnSpans and the coverage
 * vector are the caller's and serve as scratch space.
 */
#include "chart/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane::chart {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Walks every segment of the curve column by column inside [x0, x1) and
// records, per column, the y range swept over the column widened by `pad` on
// each side (a stroke's reach) and the integral of y over the column itself.
void sweep_columns(std::span<const double> px, std::span<const double> py, int x0, int x1,
                   double pad, bool with_area, ColumnSpans& s) {
    const auto n_cols = static_cast<std::size_t>(std::max(0, x1 - x0));
    // An untouched column keeps top = INF above bottom = -INF, which is how stroke_dense knows to
    // skip it.
    s.top.assign(n_cols, INF);
    s.bottom.assign(n_cols, -INF);
    if (with_area) {
        s.area.assign(n_cols, 0.0);
        s.width.assign(n_cols, 0.0);
    }
    const std::size_t n = std::min(px.size(), py.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double xa = px[i], ya = py[i], xb = px[i + 1], yb = py[i + 1];
        if (!std::isfinite(xa) || !std::isfinite(ya) || !std::isfinite(xb) || !std::isfinite(yb))
            continue;
        if (xb < xa) {
            std::swap(xa, xb);
            std::swap(ya, yb);
        }
        if (xb + pad < x0 || xa - pad >= x1)
            continue;
        const int c_first = std::max(x0, static_cast<int>(std::floor(xa - pad)));
        const int c_last = std::min(x1 - 1, static_cast<int>(std::floor(xb + pad)));
        const double slope = xb > xa ? (yb - ya) / (xb - xa) : 0.0;
        const auto y_at = [&](double x) { return xb > xa ? ya + (x - xa) * slope : ya; };
        for (int c = c_first; c <= c_last; ++c) {
            const auto k = static_cast<std::size_t>(c - x0);
            // The part of the segment that column c sees, clamped to the segment's ends. A
            // straight line has its extremes at the ends of that part, so two evaluations are
            // enough.
            const double wx0 = std::max(xa, c - pad);
            const double wx1 = std::min(xb, c + 1.0 + pad);
            if (wx0 <= wx1) {
                // A vertical segment (xa == xb) sweeps both its ends.
                const double lo = xb > xa ? std::min(y_at(wx0), y_at(wx1)) : std::min(ya, yb);
                const double hi = xb > xa ? std::max(y_at(wx0), y_at(wx1)) : std::max(ya, yb);
                s.top[k] = std::min(s.top[k], lo);
                s.bottom[k] = std::max(s.bottom[k], hi);
            }
            if (!with_area)
                continue;
            const double sx0 = std::max(xa, static_cast<double>(c));
            const double sx1 = std::min(xb, static_cast<double>(c + 1));
            if (sx0 < sx1) {
                // Trapezoid rule, exact for a straight piece: from (0, 10) to (2, 20), column 0
                // gets width 1 and area (10 + 15) / 2 = 12.5. A vertical segment has no width and
                // adds nothing.
                s.area[k] += (sx1 - sx0) * (y_at(sx0) + y_at(sx1)) / 2.0;
                s.width[k] += sx1 - sx0;
            }
        }
    }
    // A lone point between NaNs still marks its columns.
    const auto usable = [&](std::size_t i) { return std::isfinite(px[i]) && std::isfinite(py[i]); };
    for (std::size_t i = 0; i < n; ++i) {
        // Points with a usable neighbour were handled as part of a segment above. Only the span is
        // marked, so fill_dense, which goes by width, draws nothing for a lone point.
        if (!usable(i) || (i > 0 && usable(i - 1)) || (i + 1 < n && usable(i + 1)))
            continue;
        const int c_first = std::max(x0, static_cast<int>(std::floor(px[i] - pad)));
        const int c_last = std::min(x1 - 1, static_cast<int>(std::floor(px[i] + pad)));
        for (int c = c_first; c <= c_last; ++c) {
            const auto k = static_cast<std::size_t>(c - x0);
            s.top[k] = std::min(s.top[k], py[i]);
            s.bottom[k] = std::max(s.bottom[k], py[i]);
        }
    }
}

double overlap(double a0, double a1, double b0, double b1) {
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

// cairo's pending drawing is flushed before the memory is used directly. The context must draw to
// an image surface with 32-bit pixels, and its user units must be pixels, as the clip extents are
// used as indices.
PixelTarget::PixelTarget(cairo_t* cr) {
    surface_ = cairo_get_target(cr);
    cairo_surface_flush(surface_);
    data_ = cairo_image_surface_get_data(surface_);
    stride_ = cairo_image_surface_get_stride(surface_);
    double cx0 = 0.0, cy0 = 0.0, cx1 = 0.0, cy1 = 0.0;
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    // Rounded inwards, so only pixels wholly within the extents are written: 10.4 to 20.7 becomes
    // columns 11 to 19.
    clip_x0 = std::max(0, static_cast<int>(std::ceil(cx0)));
    clip_y0 = std::max(0, static_cast<int>(std::ceil(cy0)));
    clip_x1 = std::min(cairo_image_surface_get_width(surface_), static_cast<int>(std::floor(cx1)));
    clip_y1 = std::min(cairo_image_surface_get_height(surface_), static_cast<int>(std::floor(cy1)));
}

// Has to be called before drawing: until then the alpha is zero and blend returns at once.
void PixelTarget::set_color(const Color& c, double alpha) {
    const double a = std::clamp(c.a * alpha, 0.0, 1.0);
    alpha255_ = a * 255.0;
    // One pixel word per alpha step, with the channels already multiplied by it: pure red at step
    // 128 gives 0x80800000.
    for (std::uint32_t a8 = 0; a8 < 256; ++a8) {
        const double f = a8 / 255.0;
        const auto ch = [&](double v) {
            return static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0) * f * 255.0 + 0.5);
        };
        premultiplied_[a8] = (a8 << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
    }
}

void PixelTarget::finish() {
    // blend() does not track its extent; the clip bounds everything it wrote.
    if (clip_x1 > clip_x0 && clip_y1 > clip_y0)
        cairo_surface_mark_dirty_rectangle(surface_, clip_x0, clip_y0, clip_x1 - clip_x0,
                                           clip_y1 - clip_y0);
}

void stroke_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                  double width_px, ColumnSpans& spans) {
    const double half = width_px / 2.0;
    // A pixel is covered when the curve passes within half the width of its
    // centre: its column sees the curve over [c + 0.5 - half, c + 0.5 + half].
    const double pad = std::max(0.0, half - 0.5);
    // For a width of 3, half is 1.5 and pad is 1, so column c looks at the curve from c - 1 to c +
    // 2.
    sweep_columns(px, py, target.clip_x0, target.clip_x1, pad, false, spans);
    // Lines thinner than a pixel cover it partly, as an outline stroke would.
    const double strength = std::min(1.0, width_px);
    for (int c = target.clip_x0; c < target.clip_x1; ++c) {
        const auto i = static_cast<std::size_t>(c - target.clip_x0);
        if (spans.top[i] > spans.bottom[i])
            continue;
        // The span is that of the line's centre, so half the width is added at both ends: 10 to 12
        // with width 1.5 becomes 9.25 to 12.75, and rows 9 and 12 are covered by 0.75.
        const double top = spans.top[i] - half;
        const double bottom = spans.bottom[i] + half;
        const int r0 = std::max(target.clip_y0, static_cast<int>(std::floor(top)));
        const int r1 = std::min(target.clip_y1, static_cast<int>(std::ceil(bottom)));
        for (int r = r0; r < r1; ++r)
            target.blend(c, r, strength * overlap(r, r + 1.0, top, bottom));
    }
    target.finish();
}

void fill_dense(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                double base_py, ColumnSpans& spans) {
    const int x0 = target.clip_x0;
    const int x1 = target.clip_x1;
    sweep_columns(px, py, x0, x1, 0.0, true, spans);
    for (int c = x0; c < x1; ++c) {
        const auto i = static_cast<std::size_t>(c - x0);
        // The width is the part of the column the curve crosses, so a curve that begins mid-column
        // shades it at half strength. Columns it never crosses are skipped before the division
        // below.
        const double w = std::min(1.0, spans.width[i]);
        if (w <= 0.0)
            continue;
        // The mean height of the curve over the column gives the column's exact area.
        const double level = spans.area[i] / spans.width[i];
        const double lo = std::min(level, base_py);
        const double hi = std::max(level, base_py);
        const int r0 = std::max(target.clip_y0, static_cast<int>(std::floor(lo)));
        const int r1 = std::min(target.clip_y1, static_cast<int>(std::ceil(hi)));
        for (int r = r0; r < r1; ++r)
            target.blend(c, r, w * overlap(r, r + 1.0, lo, hi));
    }
    target.finish();
}

namespace {

// Share of [s0, s1) (distances along the line) that falls on the dashes' "on" parts.
double dash_share(std::span<const double> dash, double period, double s0, double s1) {
    constexpr int SAMPLES = 4;
    int on = 0;
    for (int k = 0; k < SAMPLES; ++k) {
        // Samples sit at the middle of each quarter. With dashes {2.5, 1.5} and the interval 2 to
        // 3, the samples 2.125 and 2.375 are on, 2.625 and 2.875 off, giving 0.5.
        double pos = std::fmod(s0 + (s1 - s0) * (k + 0.5) / SAMPLES, period);
        bool lit = true;
        for (double d : dash) {
            if (pos < d)
                break;
            pos -= d;
            lit = !lit;
        }
        on += lit ? 1 : 0;
    }
    return static_cast<double>(on) / SAMPLES;
}

}  // namespace

void stroke_stems(PixelTarget& target, std::span<const double> px, std::span<const double> py,
                  double base_py, double width_px, std::span<const double> dash_px,
                  std::vector<float>& coverage) {
    const int w = target.clip_x1 - target.clip_x0;
    const int h = target.clip_y1 - target.clip_y0;
    if (w <= 0 || h <= 0 || width_px <= 0.0)
        return;
    coverage.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
    const double half = width_px / 2.0;
    const std::size_t n = std::min(px.size(), py.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        const double y0 = std::min(py[i], base_py);
        const double y1 = std::max(py[i], base_py);
        const int c0 = std::max(target.clip_x0, static_cast<int>(std::floor(px[i] - half)));
        const int c1 = std::min(target.clip_x1 - 1, static_cast<int>(std::floor(px[i] + half)));
        const int r0 = std::max(target.clip_y0, static_cast<int>(std::floor(y0)));
        const int r1 = std::min(target.clip_y1, static_cast<int>(std::ceil(y1)));
        if (r1 <= r0)
            continue;
        // Rows wholly inside the stem take the column's horizontal share; the
        // two end rows a part of it.
        const int full0 = std::max(r0, static_cast<int>(std::ceil(y0)));
        const int full1 = std::min(r1, static_cast<int>(std::floor(y1)));
        for (int c = c0; c <= c1; ++c) {
            // The last column may only be touched: at px 10.5 and width 1, c1 is 11 and its share
            // is zero. At px 10, columns 9 and 10 get half each.
            const double hc = overlap(c, c + 1.0, px[i] - half, px[i] + half);
            if (hc <= 0.0)
                continue;
            // Column-major, so a stem's rows are contiguous.
            float* column = coverage.data() + static_cast<std::ptrdiff_t>(c - target.clip_x0) * h -
                            target.clip_y0;
            const auto full = static_cast<float>(hc);
            for (int r = full0; r < full1; ++r)
                column[r] = std::max(column[r], full);
            // A stem inside one row, say 3.2 to 3.7, has r0 and full1 both at 3; the two passes
            // compute the same half share, and max leaves it as it is. An end on a row edge is
            // skipped, being already full or outside.
            for (int r : {r0, full1}) {
                if (r < r0 || r >= r1 || (r >= full0 && r < full1))
                    continue;
                const auto part = static_cast<float>(hc * overlap(r, r + 1.0, y0, y1));
                column[r] = std::max(column[r], part);
            }
        }
    }
    double period = 0.0;
    for (double d : dash_px)
        period += d;
    const bool dashed = period > 0.0;
    // Blending waits until all stems are merged by max, so a translucent colour does not build up
    // where stems overlap.
    for (int r = target.clip_y0; r < target.clip_y1; ++r) {
        double share = 1.0;
        if (dashed) {
            // Each stem starts its pattern at the baseline, so a row has one share for all.
            const double s0 = std::max(0.0, std::abs(r + 0.5 - base_py) - 0.5);
            // With the baseline at 100, row 97 covers the distances 2 to 3.
            share = dash_share(dash_px, period, s0, s0 + 1.0);
            if (share <= 0.0)
                continue;
        }
        const float* cell = coverage.data() + (r - target.clip_y0);
        for (int c = 0; c < w; ++c) {
            const float v = cell[static_cast<std::ptrdiff_t>(c) * h];
            if (v > 0.0f)
                target.blend(target.clip_x0 + c, r, static_cast<double>(v) * share);
        }
    }
    target.finish();
}

}  // namespace orvane::chart
