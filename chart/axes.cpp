/*
 * Places one plot inside a figure and paints it with cairo. An axes owns its artists; their bounds
 * feed auto limits, which layout turns into a pixel area and a data-to-pixel transform. draw reads
 * that stored transform and colour bar area, so layout has to run first and again after data,
 * limits or figure size change. Axes with a shared x hand every x limit question to one leader,
 * whose auto range also takes in its followers' data. Tick choices are cached between draws
 * because fitting labels means measuring text.
 */
#include "chart/axes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "chart/render_context.h"

namespace orvane::chart {
namespace {

// The most ticks an axis shows; readable at every plot size we use.
constexpr int MAX_TICKS = 10;

// Moves a coordinate to the centre of its pixel, so 10.3 becomes 10.5. A one-pixel stroke centred
// there covers exactly pixel 10 instead of smearing over two.
double snap(double px) {
    return std::floor(px) + 0.5;
}

}  // namespace

Line& Axes::plot(std::span<const double> x, std::span<const double> y, const LineStyle& line_style,
                 std::string label_text) {
    Line& line = add<Line>();
    line.style = line_style;
    line.label = std::move(label_text);
    line.set_data(x, y);
    return line;
}

// Leaves coords at its default, so x and y are data values, and the points offset shifts the text
// without changing what it is anchored to.
Text& Axes::annotate(std::string text, double x, double y, const FontStyle& font,
                     double offset_x_pt, double offset_y_pt) {
    Text& t = add<Text>();
    t.text = std::move(text);
    t.x = x;
    t.y = y;
    t.font = font;
    t.offset_x_pt = offset_x_pt;
    t.offset_y_pt = offset_y_pt;
    return t;
}

// Finds the artist by address, not by content. On success the artist is destroyed, so the caller's
// reference dangles afterwards; an artist of another axes gives false and changes nothing.
bool Axes::remove(const Artist& artist) {
    const auto it =
        std::find_if(artists_.begin(), artists_.end(),
                     [&](const std::unique_ptr<Artist>& a) { return a.get() == &artist; });
    if (it == artists_.end())
        return false;
    // The colour bar keeps a bare pointer to its image, so it has to go together with the image or
    // the next draw would read freed memory.
    if (colorbar_ && colorbar_->image == &artist)
        colorbar_.reset();
    artists_.erase(it);
    return true;
}

// Destroys the artists and ends every reference handed out by plot or annotate. Limits, fixed
// ticks and colour bar return to automatic or none, while placement, styles, titles and x sharing
// stay. On a follower only its own stored x range is reset, not the leader's.
void Axes::clear() {
    artists_.clear();
    colorbar_.reset();
    xlim_.reset();
    ylim_.reset();
    xticks.reset();
    yticks.reset();
}

// A follower stores nothing itself: the range goes to the leader and so applies to all axes
// sharing it. Passing lo greater than hi turns the axis round, as the rest of the code works with
// the signed range.
void Axes::set_xlim(double lo, double hi) {
    if (x_leader_) {
        x_leader_->set_xlim(lo, hi);
        return;
    }
    xlim_ = Range{lo, hi};
}

void Axes::set_ylim(double lo, double hi) {
    ylim_ = Range{lo, hi};
}

void Axes::autoscale_x() {
    if (x_leader_) {
        x_leader_->autoscale_x();
        return;
    }
    xlim_.reset();
}

void Axes::autoscale_y() {
    ylim_.reset();
}

// Empty while x is autoscaled; a follower reports the leader's setting.
std::optional<Range> Axes::fixed_xlim() const {
    return x_leader_ ? x_leader_->fixed_xlim() : xlim_;
}

// Follows the chain to its root so that a new follower points straight at the axes that decides.
// If B follows A and C then shares with B, C is linked to A. Both sides keep bare pointers, so
// neither axes may be destroyed or moved while the other is in use.
void Axes::share_x(Axes& leader) {
    Axes* root = &leader;
    while (root->x_leader_)
        root = root->x_leader_;
    // Without this stop, A sharing with its own follower would form a ring, and x_limits would
    // recurse without end.
    if (root == this)
        return;
    x_leader_ = root;
    root->x_followers_.push_back(this);
}

// Only records the request; layout reserves the space. The image is kept by address and its colour
// map and range are read at each draw, so later changes show up by themselves. Fraction and pad
// are shares of the full plot width, each held to 0 to 0.5.
void Axes::add_colorbar(const Image& image, double fraction, double pad) {
    colorbar_ = ColorbarSpec{&image, std::clamp(fraction, 0.0, 0.5), std::clamp(pad, 0.0, 0.5)};
}

// Merges the visible artists' extents into the caller's running totals, which lets auto_range call
// it again for each follower. A side is sticky when the artist that reaches furthest there wants
// no margin.
void Axes::collect_bounds(bool x_axis, bool& any, Range& range, bool& sticky_lo, bool& sticky_hi,
                          bool& inverted) const {
    for (const auto& a : artists_) {
        if (!a->visible)
            continue;
        const auto b = a->bounds();
        if (!b)
            continue;
        const Range r = x_axis ? b->x : b->y;
        const bool sticky = x_axis ? b->x_sticky : b->y_sticky;
        inverted = inverted || (x_axis ? b->x_inverted : b->y_inverted);
        // The first extent replaces the caller's placeholder range; merging with it would force 0
        // to 1 into every plot.
        if (!any) {
            range = r;
            sticky_lo = sticky_hi = sticky;
            any = true;
            continue;
        }
        // Must come before the range is widened below, since it compares with the old ends. On a
        // tie sticky wins whatever the order: an image over 0..10 and a line over 0..12 give a
        // sticky low end and a high end with margin.
        if (r.lo < range.lo || (r.lo == range.lo && sticky))
            sticky_lo = sticky;
        if (r.hi > range.hi || (r.hi == range.hi && sticky))
            sticky_hi = sticky;
        range.lo = std::min(range.lo, r.lo);
        range.hi = std::max(range.hi, r.hi);
    }
}

Range Axes::auto_range(bool x_axis) const {
    bool any = false;
    Range range{0.0, 1.0};
    bool sticky_lo = false;
    bool sticky_hi = false;
    bool inverted = false;
    collect_bounds(x_axis, any, range, sticky_lo, sticky_hi, inverted);
    if (x_axis) {
        for (const Axes* f : x_followers_)
            f->collect_bounds(true, any, range, sticky_lo, sticky_hi, inverted);
    }
    if (!any)
        return Range{0.0, 1.0};
    // A single value has no span to take a margin from. A constant 5 gives 4.75..5.25, and a
    // constant 0 gives -1..1.
    if (range.lo == range.hi) {
        const double pad = range.lo == 0.0 ? 1.0 : std::abs(range.lo) * 0.05;
        return Range{range.lo - pad, range.hi + pad};
    }
    // The margin is a share of the data span: with margin 0.05, data over 0..10 shows -0.5..10.5,
    // except at sticky ends.
    const double pad = range.span() * margin;
    const Range out{sticky_lo ? range.lo : range.lo - pad, sticky_hi ? range.hi : range.hi + pad};
    // One inverted artist is enough to turn the axis; the turn is expressed by swapping lo and hi,
    // so span() is negative from here on.
    return inverted ? Range{out.hi, out.lo} : out;
}

Range Axes::x_limits() const {
    if (x_leader_)
        return x_leader_->x_limits();
    return xlim_ ? *xlim_ : auto_range(true);
}

Range Axes::y_limits() const {
    return ylim_ ? *ylim_ : auto_range(false);
}

// Rounds the area to whole pixels and keeps every side at least one pixel long. The order matters:
// colour bar space first, then equal aspect, then the transform, and the bar's own place last.
void Axes::layout(double fig_width_px, double fig_height_px) {
    RectPx area;
    area.x = std::round(placement_.left * fig_width_px);
    // Placement counts from the figure's bottom, pixels from its top. With bottom 0.11, height
    // 0.77 and a 480 pixel figure, the top edge is 0.12 * 480 = 57.6, rounded to 58.
    area.y = std::round((1.0 - placement_.bottom - placement_.height) * fig_height_px);
    area.width = std::max(1.0, std::round(placement_.width * fig_width_px));
    area.height = std::max(1.0, std::round(placement_.height * fig_height_px));
    // Kept before shrinking, because the bar's fraction and pad refer to this width. For 500
    // pixels, fraction 0.15 and pad 0.05 leave 400 for the plot.
    const double full_width = area.width;
    if (colorbar_) {
        area.width =
            std::max(1.0, std::round(full_width * (1.0 - colorbar_->fraction - colorbar_->pad)));
    }
    Range xr = x_limits();
    Range yr = y_limits();
    // Uses the smaller pixels-per-unit scale on both axes and centres the result. A 400 x 300 area
    // with spans 10 and 5 has scales 40 and 60; 40 wins, giving 400 x 200 moved down by 50. Spans
    // are taken as absolute values because inverted axes have negative ones.
    if (aspect_equal && xr.span() != 0.0 && yr.span() != 0.0) {
        const double scale =
            std::min(area.width / std::abs(xr.span()), area.height / std::abs(yr.span()));
        const double w = std::round(std::abs(xr.span()) * scale);
        const double h = std::round(std::abs(yr.span()) * scale);
        area.x += std::round((area.width - w) / 2.0);
        area.y += std::round((area.height - h) / 2.0);
        area.width = std::max(1.0, w);
        area.height = std::max(1.0, h);
    }
    // Limits fixed to a single value, such as 3..3, become 2.5..3.5 so that the transform gets a
    // range with width. Auto ranges were already widened.
    if (xr.span() == 0.0)
        xr = {xr.lo - 0.5, xr.hi + 0.5};
    if (yr.span() == 0.0)
        yr = {yr.lo - 0.5, yr.hi + 0.5};
    transform_ = Transform(area, xr, yr);
    if (colorbar_) {
        // The bar is one twentieth of the plot's height wide, as users expect.
        const double bar_left = area.right() + std::round(full_width * colorbar_->pad);
        // Never wider than the reserved fraction, unless that is under 4 pixels.
        const double bar_width = std::max(
            4.0,
            std::min(std::round(full_width * colorbar_->fraction), std::round(area.height / 20.0)));
        colorbar_area_ = RectPx{bar_left, area.y, bar_width, area.height};
    }
}

// Returns the ticks and fills labels so that labels[i] belongs to values[i]; the drawing loops
// index both together. Fixed ticks bypass the cache.
TickSet Axes::choose_ticks(RenderContext& ctx, bool x_axis,
                           std::vector<std::string>& labels) const {
    const Range r = x_axis ? transform_.x_range() : transform_.y_range();
    const std::optional<FixedTicks>& fixed = x_axis ? xticks : yticks;
    const double lo = std::min(r.lo, r.hi);
    const double hi = std::max(r.lo, r.hi);
    labels.clear();
    if (fixed) {
        TickSet t;
        t.decimals = decimals_for(fixed->values);
        // A tick lying exactly on a limit should survive rounding errors, hence the tolerance of a
        // billionth of the range.
        const double eps = (hi - lo) * 1e-9;
        for (std::size_t i = 0; i < fixed->values.size(); ++i) {
            const double v = fixed->values[i];
            if (v < lo - eps || v > hi + eps)
                continue;
            t.values.push_back(v);
            // Indexed by the position in the fixed list, so skipping values outside the range does
            // not shift labels. Values beyond the end of a shorter label list get a formatted
            // number.
            labels.push_back(i < fixed->labels.size() ? fixed->labels[i]
                                                      : format_tick(v, t.decimals));
        }
        return t;
    }
    TickCache& cache = x_axis ? x_cache_ : y_cache_;
    const double length = x_axis ? transform_.area().width : transform_.area().height;
    // Everything compared here affects which labels fit. A new style or setting that changes label
    // size has to join this key, or old ticks would be reused.
    if (cache.range == r && cache.length_px == length && cache.font_pt == style.tick_font_pt) {
        labels = cache.labels;
        return cache.ticks;
    }
    const FontStyle font{style.tick_color, style.tick_font_pt, false};
    const double font_px = ctx.pt(style.tick_font_pt);
    TickSet chosen;
    if (x_axis) {
        // Fewer ticks until the widest label fits with a gap of about two characters.
        for (int n = MAX_TICKS; n >= 2; --n) {
            chosen = nice_ticks(lo, hi, n);
            labels = tick_labels(chosen);
            double widest = 0.0;
            for (const auto& l : labels)
                widest = std::max(widest, ctx.measure(l, font).width);
            // With 14 pixel text and a widest label of 40, each label needs 56.8 pixels, so 400
            // pixels hold seven. If even the last try does not fit, its ticks are used anyway.
            if (static_cast<double>(labels.size()) * (widest + 1.2 * font_px) <= length)
                break;
        }
    } else {
        // Stacked labels need only height, so no measuring: at 14 pixel text, 300 / 33.6 allows 8
        // ticks.
        const int fit = static_cast<int>(length / (font_px * 2.4));
        chosen = nice_ticks(lo, hi, std::clamp(fit, 2, MAX_TICKS));
        labels = tick_labels(chosen);
    }
    cache.range = r;
    cache.length_px = length;
    cache.font_pt = style.tick_font_pt;
    cache.ticks = chosen;
    cache.labels = labels;
    return chosen;
}

// All lines go into one path and one stroke, so a translucent grid does not darken where lines
// cross.
void Axes::draw_grid(RenderContext& ctx, const TickSet& xt, const TickSet& yt) {
    if (!grid.visible)
        return;
    cairo_t* cr = ctx.cr;
    const RectPx& a = transform_.area();
    cairo_new_path(cr);
    for (double v : xt.values) {
        const double px = snap(transform_.x_to_px(v));
        // Snapping can push a line at the right edge half a pixel outside; it is dropped there,
        // where the frame is drawn anyway.
        if (px < a.x || px > a.right())
            continue;
        cairo_move_to(cr, px, a.y);
        cairo_line_to(cr, px, a.bottom());
    }
    for (double v : yt.values) {
        const double py = snap(transform_.y_to_px(v));
        if (py < a.y || py > a.bottom())
            continue;
        cairo_move_to(cr, a.x, py);
        cairo_line_to(cr, a.right(), py);
    }
    LineStyle ls{grid.color, grid.width_pt, grid.alpha, grid.dash_pt};
    ctx.apply_line(ls);
    // Set after apply_line so that this cap is the one in force, ending dashes at their exact
    // length.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    ctx.set_source(grid.color, grid.alpha);
    cairo_stroke(cr);
}

// Paints back to front: background, clipped artists and grid, frame, ticks, texts, legend, colour
// bar. Ticks are chosen before the artists because the grid between them needs the positions.
void Axes::draw(RenderContext& ctx) {
    cairo_t* cr = ctx.cr;
    ctx.transform = transform_;
    const RectPx& a = transform_.area();

    cairo_new_path(cr);
    cairo_rectangle(cr, a.x, a.y, a.width, a.height);
    ctx.set_source(style.face);
    cairo_fill(cr);

    std::vector<std::string> xlabels;
    std::vector<std::string> ylabels;
    const TickSet xt = choose_ticks(ctx, true, xlabels);
    const TickSet yt = choose_ticks(ctx, false, ylabels);

    draw_order_.clear();
    for (const auto& artist : artists_) {
        if (artist->visible)
            draw_order_.push_back(artist.get());
    }
    // Stable, so artists of equal zorder keep the order they were added in and the later one lies
    // on top.
    std::stable_sort(draw_order_.begin(), draw_order_.end(),
                     [](const Artist* l, const Artist* r) { return l->zorder < r->zorder; });

    // The clip holds only until the matching restore; frame, tick marks and labels lie partly
    // outside the area and would otherwise be cut off.
    cairo_save(cr);
    cairo_rectangle(cr, a.x, a.y, a.width, a.height);
    cairo_clip(cr);
    // The grid sits above images and filled areas and below lines.
    bool grid_drawn = false;
    for (Artist* artist : draw_order_) {
        // 1.5 falls between the default zorder of fills (1) and lines (2). The list is sorted, so
        // the first artist above it marks the place for the grid.
        if (!grid_drawn && artist->zorder > 1.5) {
            draw_grid(ctx, xt, yt);
            grid_drawn = true;
        }
        artist->draw(ctx);
    }
    // Reached with the grid still pending when there are no artists or all lie at 1.5 or below.
    if (!grid_drawn)
        draw_grid(ctx, xt, yt);
    cairo_restore(cr);

    // Frame.
    cairo_new_path(cr);
    cairo_rectangle(cr, a.x, a.y, a.width, a.height);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    cairo_set_line_width(cr, ctx.pt(style.spine_width_pt));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    ctx.set_source(style.spine);
    cairo_stroke(cr);

    // Tick marks and labels.
    const double tick_len = ctx.pt(style.tick_length_pt);
    const double label_pad = ctx.pt(3.5);
    const FontStyle tick_font{style.tick_color, style.tick_font_pt, false};
    cairo_new_path(cr);
    for (double v : xt.values) {
        const double px = snap(transform_.x_to_px(v));
        cairo_move_to(cr, px, a.bottom());
        cairo_line_to(cr, px, a.bottom() + tick_len);
    }
    for (double v : yt.values) {
        const double py = snap(transform_.y_to_px(v));
        cairo_move_to(cr, a.x, py);
        cairo_line_to(cr, a.x - tick_len, py);
    }
    cairo_set_line_width(cr, ctx.pt(0.8));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    ctx.set_source(style.tick_color);
    cairo_stroke(cr);

    double ytick_width = 0.0;
    double xlabel_top = a.bottom() + tick_len + ctx.pt(2.0);
    if (x_tick_labels_visible) {
        double height = 0.0;
        for (std::size_t i = 0; i < xt.values.size(); ++i) {
            const double px = transform_.x_to_px(xt.values[i]);
            ctx.draw_text(xlabels[i], px, a.bottom() + tick_len + label_pad, tick_font,
                          HAlign::center, VAlign::top);
            height = ctx.measure(xlabels[i], tick_font).height();
        }
        // Moves the axis label below the tick labels; with those hidden it stays just under the
        // tick marks.
        if (!xt.values.empty())
            xlabel_top = a.bottom() + tick_len + label_pad + height + ctx.pt(3.5);
    }
    for (std::size_t i = 0; i < yt.values.size(); ++i) {
        const double py = transform_.y_to_px(yt.values[i]);
        ctx.draw_text(ylabels[i], a.x - tick_len - label_pad, py, tick_font, HAlign::right,
                      VAlign::center);
        // The widest tick label decides how far left the rotated axis label moves, so the two do
        // not overlap.
        ytick_width = std::max(ytick_width, ctx.measure(ylabels[i], tick_font).width);
    }

    if (!xlabel.empty())
        ctx.draw_text(xlabel, a.x + a.width / 2.0, xlabel_top, style.label, HAlign::center,
                      VAlign::top);
    if (!ylabel.empty()) {
        const double x = a.x - tick_len - label_pad - ytick_width - ctx.pt(4.0);
        ctx.draw_text(ylabel, x, a.y + a.height / 2.0, style.label, HAlign::center, VAlign::bottom,
                      1.0, std::numbers::pi / 2.0);
    }
    if (!title.empty())
        ctx.draw_text(title, a.x + a.width / 2.0, a.y - ctx.pt(6.0), style.title, HAlign::center,
                      VAlign::bottom);

    if (legend.visible)
        draw_legend(ctx);
    if (colorbar_)
        draw_colorbar(ctx);
}

// Lists entries in the order they were added, not by zorder, and sizes everything from the font so
// the legend scales as a whole. It measures first, since the box must be known before it can be
// placed.
void Axes::draw_legend(RenderContext& ctx) {
    std::vector<const Artist*> entries;
    for (const auto& artist : artists_) {
        if (!artist->label.empty() && artist->has_legend_key())
            entries.push_back(artist.get());
    }
    // Also protects the clamp below, whose upper bound must not be less than 1.
    if (entries.empty())
        return;
    cairo_t* cr = ctx.cr;
    const FontStyle font{legend.text, legend.font_size_pt, false};
    const double fs = ctx.pt(legend.font_size_pt);
    const double handle_w = 2.0 * fs;
    const double handle_h = 0.7 * fs;
    const double text_pad = 0.8 * fs;
    const double border_pad = 0.4 * fs;
    const double label_spacing = 0.5 * fs;
    const double column_spacing = 2.0 * fs;
    const double axes_pad = 0.5 * fs;

    const int columns = std::clamp(legend.columns, 1, static_cast<int>(entries.size()));
    // Rounds up, and entries fill column by column: five entries in two columns give three rows,
    // with entries 0 to 2 in the first column and 3 and 4 in the second.
    const int rows = (static_cast<int>(entries.size()) + columns - 1) / columns;
    std::vector<double> column_width(static_cast<std::size_t>(columns), 0.0);
    double row_height = handle_h;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TextSize size = ctx.measure(entries[i]->label, font);
        const auto col = static_cast<std::size_t>(static_cast<int>(i) / rows);
        column_width[col] = std::max(column_width[col], handle_w + text_pad + size.width);
        row_height = std::max(row_height, size.height());
    }
    double box_w = 2.0 * border_pad + column_spacing * (columns - 1);
    for (double w : column_width)
        box_w += w;
    const double box_h = 2.0 * border_pad + rows * row_height + (rows - 1) * label_spacing;

