/*
 * Turns stored data series into pixels on a cairo context: curves, filled areas, stems, markers
 * and text labels, plus their small legend samples. Setting data copies it in as doubles; drawing
 * later maps it through the context's transform into scratch vectors kept by the artist, which
 * each draw overwrites. Curves and fills first try a dense path that hands pixel points to the
 * raster routines, and fall back to a cairo path thinned to a few points per pixel column. A value
 * that is not finite breaks the curve in both paths, but each marks the break differently.
 */
#include "chart/artists.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chart/raster.h"
#include "chart/render_context.h"

namespace orvane::chart {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Copies and widens the values into storage the artist owns, so the caller's span need not outlive
// the call. Resizing reuses the vector's capacity when data of a similar length is set again and
// again.
template <class T>
void assign_span(std::vector<double>& out, std::span<const T> values) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<double>(values[i]);
}

// A point counts only if both its coordinates are finite, and a longer vector's surplus is
// ignored. With no such point the result is empty, even when a baseline is given.
std::optional<Bounds> bounds_of(const std::vector<double>& x, const std::vector<double>& y,
                                std::optional<double> baseline = std::nullopt) {
    Bounds b;
    bool any = false;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
            continue;
        if (!any) {
            b.x = {x[i], x[i]};
            b.y = {y[i], y[i]};
            any = true;
            continue;
        }
        b.x.lo = std::min(b.x.lo, x[i]);
        b.x.hi = std::max(b.x.hi, x[i]);
        b.y.lo = std::min(b.y.lo, y[i]);
        b.y.hi = std::max(b.y.hi, y[i]);
    }
    if (!any)
        return std::nullopt;
    // The baseline stretches the y range only: values 2 to 5 with baseline 0 give 0 to 5.
    if (baseline && std::isfinite(*baseline)) {
        b.y.lo = std::min(b.y.lo, *baseline);
        b.y.hi = std::max(b.y.hi, *baseline);
    }
    return b;
}

