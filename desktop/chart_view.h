#pragma once
// A chart on screen: a canvas showing a chart::Figure's pixels through a Tk
// photo image, optionally with the navigation toolbar (home, back, forward,
// pan, zoom to a rectangle, save as PNG) above it. The figure follows the
// canvas's size; whoever fills the figure is told through `on_resize` and
// draws again.
//
// Thread-safety: GUI thread only, like the TclInterp it uses.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chart/figure.h"
#include "chart/navigation.h"
#include "desktop/tcl_interp.h"

namespace orvane::desktop {

struct ChartViewOptions {
    bool toolbar = true;
    double dpi = 100.0;
    // The figure's size before the canvas has one of its own.
    int initial_width_px = 800;
    int initial_height_px = 500;
};

class ChartView {
  public:
    // Makes `frame` (a new ttk::frame at that path) holding the toolbar and the
    // canvas; the caller packs or grids `frame`.
    ChartView(TclInterp& tcl, std::string frame, ChartViewOptions options = {});
    ~ChartView();
    ChartView(const ChartView&) = delete;
    ChartView& operator=(const ChartView&) = delete;

    chart::Figure& figure() { return *figure_; }
    chart::Navigator& navigator() { return *navigator_; }
    const std::string& frame() const { return frame_; }
    const std::string& canvas() const { return canvas_; }
    // The photo image's name, for tests that read pixels back.
    const std::string& image() const { return image_; }

    // Renders the figure and shows it. Cheap enough for every frame of a live
    // chart: the surface and the photo are reused.
    void draw();
    // Called after the canvas changed size and the figure with it; the owner
    // rebuilds what depends on the size and calls draw().
    void on_resize(std::function<void()> fn) { resize_fn_ = std::move(fn); }
    // Called after the toolbar or the mouse moved the view (the figure is
    // redrawn already); live charts use it to stop overriding the limits.
    void on_navigate(std::function<void()> fn) { navigate_fn_ = std::move(fn); }

    // Toolbar paths, for tests.
    std::string button(const std::string& name) const;  // home back forward pan zoom save

  private:
    void handle_configure(int width_px, int height_px);
    void handle_mouse(const std::string& what, double x, double y);
    void save_dialog();
    void show_rubber_band();
    void navigated();

    TclInterp& tcl_;
    std::string frame_;
    std::string canvas_;
    std::string image_;
    std::string command_prefix_;
    std::vector<std::string> commands_;
    std::unique_ptr<chart::Figure> figure_;
    std::unique_ptr<chart::Navigator> navigator_;
    std::vector<unsigned char> block_;
    std::function<void()> resize_fn_;
    std::function<void()> navigate_fn_;
    bool toolbar_ = true;
};

}  // namespace orvane::desktop