    const RectPx& a = transform_.area();
    // Starts at the upper right; each case below changes only the coordinates that differ.
    double left = a.right() - axes_pad - box_w;
    double top = a.y + axes_pad;
    switch (legend.location) {
        case LegendLocation::upper_right:
            break;
        case LegendLocation::upper_left:
            left = a.x + axes_pad;
            break;
        case LegendLocation::lower_left:
            left = a.x + axes_pad;
            top = a.bottom() - axes_pad - box_h;
            break;
        case LegendLocation::lower_right:
            top = a.bottom() - axes_pad - box_h;
            break;
        case LegendLocation::upper_center:
            left = a.x + (a.width - box_w) / 2.0;
            break;
        case LegendLocation::lower_center:
            left = a.x + (a.width - box_w) / 2.0;
            top = a.bottom() - axes_pad - box_h;
            break;
        case LegendLocation::center:
            left = a.x + (a.width - box_w) / 2.0;
            top = a.y + (a.height - box_h) / 2.0;
            break;
    }

    // Rounded frame.
    const double radius = 0.2 * fs;
    cairo_new_path(cr);
    cairo_new_sub_path(cr);
    // Each arc is joined to the previous one by a straight line that cairo adds, which forms the
    // sides of the box.
    cairo_arc(cr, left + box_w - radius, top + radius, radius, -std::numbers::pi / 2.0, 0.0);
    cairo_arc(cr, left + box_w - radius, top + box_h - radius, radius, 0.0, std::numbers::pi / 2.0);
    cairo_arc(cr, left + radius, top + box_h - radius, radius, std::numbers::pi / 2.0,
              std::numbers::pi);
    cairo_arc(cr, left + radius, top + radius, radius, std::numbers::pi, 1.5 * std::numbers::pi);
    cairo_close_path(cr);
    ctx.set_source(legend.face, legend.face_alpha);
    // Keeps the path so that the same outline can be stroked as the border.
    cairo_fill_preserve(cr);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    cairo_set_line_width(cr, ctx.pt(1.0));
    ctx.set_source(legend.edge, legend.face_alpha);
    cairo_stroke(cr);