// Pixel vertices of the curve, NaN marking a break. With x sorted and more
// points than pixel columns, each column keeps only its first, lowest, highest
// and last point in their original order; points beyond the plot's left and
// right edges are dropped except the one next to each edge.
void curve_pixels(const Transform& t, const std::vector<double>& x, const std::vector<double>& y,
                  std::vector<double>& px, std::vector<double>& py) {
    px.clear();
    py.clear();
    const std::size_t n = std::min(x.size(), y.size());
    if (n == 0)
        return;
    const RectPx& area = t.area();
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i)
        sorted = x[i] >= x[i - 1];  // also false when a value is NaN
    std::size_t begin = 0;
    std::size_t end = n;
    if (sorted) {
        // The visible range is taken one pixel wider on each side. Ordering the two ends keeps the
        // searches below valid even if the axis runs from right to left.
        const double a = t.px_to_x(area.x - 1.0);
        const double b = t.px_to_x(area.right() + 1.0);
        const double lo = std::min(a, b);
        const double hi = std::max(a, b);
        begin = static_cast<std::size_t>(
            std::lower_bound(x.begin(), x.begin() + static_cast<long>(n), lo) - x.begin());
        end = static_cast<std::size_t>(
            std::upper_bound(x.begin(), x.begin() + static_cast<long>(n), hi) - x.begin());
        // Keeps one neighbour beyond each edge so that a segment entering or leaving the plot is
        // still drawn. For x = 0..9 and a visible range of 2.5 to 6.5 the searches give 3 and 7,
        // widened to 2 and 8, so points 2 to 7 remain.
        begin = begin > 0 ? begin - 1 : 0;
        end = std::min(n, end + 1);
    }
    // Thinning starts above two points per pixel column: a plot 800 pixels wide needs more than
    // 1600 points in range. Unsorted data is never thinned, because a column's points might not be
    // adjacent.
    const bool envelope = sorted && static_cast<double>(end - begin) > 2.0 * area.width;
    if (!envelope) {
        px.reserve(end - begin);
        py.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
                px.push_back(NaN);
                py.push_back(NaN);
                continue;
            }
            px.push_back(clamp_px(t.x_to_px(x[i])));
            py.push_back(clamp_px(t.y_to_px(y[i])));
        }
        return;
    }
    // Room for four points per column; breaks in the data add entries of their own, and the
    // vectors then grow as needed.
    px.reserve(static_cast<std::size_t>(area.width) * 4 + 8);
    py.reserve(static_cast<std::size_t>(area.width) * 4 + 8);
    // The current column's first, last, lowest and highest points (pixel y).
    bool open = false;
    // The extremes are named by data value, so min_y holds the largest pixel y of the column and
    // max_y the smallest. Their indices record which came first.
    double column = 0.0;
    double first_x = 0.0, first_y = 0.0, last_x = 0.0, last_y = 0.0;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    std::size_t min_i = 0, max_i = 0;
    // Writes out the open column as one to four points, skipping a point equal to the one before
    // it. Pixel heights 50, 80, 20, 60 in one column come out as all four; a column with a single
    // point gives just that point.
    auto flush = [&]() {
        if (!open)
            return;
        px.push_back(first_x);
        py.push_back(first_y);
        // The extremes in the order they occur.
        const bool min_first = min_i <= max_i;
        const double ax = min_first ? min_x : max_x, ay = min_first ? min_y : max_y;
        const double bx = min_first ? max_x : min_x, by = min_first ? max_y : min_y;
        if (ax != first_x || ay != first_y) {
            px.push_back(ax);
            py.push_back(ay);
        }
        if (bx != ax || by != ay) {
            px.push_back(bx);
            py.push_back(by);
        }
        if (last_x != bx || last_y != by) {
            px.push_back(last_x);
            py.push_back(last_y);
        }
        open = false;
    };
    for (std::size_t i = begin; i < end; ++i) {
        // Only y needs the test, since the sorted check has already ruled out NaN in x. Flushing
        // first puts the break after the column's points, and closing the column keeps points
        // beyond the gap from joining it, even within the same pixel.
        if (!std::isfinite(y[i])) {
            flush();
            px.push_back(NaN);
            py.push_back(NaN);
            continue;
        }
        const double vx = clamp_px(t.x_to_px(x[i]));
        const double vy = clamp_px(t.y_to_px(y[i]));
        const double c = std::floor(vx);
        if (open && c == column) {
            last_x = vx;
            last_y = vy;
            // Pixel y grows downwards: the lowest value has the largest y.
            if (vy > min_y) {
                min_x = vx, min_y = vy, min_i = i;
            }
            if (vy < max_y) {
                max_x = vx, max_y = vy, max_i = i;
            }
            continue;
        }
        flush();
        open = true;
        column = c;
        first_x = last_x = min_x = max_x = vx;
        first_y = last_y = min_y = max_y = vy;
        min_i = max_i = i;
    }
    // The loop writes a column only when the next one or a break arrives, so the last column has
    // to be written here.
    flush();
}

// The points of a sorted curve that can reach the plot, in pixels, when they
// outnumber its pixel columns more than twice; false (and nothing written)
// otherwise.
bool dense_pixels(const Transform& t, const std::vector<double>& x, const std::vector<double>& y,
                  std::vector<double>& px, std::vector<double>& py) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2)
        return false;
    const RectPx& area = t.area();
    for (std::size_t i = 1; i < n; ++i) {
        // Written as a negation so that NaN, for which every comparison is false, also counts as
        // unsorted.
        if (!(x[i] >= x[i - 1]))
            return false;
    }
    const double a = t.px_to_x(area.x - 4.0);
    const double b = t.px_to_x(area.right() + 4.0);
    const auto first = x.begin();
    const auto last = x.begin() + static_cast<long>(n);
    std::size_t begin =
        static_cast<std::size_t>(std::lower_bound(first, last, std::min(a, b)) - first);
    std::size_t end =
        static_cast<std::size_t>(std::upper_bound(first, last, std::max(a, b)) - first);
    begin = begin > 0 ? begin - 1 : 0;
    end = std::min(n, end + 1);
    if (static_cast<double>(end - begin) <= 2.0 * area.width)
        return false;
    px.resize(end - begin);
    py.resize(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        px[i - begin] = clamp_px(t.x_to_px(x[i]));
        // The break is marked in py alone and px keeps its number, unlike in curve_pixels, which
        // marks both. append_polyline looks for breaks in px, so this output must not be passed to
        // it.
        py[i - begin] = std::isfinite(y[i]) ? clamp_px(t.y_to_px(y[i])) : NaN;
    }
    return true;
}

