#pragma once
// Data <-> pixel mapping of one plot area, so the desktop can map mouse events.
// Pixels count from the figure's top-left corner; pixel (i, j) covers
// [i, i+1) x [j, j+1), so a value lands on row floor(y_to_px(v)).

namespace orvane::chart {

struct Range {
    double lo = 0.0;
    double hi = 1.0;
    double span() const { return hi - lo; }
    bool operator==(const Range&) const = default;
};

struct RectPx {
    double x = 0.0;  // left
    double y = 0.0;  // top
    double width = 0.0;
    double height = 0.0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool contains(double px, double py) const {
        return px >= x && px <= right() && py >= y && py <= bottom();
    }
};

class Transform {
  public:
    Transform() = default;
    Transform(RectPx area, Range x, Range y) : area_(area), x_(x), y_(y) {}

    double x_to_px(double x) const { return area_.x + (x - x_.lo) / x_.span() * area_.width; }
    double y_to_px(double y) const { return area_.y + (y_.hi - y) / y_.span() * area_.height; }
    double px_to_x(double px) const { return x_.lo + (px - area_.x) / area_.width * x_.span(); }
    double px_to_y(double py) const { return y_.hi - (py - area_.y) / area_.height * y_.span(); }

    const RectPx& area() const { return area_; }
    const Range& x_range() const { return x_; }
    const Range& y_range() const { return y_; }

  private:
    RectPx area_{0.0, 0.0, 1.0, 1.0};
    Range x_;
    Range y_;
};

}  // namespace orvane::chart
