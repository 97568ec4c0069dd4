/*
 * Computes where axes sit in a figure, owns the cairo surface they are drawn on and hands out the
 * finished pixels. GridLayout turns margins, gaps and ratios into placements in figure fractions,
 * which add_axes stores in new axes. render clears the surface, lays the axes out and draws them
 * in the order they were added. The pixel readers and the PNG writer take whatever the last render
 * left there. Changing the pixel size replaces the surface, so the figure must be rendered again
 * before its pixels are read.
 */
#include "chart/figure.h"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "chart/render_context.h"

namespace orvane::chart {
namespace {

constexpr int MAX_SIDE_PX = 8192;

// The finite test comes first because converting NaN or infinity to int is undefined; such sizes
// become one pixel. 6.4 inches at 100 dpi give 640.
int side_px(double inches, double dpi) {
    const double px = std::round(inches * dpi);
    if (!std::isfinite(px) || px < 1.0)
        return 1;
    return static_cast<int>(std::min(px, static_cast<double>(MAX_SIDE_PX)));
}

std::vector<double> shares(int n, double total, double gap_ratio, const std::vector<double>& ratios,
                           double& gap) {
    // n cells and n - 1 gaps fill the total, each gap being gap_ratio of a mean cell. Two rows in
    // 0.77 with a ratio of 0.2 give a cell of 0.77 / 2.2 = 0.35 and a gap of 0.07.
    const double cell = total / (n + gap_ratio * (n - 1));
    gap = gap_ratio * cell;
    // A list of the wrong length, or one with a zero, negative or NaN ratio, is dropped whole in
    // favour of equal shares.
    std::vector<double> r = ratios;
    if (static_cast<int>(r.size()) != n ||
        std::any_of(r.begin(), r.end(), [](double v) { return !(v > 0.0); }))
        r.assign(static_cast<std::size_t>(n), 1.0);
    // Scaling to a sum of cell * n keeps the gaps unaffected by the ratios: 3 : 1 with a cell of
    // 0.35 gives 0.525 and 0.175.
    const double sum = std::accumulate(r.begin(), r.end(), 0.0);
    for (double& v : r)
        v = v / sum * cell * n;
    return r;
}

}  // namespace

GridLayout::GridLayout(int rows, int cols, const SubplotParams& params,
                       std::vector<double> height_ratios, std::vector<double> width_ratios)
    : rows_(std::max(rows, 1)), cols_(std::max(cols, 1)), params_(params) {
    heights_ = shares(rows_, params_.top - params_.bottom, params_.hspace, height_ratios, hgap_);
    widths_ = shares(cols_, params_.right - params_.left, params_.wspace, width_ratios, wgap_);
}

Axes::Placement GridLayout::cell(int row, int col, int row_span, int col_span) const {
    row = std::clamp(row, 0, rows_ - 1);
    col = std::clamp(col, 0, cols_ - 1);
    // The spans are clamped after row and col, so the upper bound is at least 1 and a span too
    // long stops at the grid's edge.
    row_span = std::clamp(row_span, 1, rows_ - row);
    col_span = std::clamp(col_span, 1, cols_ - col);
    double top = params_.top;
    for (int r = 0; r < row; ++r)
        top -= heights_[static_cast<std::size_t>(r)] + hgap_;
    // A spanning cell also covers the gaps between its rows, one fewer than the rows themselves.
    double height = hgap_ * (row_span - 1);
    for (int r = row; r < row + row_span; ++r)
        height += heights_[static_cast<std::size_t>(r)];
    double left = params_.left;
    for (int c = 0; c < col; ++c)
        left += widths_[static_cast<std::size_t>(c)] + wgap_;
    double width = wgap_ * (col_span - 1);
    for (int c = col; c < col + col_span; ++c)
        width += widths_[static_cast<std::size_t>(c)];
    // Rows are counted from the top but a placement starts at its bottom edge, hence top - height.
    return Axes::Placement{left, top - height, width, height};
}

Figure::Figure(double width_in, double height_in, double dpi)
    : ctx_(std::make_unique<RenderContext>()) {
    // dpi_ must be settled before side_px turns inches into pixels.
    dpi_ = std::isfinite(dpi) ? std::clamp(dpi, 10.0, 1200.0) : 100.0;
    width_px_ = side_px(width_in, dpi_);
    height_px_ = side_px(height_in, dpi_);
    ensure_surface();
}

Figure::~Figure() {
    release_surface();
}

void Figure::release_surface() {
    if (cr_)
        cairo_destroy(cr_);
    if (surface_)
        cairo_surface_destroy(surface_);
    cr_ = nullptr;
    surface_ = nullptr;
}

void Figure::ensure_surface() {
    // Reuses the surface while its size matches. Otherwise both handles are replaced together,
    // because a cairo context stays bound to the surface it was created for.
    if (surface_ && cairo_image_surface_get_width(surface_) == width_px_ &&
        cairo_image_surface_get_height(surface_) == height_px_)
        return;
    release_surface();
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px_, height_px_);
    cr_ = cairo_create(surface_);
}

void Figure::set_size_inches(double width_in, double height_in) {
    width_px_ = side_px(width_in, dpi_);
    height_px_ = side_px(height_in, dpi_);
    ensure_surface();
}