// Adds to the current path without clearing it, so the caller starts a new path first. The first
// point, and the first after a break, moves the pen instead of drawing.
void append_polyline(cairo_t* cr, const std::vector<double>& px, const std::vector<double>& py) {
    bool pen_down = false;
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (std::isnan(px[i])) {
            pen_down = false;
            continue;
        }
        if (pen_down)
            cairo_line_to(cr, px[i], py[i]);
        else
            cairo_move_to(cr, px[i], py[i]);
        pen_down = true;
    }
}

void legend_line(RenderContext& ctx, const LineStyle& style, const RectPx& box) {
    const double y = box.y + box.height / 2.0;
    cairo_new_path(ctx.cr);
    cairo_move_to(ctx.cr, box.x, y);
    cairo_line_to(ctx.cr, box.right(), y);
    ctx.apply_line(style);
    // Butt caps end the sample exactly at the box edges. The cap is set after apply_line so that
    // it holds whatever cap that call leaves.
    cairo_set_line_cap(ctx.cr, CAIRO_LINE_CAP_BUTT);
    ctx.set_source(style.color, style.alpha);
    cairo_stroke(ctx.cr);
}

void legend_marker(RenderContext& ctx, const MarkerStyle& style, const RectPx& box) {
    const double cx = box.x + box.width / 2.0;
    const double cy = box.y + box.height / 2.0;
    ctx.draw_markers(style, std::span<const double>(&cx, 1), std::span<const double>(&cy, 1));
}

}  // namespace

// On and off lengths in points, growing with the line width but never below those of a 1 pt line:
// 2 pt gives 7.4 on and 3.2 off, 0.5 pt gives 3.7 and 1.6.
std::vector<double> dashed_pattern(double width_pt) {
    const double w = std::max(width_pt, 1.0);
    return {3.7 * w, 1.6 * w};
}

std::vector<double> dotted_pattern(double width_pt) {
    const double w = std::max(width_pt, 1.0);
    return {1.0 * w, 1.65 * w};
}

// The side of a square of that area: 36 gives 6. Zero, negative and NaN areas give 0.
double marker_size_from_area(double area_pt2) {
    return area_pt2 > 0.0 ? std::sqrt(area_pt2) : 0.0;
}

void assign_values(std::vector<double>& out, std::span<const double> values) {
    assign_span(out, values);
}

void assign_values(std::vector<double>& out, std::span<const float> values) {
    assign_span(out, values);
}

// An artist that does not override this leaves its legend box empty.
void Artist::draw_legend_key(RenderContext&, const RectPx&) const {}

// ---- Line

void Line::set_data(std::span<const double> x, std::span<const double> y) {
    // The two lengths may differ; bounds and drawing use only the shorter one.
    assign_span(x_, x);
    assign_span(y_, y);
}

void Line::set_data(std::span<const float> x, std::span<const float> y) {
    assign_span(x_, x);
    assign_span(y_, y);
}

std::optional<Bounds> Line::bounds() const {
    return bounds_of(x_, y_);
}

void Line::draw(RenderContext& ctx) {
    if (x_.empty())
        return;
    cairo_t* cr = ctx.cr;
    // stroke_dense is given no dash pattern, so dashed lines must take the cairo path.
    // dense_pixels is tested last because it fills the scratch vectors; when it declines, the
    // branch below fills them instead.
    if (line_visible && style.width_pt > 0.0 && style.dash_pt.empty() &&
        dense_pixels(ctx.transform, x_, y_, px_, py_)) {
        PixelTarget target(cr);
        target.set_color(style.color, style.alpha);
        stroke_dense(target, px_, py_, ctx.pt(style.width_pt), spans_);
    } else if (line_visible && style.width_pt > 0.0) {
        curve_pixels(ctx.transform, x_, y_, px_, py_);
        cairo_new_path(cr);
        append_polyline(cr, px_, py_);
        ctx.apply_line(style);
        ctx.set_source(style.color, style.alpha);
        cairo_stroke(cr);
    }
    if (marker.shape != MarkerShape::none) {
        // The positions are computed afresh because the line's vectors may hold thinned or cropped
        // points, while markers belong to the original data points.
        const std::size_t n = std::min(x_.size(), y_.size());
        px_.resize(n);
        py_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            px_[i] = clamp_px(ctx.transform.x_to_px(x_[i]));
            py_[i] = clamp_px(ctx.transform.y_to_px(y_[i]));
        }
        ctx.draw_markers(marker, px_, py_);
    }
}