    double col_left = left + border_pad;
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            const std::size_t i = static_cast<std::size_t>(c * rows + r);
            if (i >= entries.size())
                break;
            const double row_top = top + border_pad + r * (row_height + label_spacing);
            const double mid = row_top + row_height / 2.0;
            const RectPx key{col_left, mid - handle_h / 2.0, handle_w, handle_h};
            // A key may change line width, dash or clip; restoring keeps that from reaching the
            // next entry.
            cairo_save(cr);
            entries[i]->draw_legend_key(ctx, key);
            cairo_restore(cr);
            ctx.draw_text(entries[i]->label, col_left + handle_w + text_pad, mid, font,
                          HAlign::left, VAlign::center);
        }
        col_left += column_width[static_cast<std::size_t>(c)] + column_spacing;
    }
}

// Fills the gradient straight into the surface's memory, then draws outline and ticks with cairo.
void Axes::draw_colorbar(RenderContext& ctx) {
    const Image* image = colorbar_->image;
    if (!image)
        return;
    cairo_t* cr = ctx.cr;
    const RectPx& bar = colorbar_area_;
    const int surface_w = cairo_image_surface_get_width(ctx.surface);
    const int surface_h = cairo_image_surface_get_height(ctx.surface);
    // Direct writes are not clipped by cairo, so the rows and columns are limited to the surface
    // here.
    const int x0 = std::max(0, static_cast<int>(bar.x));
    const int x1 = std::min(surface_w, static_cast<int>(bar.right()));
    const int y0 = std::max(0, static_cast<int>(bar.y));
    const int y1 = std::min(surface_h, static_cast<int>(bar.bottom()));
    if (x1 > x0 && y1 > y0) {
        // cairo requires a flush before its pixels are touched directly, and the dirty mark
        // afterwards so that it notices the change.
        cairo_surface_flush(ctx.surface);
        unsigned char* data = cairo_image_surface_get_data(ctx.surface);
        const int stride = cairo_image_surface_get_stride(ctx.surface);
        for (int y = y0; y < y1; ++y) {
            // Bottom row is vmin, top row vmax.
            const double t = 1.0 - (y + 0.5 - bar.y) / bar.height;
            // Samples at the pixel's centre: in a bar 200 pixels high the top row gets 0.9975 and
            // the bottom row 0.0025.
            const Rgb8 c = colormap_at(image->colormap, t);
            // Full alpha, so the premultiplied form cairo's 32-bit pixels use equals the plain
            // colour.
            const std::uint32_t word =
                0xff000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
            // Stride is in bytes, so the offset is applied before the cast to 32-bit pixels.
            auto* row =
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            std::fill(row + x0, row + x1, word);
        }
        cairo_surface_mark_dirty_rectangle(ctx.surface, x0, y0, x1 - x0, y1 - y0);
    }
    cairo_new_path(cr);
    cairo_rectangle(cr, bar.x, bar.y, bar.width, bar.height);
    cairo_set_line_width(cr, ctx.pt(style.spine_width_pt));
    ctx.set_source(style.spine);
    cairo_stroke(cr);

    const FontStyle font{style.tick_color, style.tick_font_pt, false};
    const int fit = static_cast<int>(bar.height / (ctx.pt(style.tick_font_pt) * 2.4));
    const TickSet ticks = nice_ticks(image->vmin, image->vmax, std::clamp(fit, 2, MAX_TICKS));
    const double tick_len = ctx.pt(style.tick_length_pt);
    const double span = image->vmax - image->vmin;
    for (double v : ticks.values) {
        // Distance from the bottom is the value's share of the range: for -100..0 and a 200 pixel
        // bar, -25 lies 150 pixels up.
        const double py = snap(bar.bottom() - (v - image->vmin) / span * bar.height);
        ctx.draw_text(format_tick(v, ticks.decimals), bar.right() + tick_len + ctx.pt(3.5), py,
                      font, HAlign::left, VAlign::center);
    }
    // The marks get their own loop so that drawing text does not come between the steps of
    // building this path.
    cairo_new_path(cr);
    for (double v : ticks.values) {
        const double py = snap(bar.bottom() - (v - image->vmin) / span * bar.height);
        cairo_move_to(cr, bar.right(), py);
        cairo_line_to(cr, bar.right() + tick_len, py);
    }
    cairo_set_line_width(cr, ctx.pt(0.8));
    ctx.set_source(style.tick_color);
    cairo_stroke(cr);
}

}  // namespace orvane::chart
