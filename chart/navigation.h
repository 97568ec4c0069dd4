#pragma once
// The navigation toolbar's logic without a toolkit: home, pan, zoom to a
// rectangle, back and forward through earlier views, and saving a PNG. The
// desktop binds its buttons and mouse events to these calls and redraws when
// one returns true.
//
// Thread safety: belongs to the thread that owns the figure.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "chart/figure.h"

namespace orvane::chart {

class Navigator {
  public:
    enum class Mode { none, pan, zoom };

    explicit Navigator(Figure& figure) : figure_(figure) {}

    // Pressing the active tool's button again switches it off, as toolbars do.
    void toggle_pan();
    void toggle_zoom();
    Mode mode() const { return mode_; }

    // Back to the view before the first navigation; false when there was none.
    bool home();
    bool back();
    bool forward();

    // Mouse, in figure pixels. press starts a pan or a zoom rectangle on the
    // axes under the pointer; drag moves the view (pan) or the rectangle (zoom);
    // release ends it. Each returns true when the figure needs a redraw.
    bool press(double px, double py);
    bool drag(double px, double py);
    bool release(double px, double py);
    // The zoom rectangle while one is dragged, for the desktop to outline.
    std::optional<RectPx> rubber_band() const;

    // Moves the view of `axes` as if its content were dragged by (dx, dy) pixels.
    void pan_by(Axes& axes, double dx_px, double dy_px);
    // Zooms the axes under the first corner to the rectangle; a side shorter
    // than 5 pixels keeps that axis. False when nothing changed.
    bool zoom_to_rect(double px0, double py0, double px1, double py1);

    // Draws the figure and writes it.
    Status save_png(const std::string& path);

    // Forgets earlier views, for after the figure's axes were rebuilt.
    void forget_history();

  private:
    struct AxisView {
        std::optional<Range> x;
        std::optional<Range> y;
    };
    using View = std::vector<AxisView>;
    static constexpr std::size_t MAX_VIEWS = 64;

    View capture() const;
    void restore(const View& view);
    void begin_navigation();
    void push_view();

    Figure& figure_;
    Mode mode_ = Mode::none;
    std::vector<View> views_;  // [0] is home
    std::size_t position_ = 0;

    Axes* active_ = nullptr;
    Transform press_transform_;
    double press_x_ = 0.0;
    double press_y_ = 0.0;
    double drag_x_ = 0.0;
    double drag_y_ = 0.0;
};

}  // namespace orvane::chart
