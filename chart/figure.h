#pragma once
// A figure: a pixel canvas of width x height inches at a dpi holding one or
// more axes, drawn with cairo into an ARGB32 image surface that lives with the
// figure and is reused from frame to frame.
//
// Thread safety: a figure, its axes and artists belong to one thread (the GUI
// thread on the desktop); nothing here locks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "chart/axes.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace orvane::chart {

// Margins and gaps of a grid of axes, as shares of the figure (left, bottom,
// right, top) and of the mean cell size (gaps).
struct SubplotParams {
    double left = 0.125;
    double right = 0.9;
    double bottom = 0.11;
    double top = 0.88;
    double hspace = 0.2;
    double wspace = 0.2;
};

// Cells of a rows x cols grid with optional size ratios; a cell may span rows
// and columns.
class GridLayout {
  public:
    GridLayout(int rows, int cols, const SubplotParams& params,
               std::vector<double> height_ratios = {}, std::vector<double> width_ratios = {});
    Axes::Placement cell(int row, int col, int row_span = 1, int col_span = 1) const;

  private:
    int rows_;
    int cols_;
    SubplotParams params_;
    std::vector<double> heights_;  // figure fractions, top row first
    std::vector<double> widths_;
    double hgap_ = 0.0;
    double wgap_ = 0.0;
};

class Figure {
  public:
    // Sizes are clamped to 1 ... 8192 pixels a side and dpi to 10 ... 1200.
    Figure(double width_in, double height_in, double dpi);
    ~Figure();
    Figure(const Figure&) = delete;
    Figure& operator=(const Figure&) = delete;

    Color face = rgb("#ffffff");

    Axes& add_axes(const Axes::Placement& placement);
    // Plots stacked top to bottom with the given height ratios, sharing the
    // first one's x limits; only the bottom one shows x tick labels.
    std::vector<Axes*> add_stacked_axes(const std::vector<double>& height_ratios,
                                        const SubplotParams& params);
    std::size_t axes_count() const { return axes_.size(); }
    Axes& axes(std::size_t index) { return *axes_.at(index); }
    const Axes& axes(std::size_t index) const { return *axes_.at(index); }
    // Removes every axes (references to them become invalid).
    void clear();

    void set_size_inches(double width_in, double height_in);
    int width_px() const { return width_px_; }
    int height_px() const { return height_px_; }
    double dpi() const { return dpi_; }
    double points_to_px(double pt) const { return pt * dpi_ / 72.0; }

    // Places every axes for the current size and limits (render does it too);
    // after it each axes' transform maps data to pixels.
    void layout();
    // Draws everything into the surface.
    void render();

    // The topmost axes whose plot area holds the pixel, or null.
    Axes* axes_at(double px, double py);

    // Premultiplied ARGB32 pixels in native byte order (B, G, R, A on
    // little-endian), `stride()` bytes a row.
    const std::uint8_t* pixels() const;
    int stride() const;
    // Straight (un-premultiplied) R, G, B, A bytes, 4 * width a row. Also
    // what a Tk photo takes fastest: in this order its put-block copies the
    // whole block at once instead of pixel by pixel.
    void to_straight_rgba(std::vector<std::uint8_t>& out) const;
    Status write_png(const std::string& path) const;

  private:
    void ensure_surface();
    void release_surface();

    double dpi_ = 100.0;
    int width_px_ = 1;
    int height_px_ = 1;
    std::vector<std::unique_ptr<Axes>> axes_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    std::unique_ptr<RenderContext> ctx_;
};

// The version of the cairo library in use, e.g. "1.16.0".
std::string cairo_version_text();

}  // namespace orvane::chart