void Line::draw_legend_key(RenderContext& ctx, const RectPx& box) const {
    if (line_visible && style.width_pt > 0.0)
        legend_line(ctx, style, box);
    if (marker.shape != MarkerShape::none)
        legend_marker(ctx, marker, box);
}

// ---- Fill

void Fill::set_data(std::span<const double> x, std::span<const double> y) {
    assign_span(x_, x);
    assign_span(y_, y);
}

void Fill::set_data(std::span<const float> x, std::span<const float> y) {
    assign_span(x_, x);
    assign_span(y_, y);
}

std::optional<Bounds> Fill::bounds() const {
    return bounds_of(x_, y_, baseline);
}

void Fill::draw(RenderContext& ctx) {
    if (x_.empty())
        return;
    // The baseline is clamped like the data, and both ways of filling below close the area against
    // this one pixel height.
    const double base = clamp_px(ctx.transform.y_to_px(baseline));
    cairo_t* cr = ctx.cr;
    if (dense_pixels(ctx.transform, x_, y_, px_, py_)) {
        PixelTarget target(cr);
        target.set_color(color, alpha);
        fill_dense(target, px_, py_, base, spans_);
        return;
    }
    curve_pixels(ctx.transform, x_, y_, px_, py_);
    cairo_new_path(cr);
    // One closed polygon per unbroken run of points.
    std::size_t i = 0;
    // Each run goes from the baseline up to its first point, along the curve, and back down below
    // its last point. The inner loop takes at least one step, because point i is not a break, so j
    // - 1 is a valid index.
    while (i < px_.size()) {
        if (std::isnan(px_[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        cairo_move_to(cr, px_[i], base);
        while (j < px_.size() && !std::isnan(px_[j])) {
            cairo_line_to(cr, px_[j], py_[j]);
            ++j;
        }
        cairo_line_to(cr, px_[j - 1], base);
        cairo_close_path(cr);
        i = j;
    }
    ctx.set_source(color, alpha);
    cairo_fill(cr);
}

void Fill::draw_legend_key(RenderContext& ctx, const RectPx& box) const {
    cairo_new_path(ctx.cr);
    cairo_rectangle(ctx.cr, box.x, box.y, box.width, box.height);
    ctx.set_source(color, alpha);
    cairo_fill(ctx.cr);
}

// ---- Stems

void Stems::set_data(std::span<const double> x, std::span<const double> y) {
    assign_span(x_, x);
    assign_span(y_, y);
}

std::optional<Bounds> Stems::bounds() const {
    return bounds_of(x_, y_, baseline);
}

void Stems::draw(RenderContext& ctx) {
    const std::size_t n = std::min(x_.size(), y_.size());
    if (n == 0)
        return;
    const Transform& t = ctx.transform;
    px_.resize(n);
    py_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        px_[i] = clamp_px(t.x_to_px(x_[i]));
        py_[i] = clamp_px(t.y_to_px(y_[i]));
    }
    if (style.width_pt > 0.0) {
        // Thousands of overlapping vertical strokes are slow for cairo's
        // tessellator and trivial to cover exactly by hand.
        double dash[16];
        // The dash lengths are converted from points to pixels in a fixed array; entries after the
        // sixteenth are not used.
        std::size_t n_dash = 0;
        for (double d : style.dash_pt) {
            if (n_dash < 16)
                dash[n_dash++] = ctx.pt(d);
        }
        PixelTarget target(ctx.cr);
        target.set_color(style.color, style.alpha);
        stroke_stems(target, px_, py_, clamp_px(t.y_to_px(baseline)), ctx.pt(style.width_pt),
                     std::span<const double>(dash, n_dash), coverage_);
    }
    // Markers come after the stems so that they cover the stem tips, and they reuse the same pixel
    // positions.
    ctx.draw_markers(marker, px_, py_);
}

void Stems::draw_legend_key(RenderContext& ctx, const RectPx& box) const {
    const double cx = box.x + box.width / 2.0;
    cairo_new_path(ctx.cr);
    cairo_move_to(ctx.cr, cx, box.bottom());
    // The sample stem stops 30% below the top of the box, and the marker is centred on that same
    // height: a box at y = 100 and 20 high gives a stem from 120 up to 106.
    cairo_line_to(ctx.cr, cx, box.y + box.height * 0.3);
    ctx.apply_line(style);
    cairo_set_line_cap(ctx.cr, CAIRO_LINE_CAP_BUTT);
    ctx.set_source(style.color, style.alpha);
    cairo_stroke(ctx.cr);
    if (marker.shape != MarkerShape::none) {
        const double cy = box.y + box.height * 0.3;
        ctx.draw_markers(marker, std::span<const double>(&cx, 1), std::span<const double>(&cy, 1));
    }
}

// ---- Markers

void Markers::set_data(std::span<const double> x, std::span<const double> y) {
    assign_span(x_, x);
    assign_span(y_, y);
}

std::optional<Bounds> Markers::bounds() const {
    return bounds_of(x_, y_);
}

void Markers::draw(RenderContext& ctx) {
    const std::size_t n = std::min(x_.size(), y_.size());
    px_.resize(n);
    py_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        px_[i] = clamp_px(ctx.transform.x_to_px(x_[i]));
        py_[i] = clamp_px(ctx.transform.y_to_px(y_[i]));
    }
    ctx.draw_markers(marker, px_, py_);
}

void Markers::draw_legend_key(RenderContext& ctx, const RectPx& box) const {
    legend_marker(ctx, marker, box);
}

// ---- Text

void Text::draw(RenderContext& ctx) {
    if (text.empty())
        return;
    const Transform& t = ctx.transform;
    double ax = 0.0;
    double ay = 0.0;
    // A label tied to data is dropped when its anchor lies outside the plot. The anchor is tested
    // before the offset is added, so the offset alone can neither hide nor reveal a label.
    if (coords == TextCoords::data) {
        if (!std::isfinite(x) || !std::isfinite(y))
            return;
        ax = t.x_to_px(x);
        ay = t.y_to_px(y);
        if (!t.area().contains(ax, ay))
            return;
    } else {
        // Here x and y are fractions of the plot, with y counted up from the bottom: in a plot
        // starting at 100 and 400 wide, x = 0.5 lands at 300. Values outside 0 to 1 place the text
        // outside the plot.
        ax = t.area().x + x * t.area().width;
        ay = t.area().bottom() - y * t.area().height;
    }
    ax += ctx.pt(offset_x_pt);
    // Pixel y grows downwards, so subtracting makes a positive offset raise the label.
    ay -= ctx.pt(offset_y_pt);
    // Text draws outside the plot's clip: a label near the top edge stays whole.
    cairo_save(ctx.cr);
    cairo_reset_clip(ctx.cr);
    if (box) {
        const TextSize size = ctx.measure(text, font);
        // Works back from the anchor to the top left corner of the text, following the alignment
        // also passed to draw_text, so the box and the text must be changed together.
        double left = ax;
        if (h_align == HAlign::center)
            left -= size.width / 2.0;
        else if (h_align == HAlign::right)
            left -= size.width;
        // For baseline alignment the anchor is the baseline of the last line: with ascent 12,
        // three lines and line height 15, the top is 42 pixels above it.
        double top = ay;
        if (v_align == VAlign::center)
            top -= size.height() / 2.0;
        else if (v_align == VAlign::bottom)
            top -= size.height();
        else if (v_align == VAlign::baseline)
            top -= size.ascent + (size.lines - 1) * size.line_height;
        const double pad = ctx.pt(box->pad_pt);
        cairo_new_path(ctx.cr);
        cairo_rectangle(ctx.cr, left - pad, top - pad, size.width + 2 * pad,
                        size.height() + 2 * pad);
        // The box fades with its label: a box alpha of 0.8 under a label alpha of 0.5 is painted
        // at 0.4.
        ctx.set_source(box->face, box->alpha * alpha);
        if (box->edge) {
            // Keeps the rectangle as the current path, so the border strokes the same outline that
            // was filled.
            cairo_fill_preserve(ctx.cr);
            ctx.set_source(*box->edge, box->alpha * alpha);
            cairo_set_line_width(ctx.cr, ctx.pt(0.8));
            // The dash pattern is part of cairo's state, so one left by an earlier line would
            // otherwise show in the border.
            cairo_set_dash(ctx.cr, nullptr, 0, 0.0);
            cairo_stroke(ctx.cr);
        } else {
            cairo_fill(ctx.cr);
        }
    }
    ctx.draw_text(text, ax, ay, font, h_align, v_align, alpha);
    // Brings back the plot's clip, along with the line width and dash changed for the border, for
    // whatever is drawn next.
    cairo_restore(ctx.cr);
}

}  // namespace orvane::chart
