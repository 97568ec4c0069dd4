/*
 * Draws lines, markers and text with cairo on the context cr and the image surface behind it.
 * Markers take a detour: stamp_for draws a style once through draw_marker_paths and marker_path
 * into a small surface and caches the pixels, and draw_markers blends those into the surface
 * memory at each point. Text goes through measure, which selects the font, and draw_text places
 * its lines from the size found there. Being const does not keep these methods from changing cr's
 * state or the stamp cache.
 */
#include "chart/render_context.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

namespace orvane::chart {
namespace {

// "DejaVu Sans" is installed with the fonts package every desktop has here.
constexpr const char* FONT_FAMILY = "DejaVu Sans";
constexpr double LINE_SPACING = 1.2;

// Empty text still gives one empty line, and a trailing newline adds one, so "a\n" has two.
// measure and draw_text both split here and therefore agree on the number of lines.
template <class Fn>
void for_each_line(const std::string& text, Fn&& fn) {
    std::size_t start = 0;
    int index = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        fn(line, index++);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

}  // namespace

// Both faces are created once and owned here. cairo takes its own reference when a face is set, so
// the destructor can release them even if a context still has one selected.
RenderContext::RenderContext() {
    regular_ =
        cairo_toy_font_face_create(FONT_FAMILY, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    bold_ =
        cairo_toy_font_face_create(FONT_FAMILY, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
}

RenderContext::~RenderContext() {
    cairo_font_face_destroy(regular_);
    cairo_font_face_destroy(bold_);
}

void RenderContext::set_source(const Color& c, double alpha) const {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
}

void RenderContext::apply_line(const LineStyle& style) const {
    cairo_set_line_width(cr, pt(style.width_pt));
    if (style.dash_pt.empty()) {
        cairo_set_dash(cr, nullptr, 0, 0.0);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    } else {
        double dashes[16];
        int n = 0;
        for (double d : style.dash_pt) {
            if (n == 16)
                break;
            dashes[n++] = pt(d);
        }
        cairo_set_dash(cr, dashes, n, 0.0);
        // Square caps would lengthen each dash by the line width and eat into the gaps.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    }
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

// Only builds the outline around (cx, cy); draw_marker_paths decides between filling and stroking.
// x and plus are open lines with no area, so they have to be stroked.
void RenderContext::marker_path(cairo_t* target, MarkerShape shape, double cx, double cy,
                                double size_px) const {
    const double r = size_px / 2.0;
    switch (shape) {
        case MarkerShape::none:
            return;
        case MarkerShape::circle:
            cairo_new_sub_path(cr);
            cairo_arc(target, cx, cy, r, 0.0, 2.0 * std::numbers::pi);
            cairo_close_path(cr);
            return;
        case MarkerShape::point:
            cairo_new_sub_path(cr);
            cairo_arc(target, cx, cy, r * 0.5, 0.0, 2.0 * std::numbers::pi);
            cairo_close_path(cr);
            return;
        case MarkerShape::square:
            cairo_rectangle(target, cx - r, cy - r, size_px, size_px);
            return;
        case MarkerShape::diamond: {
            // A square turned by 45 degrees, drawn a little narrower than tall.
            const double h = r * 1.1;
            // A size of 10 gives 11 from top to bottom and 8 across.
            const double w = r * 0.8;
            cairo_move_to(target, cx, cy - h);
            cairo_line_to(target, cx + w, cy);
            cairo_line_to(target, cx, cy + h);
            cairo_line_to(target, cx - w, cy);
            cairo_close_path(cr);
            return;
        }
        case MarkerShape::triangle_up:
        case MarkerShape::triangle_down: {
            // y grows downwards, so s = 1 puts the tip above the centre and s = -1 below it.
            const double s = shape == MarkerShape::triangle_up ? 1.0 : -1.0;
            cairo_move_to(target, cx, cy - s * r);
            cairo_line_to(target, cx + r, cy + s * r);
            cairo_line_to(target, cx - r, cy + s * r);
            cairo_close_path(cr);
            return;
        }
        case MarkerShape::star: {
            // Ten corners 36 degrees apart, starting straight up, alternate between the outer
            // radius and the inner one: for size 10 these are 5 and 1.91.
            const double inner = r * 0.382;
            for (int i = 0; i < 10; ++i) {
                const double a = -std::numbers::pi / 2.0 + i * std::numbers::pi / 5.0;
                const double rr = (i % 2 == 0) ? r : inner;
                const double x = cx + rr * std::cos(a);
                const double y = cy + rr * std::sin(a);
                if (i == 0)
                    cairo_move_to(target, x, y);
                else
                    cairo_line_to(target, x, y);
            }
            cairo_close_path(cr);
            return;
        }
        case MarkerShape::x:
            cairo_move_to(target, cx - r, cy - r);
            cairo_line_to(target, cx + r, cy + r);
            cairo_move_to(target, cx - r, cy + r);
            cairo_line_to(target, cx + r, cy - r);
            return;
        case MarkerShape::plus:
            cairo_move_to(target, cx - r, cy);
            cairo_line_to(target, cx + r, cy);
            cairo_move_to(target, cx, cy - r);
            cairo_line_to(target, cx, cy + r);
            return;
    }
}

namespace {

bool same_color(const Color& a, const Color& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

// Compares the style values that draw_marker_paths and marker_path read. A value that starts to
// affect the drawing has to be added here, or a stamp with another look would be reused.
bool same_marker(const MarkerStyle& a, const MarkerStyle& b) {
    return a.shape == b.shape && a.size_pt == b.size_pt && same_color(a.face, b.face) &&
           a.edge.has_value() == b.edge.has_value() && (!a.edge || same_color(*a.edge, *b.edge)) &&
           a.edge_width_pt == b.edge_width_pt && a.alpha == b.alpha;
}

constexpr std::size_t MAX_STAMPS = 32;

}  // namespace

void RenderContext::draw_marker_paths(cairo_t* target, const MarkerStyle& style,
                                      std::span<const double> px,
                                      std::span<const double> py) const {
    const double size = pt(style.size_pt);
    cairo_new_path(target);
    for (std::size_t i = 0; i < px.size() && i < py.size(); ++i) {
        if (std::isfinite(px[i]) && std::isfinite(py[i]))
            marker_path(target, style.shape, px[i], py[i], size);
    }
    const bool open_shape = style.shape == MarkerShape::x || style.shape == MarkerShape::plus;
    const Color edge = style.edge.value_or(style.face);
    cairo_set_dash(target, nullptr, 0, 0.0);
    cairo_set_line_join(target, CAIRO_LINE_JOIN_MITER);
    if (open_shape) {
        // Line-like markers take the face colour for their strokes.
        cairo_set_source_rgba(target, style.face.r, style.face.g, style.face.b,
                              style.face.a * style.alpha);
        // The stroke is the whole marker here, so it keeps a minimum width even where the style's
        // edge width is zero.
        cairo_set_line_width(target, pt(std::max(style.edge_width_pt, 1.0)));
        cairo_set_line_cap(target, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(target);
        return;
    }
    cairo_set_source_rgba(target, style.face.r, style.face.g, style.face.b,
                          style.face.a * style.alpha);
    // The fill keeps the path so that the edge can be stroked over it; the inner half of the edge
    // covers the rim of the fill. A transparent or zero-width edge is left out.
    if (style.edge_width_pt > 0.0 && edge.a > 0.0) {
        cairo_fill_preserve(target);
        cairo_set_source_rgba(target, edge.r, edge.g, edge.b, edge.a * style.alpha);
        cairo_set_line_width(target, pt(style.edge_width_pt));
        cairo_stroke(target);
    } else {
        cairo_fill(target);
    }
}

const RenderContext::Stamp& RenderContext::stamp_for(const MarkerStyle& style) const {
    const double size = pt(style.size_pt);
    // The pixel size is compared as well as the style, so a stamp made at another scale is not
    // reused.
    for (const Stamp& s : stamps_) {
        if (s.size_px == size && same_marker(s.style, style))
            return s;
    }
    // The stamp added first goes, however often it was used. Erasing or adding can move the cached
    // stamps, so the returned reference should not be kept past the next call.
    if (stamps_.size() >= MAX_STAMPS)
        stamps_.erase(stamps_.begin());
    Stamp stamp;
    stamp.style = style;
    stamp.size_px = size;
    // Half the size plus half the stroke plus one pixel. The side is odd so that the centre falls
    // on a pixel centre: a size of 6 with a stroke of 1 gives a reach of 4.5, a side of 11 and a
    // centre at 5.5.
    const double reach = size / 2.0 + pt(std::max(style.edge_width_pt, 1.0)) / 2.0 + 1.0;
    stamp.side = 2 * static_cast<int>(std::ceil(reach)) + 1;
    cairo_surface_t* stamp_surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, stamp.side, stamp.side);
    cairo_t* local = cairo_create(stamp_surface);
    const double c = stamp.side / 2.0;
    const double one[2] = {c, c};
    draw_marker_paths(local, style, std::span<const double>(&one[0], 1),
                      std::span<const double>(&one[1], 1));
    cairo_destroy(local);
    cairo_surface_flush(stamp_surface);
    stamp.pixels.resize(static_cast<std::size_t>(stamp.side) *
                        static_cast<std::size_t>(stamp.side));
    const unsigned char* data = cairo_image_surface_get_data(stamp_surface);
    const int stride = cairo_image_surface_get_stride(stamp_surface);
    for (int y = 0; y < stamp.side; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        std::copy(row, row + stamp.side, stamp.pixels.begin() + static_cast<long>(y) * stamp.side);
    }
    cairo_surface_destroy(stamp_surface);
    stamps_.push_back(std::move(stamp));
    return stamps_.back();
}

// Many markers of one style are stamped: the marker is drawn once and its
// pixels laid over each point (centres snapped to pixel centres), which is far
// cheaper than a path with thousands of overlapping curves.
void RenderContext::draw_markers(const MarkerStyle& style, std::span<const double> px,
                                 std::span<const double> py) const {
    if (style.shape == MarkerShape::none || px.empty())
        return;
    const Stamp& stamp = stamp_for(style);
    double cx0 = 0.0, cy0 = 0.0, cx1 = 0.0, cy1 = 0.0;
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // The extents are taken as pixel indices, which needs cr without scaling or offset, and are
    // rounded inwards so that no pixel partly outside them is touched.
    const int clip_x0 = std::max(0, static_cast<int>(std::ceil(cx0)));
    const int clip_y0 = std::max(0, static_cast<int>(std::ceil(cy0)));
    const int clip_x1 = std::min(width, static_cast<int>(std::floor(cx1)));
    const int clip_y1 = std::min(height, static_cast<int>(std::floor(cy1)));
    if (clip_x1 <= clip_x0 || clip_y1 <= clip_y0)
        return;
    // Pending cairo drawing has to reach the memory before it is read and written directly.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const int half = stamp.side / 2;
    int dirty_x0 = width, dirty_y0 = height, dirty_x1 = 0, dirty_y1 = 0;
    for (std::size_t i = 0; i < px.size() && i < py.size(); ++i) {
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        // The stamp's middle pixel lands on the point's pixel: at px 12.7 with a side of 11, left
        // is 12 - 5 = 7 and stamp column 5 falls on column 12.
        const int left = static_cast<int>(std::floor(px[i])) - half;
        const int top = static_cast<int>(std::floor(py[i])) - half;
        const int x0 = std::max(left, clip_x0);
        const int y0 = std::max(top, clip_y0);
        const int x1 = std::min(left + stamp.side, clip_x1);
        const int y1 = std::min(top + stamp.side, clip_y1);
        if (x1 <= x0 || y1 <= y0)
            continue;
        for (int y = y0; y < y1; ++y) {
            auto* dst =
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            // Shifted back by left, so that src and dst take the same x.
            const std::uint32_t* src =
                stamp.pixels.data() + static_cast<std::ptrdiff_t>(y - top) * stamp.side - left;
            for (int x = x0; x < x1; ++x) {
                const std::uint32_t s = src[x];
                const std::uint32_t sa = s >> 24;
                if (sa == 0)
                    continue;
                if (sa == 255) {
                    dst[x] = s;
                    continue;
                }
                // Premultiplied "over", two channels per multiply.
                const std::uint32_t inv = 255 - sa;
                const std::uint32_t d = dst[x];
                // Adding 128 and folding the high byte back in divides by 255 with rounding: 200 *
                // 127 = 25400 becomes 25528, then 25528 + 99 = 25627, whose high byte is 100, for
                // an exact 99.6.
                std::uint32_t rb = (d & 0x00ff00ffu) * inv + 0x00800080u;
                rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
                std::uint32_t ag = ((d >> 8) & 0x00ff00ffu) * inv + 0x00800080u;
                ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
                // The sum cannot carry into the next channel: a premultiplied source channel is at
                // most sa, and the scaled one at most 255 - sa.
                dst[x] = s + (rb | ag);
            }
        }
        dirty_x0 = std::min(dirty_x0, x0);
        dirty_y0 = std::min(dirty_y0, y0);
        dirty_x1 = std::max(dirty_x1, x1);
        dirty_y1 = std::max(dirty_y1, y1);
    }
    // Testing x is enough: a point that is not skipped widens the rectangle in both directions,
    // and with none dirty_x1 is still 0.
    if (dirty_x1 > dirty_x0)
        cairo_surface_mark_dirty_rectangle(surface, dirty_x0, dirty_y0, dirty_x1 - dirty_x0,
                                           dirty_y1 - dirty_y0);
}

void RenderContext::select_font(const FontStyle& font) const {
    cairo_set_font_face(cr, font.bold ? bold_ : regular_);
    cairo_set_font_size(cr, pt(font.size_pt));
}

TextSize RenderContext::measure(const std::string& text, const FontStyle& font) const {
    // The font stays selected on cr, which draw_text relies on when it shows the lines.
    select_font(font);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    TextSize size;
    size.ascent = fe.ascent;
    size.descent = fe.descent;
    // Taken from the font size, not from cairo's own line height; draw_text steps between
    // baselines by the same value.
    size.line_height = pt(font.size_pt) * LINE_SPACING;
    size.lines = 0;
    for_each_line(text, [&](const std::string& line, int) {
        cairo_text_extents_t te;
        cairo_text_extents(cr, line.c_str(), &te);
        size.width = std::max(size.width, te.x_advance);
        ++size.lines;
    });
    return size;
}

void RenderContext::draw_text(const std::string& text, double x, double y, const FontStyle& font,
                              HAlign h, VAlign v, double alpha, double rotation) const {
    if (text.empty())
        return;
    const TextSize size = measure(text, font);
    // Block offsets relative to the anchor, before rotation; y grows downwards.
    double top = 0.0;
    switch (v) {
        case VAlign::top:
            top = 0.0;
            break;
        case VAlign::center:
            top = -size.height() / 2.0;
            break;
        case VAlign::bottom:
            top = -size.height();
            break;
        case VAlign::baseline:
            // The anchor is the last line's baseline: three lines with ascent 9 and line height 12
            // give top = -33 and baselines at -24, -12 and 0.
            top = -size.ascent - (size.lines - 1) * size.line_height;
            break;
    }
    cairo_save(cr);
    // Moved first, so that the rotation turns about the anchor. cairo's positive angles turn
    // clockwise when y grows downwards, so the changed sign below makes a positive rotation
    // counter-clockwise.
    cairo_translate(cr, x, y);
    if (rotation != 0.0)
        cairo_rotate(cr, -rotation);
    set_source(font.color, alpha);
    for_each_line(text, [&](const std::string& line, int index) {
        cairo_text_extents_t te;
        cairo_text_extents(cr, line.c_str(), &te);
        // Each line is aligned by its own advance width, so lines of different lengths are centred
        // or right-aligned one by one.
        double left = 0.0;
        if (h == HAlign::center)
            left = -te.x_advance / 2.0;
        else if (h == HAlign::right)
            left = -te.x_advance;
        cairo_move_to(cr, left, top + size.ascent + index * size.line_height);
        cairo_show_text(cr, line.c_str());
    });
    cairo_restore(cr);
}

}  // namespace orvane::chart