Axes& Figure::add_axes(const Axes::Placement& placement) {
    axes_.push_back(std::make_unique<Axes>());
    axes_.back()->set_placement(placement);
    return *axes_.back();
}

std::vector<Axes*> Figure::add_stacked_axes(const std::vector<double>& height_ratios,
                                            const SubplotParams& params) {
    // An empty ratio list still gives one axes, since shares falls back to equal cells.
    const int n = std::max(1, static_cast<int>(height_ratios.size()));
    const GridLayout grid(n, 1, params, height_ratios);
    std::vector<Axes*> out;
    for (int i = 0; i < n; ++i) {
        Axes& ax = add_axes(grid.cell(i, 0));
        // All lower axes follow the first one directly, so there is no chain of leaders.
        if (i > 0)
            ax.share_x(*out.front());
        out.push_back(&ax);
    }
    for (int i = 0; i + 1 < n; ++i)
        out[static_cast<std::size_t>(i)]->x_tick_labels_visible = false;
    return out;
}

void Figure::clear() {
    axes_.clear();
}

void Figure::layout() {
    for (auto& ax : axes_)
        ax->layout(width_px_, height_px_);
}

void Figure::render() {
    ensure_surface();
    // The context lives from frame to frame, so clip and matrix are reset before the whole surface
    // is painted.
    cairo_reset_clip(cr_);
    cairo_identity_matrix(cr_);
    // SOURCE overwrites the old pixels with their alpha; with OVER, a translucent face would let
    // the previous frame show through.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_, face.r, face.g, face.b, face.a);
    cairo_paint(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    // Layout has to precede drawing, since it sets the transforms for the current size and limits.
    layout();
    ctx_->cr = cr_;
    ctx_->surface = surface_;
    ctx_->dpi = dpi_;
    for (auto& ax : axes_)
        ax->draw(*ctx_);
    cairo_surface_flush(surface_);
}

Axes* Figure::axes_at(double px, double py) {
    // Later axes are drawn over earlier ones, so the search from the back finds the topmost. It
    // uses the areas of the last layout.
    for (auto it = axes_.rbegin(); it != axes_.rend(); ++it) {
        if ((*it)->transform().area().contains(px, py))
            return it->get();
    }
    return nullptr;
}

// The pointer belongs to the surface and ends with it, for example when set_size_inches changes
// the pixel size.
const std::uint8_t* Figure::pixels() const {
    return cairo_image_surface_get_data(surface_);
}

int Figure::stride() const {
    return cairo_image_surface_get_stride(surface_);
}

namespace {

// Writes the un-premultiplied components of each pixel in the given order.
template <int R, int G, int B, int A>
void unpremultiply(const std::uint8_t* data, int stride, int width, int height,
                   std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* dst = out.data();
    for (int y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        if constexpr (std::endian::native == std::endian::little && R == 0 && G == 1 && B == 2 &&
                      A == 3) {
            // A figure with an opaque face is opaque everywhere, and an opaque
            // pixel only changes its byte order: a row of them is one
            // branch-free pass the compiler vectorizes.
            std::uint32_t all = 0xffffffffu;
            for (int x = 0; x < width; ++x)
                all &= row[x];
            // The AND of a row keeps a top byte of 0xff only if each pixel in it has full alpha;
            // one translucent pixel sends the row to the slower loop.
            if ((all >> 24) == 0xffu) {
                std::uint32_t* out_row = reinterpret_cast<std::uint32_t*>(dst);
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t w = row[x];
                    // Swaps red and blue and leaves alpha and green in place: 0xff102030 becomes
                    // 0xff302010, stored on little-endian as 10 20 30 ff.
                    out_row[x] = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
                }
                dst += static_cast<std::ptrdiff_t>(width) * 4;
                continue;
            }
        }
        for (int x = 0; x < width; ++x, dst += 4) {
            const std::uint32_t w = row[x];
            const std::uint32_t a = w >> 24;
            std::uint32_t r = (w >> 16) & 0xffu;
            std::uint32_t g = (w >> 8) & 0xffu;
            std::uint32_t b = w & 0xffu;
            // Alpha 0 would divide by zero, and such a pixel has no colour to recover.
            if (a == 0) {
                r = g = b = 0;
            } else if (a < 255) {
                // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128.
                // The cap holds a component larger than its alpha within a byte.
                r = std::min(255u, (r * 255 + a / 2) / a);
                g = std::min(255u, (g * 255 + a / 2) / a);
                b = std::min(255u, (b * 255 + a / 2) / a);
            }
            dst[R] = static_cast<std::uint8_t>(r);
            dst[G] = static_cast<std::uint8_t>(g);
            dst[B] = static_cast<std::uint8_t>(b);
            dst[A] = static_cast<std::uint8_t>(a);
        }
    }
}

}  // namespace

void Figure::to_straight_rgba(std::vector<std::uint8_t>& out) const {
    cairo_surface_flush(surface_);
    unpremultiply<0, 1, 2, 3>(pixels(), stride(), width_px_, height_px_, out);
}

Status Figure::write_png(const std::string& path) const {
    const cairo_status_t status = cairo_surface_write_to_png(surface_, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS)
        return Status::fail("cannot write PNG '" + path + "': " + cairo_status_to_string(status));
    return Status::ok();
}

std::string cairo_version_text() {
    return cairo_version_string();
}

}  // namespace orvane::chart
