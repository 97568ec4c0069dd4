/*
 * Stores a matrix of floats and paints it as coloured pixels straight into the cairo surface. The
 * rows form a ring starting at head_, so a waterfall gains a new top row without moving the
 * others. draw maps pixel columns to source columns, colours each stored row once per horizontal
 * layout and colour scale, and copies the cached lines to the pixel rows. row_state_ ties these
 * steps together: 0 means the slot must be coloured again, 1 a line without holes, 2 a line with
 * holes. Whatever changes the values must therefore reset the state of the slots it touches.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chart/artists.h"
#include "chart/render_context.h"

namespace orvane::chart {
namespace {

// Opaque colours in cairo's ARGB32 word; 0 (transparent) never is one.
std::uint32_t argb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 0xff000000u | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | std::uint32_t{b};
}

}  // namespace

// A shape that doesn't match the number of values is refused before anything changes, so the old
// image stays intact.
bool Image::set_data(int rows, int cols, std::span<const float> values) {
    if (rows < 0 || cols < 0 ||
        values.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
        return false;
    rows_ = rows;
    cols_ = cols;
    head_ = 0;
    data_.assign(values.begin(), values.end());
    row_state_.assign(static_cast<std::size_t>(rows_), 0);
    return true;
}

bool Image::set_data(int rows, int cols, std::span<const double> values) {
    if (rows < 0 || cols < 0 ||
        values.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
        return false;
    rows_ = rows;
    cols_ = cols;
    head_ = 0;
    data_.resize(values.size());
    // Values are narrowed to float, the only type stored.
    for (std::size_t i = 0; i < values.size(); ++i)
        data_[i] = static_cast<float>(values[i]);
    row_state_.assign(static_cast<std::size_t>(rows_), 0);
    return true;
}

bool Image::push_row_top(std::span<const float> row) {
    if (rows_ == 0 || row.size() != static_cast<std::size_t>(cols_))
        return false;
    // The slot of the last row becomes row 0, so no other row moves.
    head_ = (head_ + rows_ - 1) % rows_;
    // With 4 rows and head_ at 0, the new row goes to slot 3, and the former row 0, still in slot
    // 0, is now row 1.
    std::copy(row.begin(), row.end(), data_.begin() + static_cast<long>(head_) * cols_);
    // Only this slot is coloured again; the other lines stay valid because they are cached by
    // slot, not by row.
    row_state_[static_cast<std::size_t>(head_)] = 0;
    return true;
}

void Image::fill(float value) {
    std::fill(data_.begin(), data_.end(), value);
    std::fill(row_state_.begin(), row_state_.end(), 0);
}

// Maps a logical row, 0 at the top, to its slot in the ring. It checks nothing, so callers must
// pass a row in range and have rows_ above 0.
const float* Image::physical_row(int row) const {
    return data_.data() +
           static_cast<std::size_t>((head_ + row) % rows_) * static_cast<std::size_t>(cols_);
}

float Image::value(int row, int col) const {
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_)
        return std::nanf("");
    return physical_row(row)[col];
}

std::optional<Bounds> Image::bounds() const {
    if (rows_ == 0 || cols_ == 0)
        return std::nullopt;
    Bounds b;
    // The ranges are put in ascending order and the direction goes into the flags: y_top 0 with
    // y_bottom 100 gives 0 ... 100 and y_inverted.
    b.x = {std::min(extent.x_left, extent.x_right), std::max(extent.x_left, extent.x_right)};
    b.y = {std::min(extent.y_bottom, extent.y_top), std::max(extent.y_bottom, extent.y_top)};
    b.x_sticky = true;
    b.y_sticky = true;
    b.x_inverted = extent.x_right < extent.x_left;
    b.y_inverted = extent.y_top < extent.y_bottom;
    return b;
}

// Packs the map into whole pixel words, so colouring a value is one array read.
void Image::build_lut() {
    for (int i = 0; i < 256; ++i) {
        const Rgb8 c = colormap_entry(colormap, i);
        lut_[i] = argb(c.r, c.g, c.b);
    }
    lut_map_ = colormap;
    lut_valid_ = true;
}

void Image::draw(RenderContext& ctx) {
    if (rows_ == 0 || cols_ == 0)
        return;
    // colormap can change between draws, so the table is checked against the map it was built
    // from.
    if (!lut_valid_ || lut_map_ != colormap)
        build_lut();
    const Transform& t = ctx.transform;
    const RectPx& area = t.area();
    const double xl = t.x_to_px(extent.x_left);
    const double xr = t.x_to_px(extent.x_right);
    const double yt = t.y_to_px(extent.y_top);
    const double yb = t.y_to_px(extent.y_bottom);
    // Equal edges would divide by zero in col_scale or row_scale.
    if (!std::isfinite(xl) || !std::isfinite(xr) || !std::isfinite(yt) || !std::isfinite(yb) ||
        xl == xr || yt == yb)
        return;
    const int surface_w = cairo_image_surface_get_width(ctx.surface);
    const int surface_h = cairo_image_surface_get_height(ctx.surface);
    // Pixels whose centres lie inside both the image and the plot area.
    const double left = std::max(std::min(xl, xr), area.x);
    const double right = std::min(std::max(xl, xr), area.right());
    const double top = std::max(std::min(yt, yb), area.y);
    const double bottom = std::min(std::max(yt, yb), area.bottom());
    // Pixel i has its centre at i + 0.5. A left edge of 10.3 gives ceil(9.8) = 10, while 10.6
    // gives 11, as the centre of pixel 10 lies outside.
    const int c0 = std::max(0, static_cast<int>(std::ceil(left - 0.5)));
    const int c1 = std::min(surface_w - 1, static_cast<int>(std::floor(right - 0.5)));
    const int r0 = std::max(0, static_cast<int>(std::ceil(top - 0.5)));
    const int r1 = std::min(surface_h - 1, static_cast<int>(std::floor(bottom - 0.5)));
    if (c1 < c0 || r1 < r0)
        return;
    const int width = c1 - c0 + 1;
    const int height = r1 - r0 + 1;

    // The key holds what shapes a coloured line besides the row's values. The vertical position is
    // left out, so a change in y alone reuses the lines.
    const LineKey key{c0, width, xl, xr, vmin, vmax, colormap};
    if (!(key == line_key_)) {
        line_key_ = key;
        std::fill(row_state_.begin(), row_state_.end(), 0);
    }
    // Source columns behind each pixel column.
    col_begin_.resize(static_cast<std::size_t>(width));
    col_end_.resize(static_cast<std::size_t>(width));
    // Negative when the image runs right to left, which is why the two pixel edges are sorted
    // below.
    const double col_scale = cols_ / (xr - xl);
    for (int k = 0; k < width; ++k) {
        const double s0 = (c0 + k - xl) * col_scale;
        const double s1 = (c0 + k + 1 - xl) * col_scale;
        const double lo = std::min(s0, s1);
        const double hi = std::max(s0, s1);
        int i0 = 0;
        int i1 = 0;
        if (hi - lo < 1.0) {
            // Enlarged: the column under the pixel's centre.
            const int i = std::clamp(static_cast<int>(std::floor((s0 + s1) / 2.0)), 0, cols_ - 1);
            i0 = i;
            i1 = i + 1;
        } else {
            // Reduced: all columns the pixel touches. At 2.5 columns a pixel, pixel 0 takes
            // columns 0 to 2 and pixel 1 takes 2 to 4; sharing the border column keeps a narrow
            // peak from being lost.
            i0 = std::clamp(static_cast<int>(std::floor(lo)), 0, cols_ - 1);
            i1 = std::clamp(static_cast<int>(std::ceil(hi)), i0 + 1, cols_);
        }
        col_begin_[static_cast<std::size_t>(k)] = i0;
        col_end_[static_cast<std::size_t>(k)] = i1;
    }

    // Coloured pixel line per stored row, made when a pixel row first needs it.
    row_pixels_.resize(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(width));
    const double span = vmax - vmin;
    // A scale of 0 marks an empty or reversed range and selects the plain comparison with vmin
    // below.
    const double scale = span > 0.0 ? 256.0 / span : 0.0;
    const double row_scale = rows_ / (yb - yt);

    // Cairo requires a flush before its pixels are touched directly, and the dirty mark at the end
    // to notice the change.
    cairo_surface_flush(ctx.surface);
    unsigned char* data = cairo_image_surface_get_data(ctx.surface);
    const int stride = cairo_image_surface_get_stride(ctx.surface);
    for (int j = 0; j < height; ++j) {
        // Counted from the y_top edge at the pixel's centre, so row 0 lies at y_top whichever way
        // the axis runs.
        const double s = (r0 + j + 0.5 - yt) * row_scale;
        const int row = std::clamp(static_cast<int>(std::floor(s)), 0, rows_ - 1);
        const int slot = (head_ + row) % rows_;
        std::uint32_t* line =
            row_pixels_.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(width);
        int& state = row_state_[static_cast<std::size_t>(slot)];
        if (state == 0) {
            const float* src = physical_row(row);
            bool holes = false;
            for (int k = 0; k < width; ++k) {
                const int i1 = col_end_[static_cast<std::size_t>(k)];
                float m = src[col_begin_[static_cast<std::size_t>(k)]];
                for (int i = col_begin_[static_cast<std::size_t>(k)] + 1; i < i1; ++i) {
                    const float v = src[i];
                    // Keeps the largest value. m != m is true only for NaN, so a NaN start gives
                    // way to the next value: NaN, 3, 1 gives 3, and only all NaN stays NaN.
                    if (v > m || m != m)
                        m = v;
                }
                if (m != m) {
                    // 0 can mark a hole because argb sets full alpha in each colour it makes.
                    line[k] = 0;
                    holes = true;
                    continue;
                }
                int index = 0;
                if (scale > 0.0) {
                    // The same mapping as colormap_index with the division done beforehand: -60
                    // between -100 and -20 has scale 3.2 and gives entry 128. Testing the limits
                    // first keeps huge values out of the int conversion.
                    const double x = (static_cast<double>(m) - vmin) * scale;
                    index = x <= 0.0 ? 0 : (x >= 255.0 ? 255 : static_cast<int>(x));
                } else {
                    index = static_cast<double>(m) > vmin ? 255 : 0;
                }
                line[k] = lut_[index];
            }
            state = holes ? 2 : 1;
        }
        auto* dst =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r0 + j) * stride) +
            c0;
        // A line without holes is copied whole; otherwise the holes are skipped and what was drawn
        // beneath stays visible.
        if (state == 1) {
            std::memcpy(dst, line, static_cast<std::size_t>(width) * sizeof(std::uint32_t));
        } else {
            for (int k = 0; k < width; ++k) {
                if (line[k] != 0)
                    dst[k] = line[k];
            }
        }
    }
    cairo_surface_mark_dirty_rectangle(ctx.surface, c0, r0, width, height);
}

}  // namespace orvane::chart
