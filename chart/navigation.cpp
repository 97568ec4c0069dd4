/*
 * Turns toolbar modes and mouse gestures into axis limits and keeps a bounded history of the views
 * they produce. press picks the axes, drag moves the limits or the rubber band, and release
 * finishes the pan or applies the zoom. Pans and zooms are bracketed by begin_navigation, which
 * stores the untouched view as home, and push_view, which stores the result. back, forward and
 * home move position_ through views_ and restore what they find there.
 */
#include "chart/navigation.h"

#include <algorithm>
#include <cmath>

namespace orvane::chart {
namespace {

constexpr double MIN_ZOOM_PX = 5.0;

}  // namespace

// Dropping active_ ends a gesture in progress, so a drag or release that follows does nothing.
void Navigator::toggle_pan() {
    mode_ = mode_ == Mode::pan ? Mode::none : Mode::pan;
    active_ = nullptr;
}

void Navigator::toggle_zoom() {
    mode_ = mode_ == Mode::zoom ? Mode::none : Mode::zoom;
    active_ = nullptr;
}

// An axis without fixed limits is stored as an empty optional, which restore turns back into
// autoscaling instead of freezing the limits it happened to show.
Navigator::View Navigator::capture() const {
    View view;
    for (std::size_t i = 0; i < figure_.axes_count(); ++i) {
        const Axes& ax = figure_.axes(i);
        view.push_back(AxisView{ax.fixed_xlim(), ax.fixed_ylim()});
    }
    return view;
}

void Navigator::restore(const View& view) {
    if (view.size() != figure_.axes_count())
        return;
    for (std::size_t i = 0; i < view.size(); ++i) {
        Axes& ax = figure_.axes(i);
        if (view[i].x)
            ax.set_xlim(view[i].x->lo, view[i].x->hi);
        else
            ax.autoscale_x();
        if (view[i].y)
            ax.set_ylim(view[i].y->lo, view[i].y->hi);
        else
            ax.autoscale_y();
    }
}

void Navigator::forget_history() {
    views_.clear();
    position_ = 0;
    active_ = nullptr;
}

// Has to run before the limits change, since the first capture becomes the home view.
void Navigator::begin_navigation() {
    // A rebuilt figure makes the stored views meaningless.
    if (!views_.empty() && views_.front().size() != figure_.axes_count())
        forget_history();
    if (views_.empty()) {
        views_.push_back(capture());
        position_ = 0;
    }
}

// Views ahead of position_ are dropped: with five views and position_ at 1, two are kept and the
// new one becomes index 2. Past MAX_VIEWS the oldest view after home goes.
void Navigator::push_view() {
    views_.resize(position_ + 1);
    views_.push_back(capture());
    if (views_.size() > MAX_VIEWS)
        views_.erase(views_.begin() + 1);  // home stays
    position_ = views_.size() - 1;
}

bool Navigator::home() {
    if (views_.empty() || views_.front().size() != figure_.axes_count())
        return false;
    restore(views_.front());
    // The later views stay in the list, so forward can walk through them again from home.
    position_ = 0;
    return true;
}

bool Navigator::back() {
    if (views_.empty() || position_ == 0)
        return false;
    --position_;
    restore(views_[position_]);
    return true;
}

bool Navigator::forward() {
    if (position_ + 1 >= views_.size())
        return false;
    ++position_;
    restore(views_[position_]);
    return true;
}

void Navigator::pan_by(Axes& axes, double dx_px, double dy_px) {
    begin_navigation();
    // Current limits, not the last drawn ones: two pans between redraws add up.
    const Transform& t = axes.transform();
    const Range x = axes.x_limits();
    const Range y = axes.y_limits();
    // With a 500 px wide area over the limits 0 to 10, a drag of 50 px gives dx = 1 and the limits
    // -1 to 9. y takes the opposite sign because pixel rows grow downwards.
    const double dx = dx_px / t.area().width * x.span();
    const double dy = dy_px / t.area().height * y.span();
    axes.set_xlim(x.lo - dx, x.hi - dx);
    axes.set_ylim(y.lo + dy, y.hi + dy);
    push_view();
}

bool Navigator::zoom_to_rect(double px0, double py0, double px1, double py1) {
    figure_.layout();
    Axes* axes = figure_.axes_at(px0, py0);
    if (!axes)
        return false;
    const bool zoom_x = std::abs(px1 - px0) >= MIN_ZOOM_PX;
    const bool zoom_y = std::abs(py1 - py0) >= MIN_ZOOM_PX;
    if (!zoom_x && !zoom_y)
        return false;
    begin_navigation();
    const Transform& t = axes->transform();
    const RectPx& a = t.area();
    // The rectangle is cut to the plot area, as the pointer may leave it.
    const auto cx = [&](double px) { return std::clamp(px, a.x, a.right()); };
    const auto cy = [&](double py) { return std::clamp(py, a.y, a.bottom()); };
    if (zoom_x) {
        const double x0 = t.px_to_x(cx(px0));
        const double x1 = t.px_to_x(cx(px1));
        // An inverted axis stays inverted.
        if (t.x_range().span() < 0.0)
            axes->set_xlim(std::max(x0, x1), std::min(x0, x1));
        else
            axes->set_xlim(std::min(x0, x1), std::max(x0, x1));
    }
    if (zoom_y) {
        const double y0 = t.px_to_y(cy(py0));
        const double y1 = t.px_to_y(cy(py1));
        if (t.y_range().span() < 0.0)
            axes->set_ylim(std::max(y0, y1), std::min(y0, y1));
        else
            axes->set_ylim(std::min(y0, y1), std::max(y0, y1));
    }
    push_view();
    return true;
}

bool Navigator::press(double px, double py) {
    active_ = nullptr;
    if (mode_ == Mode::none)
        return false;
    figure_.layout();
    active_ = figure_.axes_at(px, py);
    if (!active_)
        return false;
    // A copy, so drag keeps measuring from the limits at the press while the axes' own change.
    press_transform_ = active_->transform();
    press_x_ = drag_x_ = px;
    press_y_ = drag_y_ = py;
    // A zoom leaves this to zoom_to_rect, so a rectangle too small to count adds no history.
    if (mode_ == Mode::pan)
        begin_navigation();
    return false;
}

bool Navigator::drag(double px, double py) {
    if (!active_)
        return false;
    drag_x_ = px;
    drag_y_ = py;
    if (mode_ == Mode::zoom)
        return true;  // the rubber band moved
    // Pan relative to the limits at the press, so rounding never accumulates.
    const Range x = press_transform_.x_range();
    const Range y = press_transform_.y_range();
    const RectPx& a = press_transform_.area();
    const double dx = (px - press_x_) / a.width * x.span();
    const double dy = (py - press_y_) / a.height * y.span();
    active_->set_xlim(x.lo - dx, x.hi - dx);
    active_->set_ylim(y.lo + dy, y.hi + dy);
    return true;
}

bool Navigator::release(double px, double py) {
    if (!active_)
        return false;
    bool changed = false;
    if (mode_ == Mode::pan) {
        changed = drag(px, py);
        // Pushed after the last drag, so a whole pan is one step for back.
        push_view();
    } else if (mode_ == Mode::zoom) {
        changed = zoom_to_rect(press_x_, press_y_, px, py);
        changed = true;  // the rubber band goes away in any case
    }
    active_ = nullptr;
    return changed;
}

std::optional<RectPx> Navigator::rubber_band() const {
    if (!active_ || mode_ != Mode::zoom)
        return std::nullopt;
    // The corners may come in either order: a press at (80, 60) dragged to (50, 90) gives x 50, y
    // 60 and a size of 30 by 30.
    return RectPx{std::min(press_x_, drag_x_), std::min(press_y_, drag_y_),
                  std::abs(drag_x_ - press_x_), std::abs(drag_y_ - press_y_)};
}

Status Navigator::save_png(const std::string& path) {
    figure_.render();
    return figure_.write_png(path);
}

}  // namespace orvane::chart
