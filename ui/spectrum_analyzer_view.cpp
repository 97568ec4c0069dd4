/*
 * Holds the analyzer's logic apart from drawing: it turns control texts into a configuration, and
 * spectra into hold traces, waterfall rows, peaks and labels. SaHolds and SaWaterfall carry data
 * from frame to frame and start over by themselves when the bin count changes. A new frequency or
 * rate with the same bin count goes unnoticed by them, so the owner has to call reset then;
 * sa_view_changed detects such a change.
 */
#include "ui/spectrum_analyzer_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::ui {

namespace {

// Infinities and NaN count as unparsable: a clamp would pass NaN through to
// the command line.
std::optional<double> finite_number(std::string_view text) {
    double v = 0.0;
    if (!parse_number_text(text, v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The bounds keep the value within int before the narrowing cast. A number beyond them yields the
// fallback and is not clamped.
int integer_or(std::string_view text, int fallback) {
    const auto v = parse_signed_integer(text);
    if (!v || *v < -1000000000LL || *v > 1000000000LL)
        return fallback;
    return static_cast<int>(*v);
}

// With step 8 and limit 40, 21 snaps to 24, while 50 snaps to 48 and is clamped to 40. The limit
// must itself be a multiple of the step, or the clamp would leave the grid.
int snap_to_step(double value, int step, int hi) {
    if (!std::isfinite(value))
        return 0;
    const double snapped = round_half_even(value / step) * step;
    return static_cast<int>(std::clamp(snapped, 0.0, static_cast<double>(hi)));
}

}  // namespace

SaConfig sa_config_from_controls(const SaControls& c) {
    // Starts from the defaults in SaConfig, which stay in place for a frequency or rate that does
    // not parse.
    SaConfig cfg;
    if (auto f = finite_number(c.freq))
        cfg.freq = std::clamp(*f, SA_MIN_FREQ_MHZ, SA_MAX_FREQ_MHZ);
    if (auto sr = finite_number(c.sr))
        cfg.sr = *sr;
    cfg.fft_size = integer_or(c.fft_size, 4096);
    cfg.lna = integer_or(c.lna, 24);
    cfg.vga = integer_or(c.vga, 20);
    cfg.amp = c.amp ? "1" : "0";
    cfg.window = c.window;
    // Text that is no integer gives 4, while a parsed 0 or negative count is raised to 1.
    cfg.avg = std::max(1, integer_or(c.avg, 4));
    cfg.dc_remove = c.dc_remove;
    return cfg;
}

// Only these fields shift or resize the frequency axis, so changes of gain, window or averaging
// keep the holds.
bool sa_view_changed(const SaConfig& previous, const SaConfig& next) {
    return previous.freq != next.freq || previous.sr != next.sr ||
           previous.fft_size != next.fft_size;
}

// Rejects a frequency outside the limits, where sa_config_from_controls would clamp it.
std::optional<double> sa_start_freq_mhz(std::string_view text) {
    const auto f = finite_number(text);
    if (!f || *f < SA_MIN_FREQ_MHZ || *f > SA_MAX_FREQ_MHZ)
        return std::nullopt;
    return f;
}

std::string sa_step_freq_text(std::string_view entry, double step_mhz) {
    const double base = finite_number(entry).value_or(100.0);
    // Rounding to three decimals keeps binary residue from building up in the text over repeated
    // steps. An unreadable entry steps from 100 MHz.
    const double next = std::clamp(round_decimals(base + step_mhz, 3), SA_MIN_FREQ_MHZ,
                                   SA_MAX_FREQ_MHZ);
    return format_g(next);
}

int snap_sa_lna(double value_db) { return snap_to_step(value_db, 8, 40); }
int snap_sa_vga(double value_db) { return snap_to_step(value_db, 2, 62); }

SaLevelRange sa_level_range(double ref_db, double floor_db) {
    // The floor stays where it is and the reference moves up until the minimum span is met.
    if (ref_db <= floor_db + SA_MIN_SPAN_DB)
        ref_db = floor_db + SA_MIN_SPAN_DB;
    return {floor_db, ref_db};
}

void SaHolds::update(std::span<const float> psd_db) {
    // The first frame after a reset, or one with another bin count, seeds both traces with its own
    // values.
    if (max_db_.size() != psd_db.size() || min_db_.size() != psd_db.size()) {
        max_db_.assign(psd_db.begin(), psd_db.end());
        min_db_.assign(psd_db.begin(), psd_db.end());
        return;
    }
    for (std::size_t i = 0; i < psd_db.size(); ++i) {
        max_db_[i] = std::max(max_db_[i], psd_db[i]);
        min_db_[i] = std::min(min_db_[i], psd_db[i]);
    }
}

void SaHolds::reset() {
    max_db_ = {};
    min_db_ = {};
}

// data_ is a ring of rows in which head_ is the physical index of the newest, so a push writes one
// row only.
void SaWaterfall::push(std::span<const float> psd_db, float floor_db) {
    if (psd_db.empty())
        return;
    const int width = static_cast<int>(psd_db.size());
    // A new width discards the history and fills every row with the floor level. generation_
    // changes here and on reset, not on an ordinary push.
    if (width != width_) {
        width_ = width;
        data_.assign(static_cast<std::size_t>(SA_WATERFALL_ROWS) * psd_db.size(), floor_db);
        head_ = 0;
        ++generation_;
    }
    // The oldest physical row becomes the new row 0; the others move down
    // without being copied.
    head_ = (head_ + SA_WATERFALL_ROWS - 1) % SA_WATERFALL_ROWS;
    std::copy(psd_db.begin(), psd_db.end(),
              data_.begin() + static_cast<std::ptrdiff_t>(head_) * width_);
}

void SaWaterfall::reset() {
    data_ = {};
    width_ = 0;
    head_ = 0;
    ++generation_;
}

// Row 0 is the newest. Nothing is range-checked, so data must be present, row must not be negative
// and col must lie below the width.
float SaWaterfall::value(int row, int col) const {
    const int physical = (head_ + row) % SA_WATERFALL_ROWS;
    return data_[static_cast<std::size_t>(physical) * static_cast<std::size_t>(width_) +
                 static_cast<std::size_t>(col)];
}

// Unrolls the ring so that the output runs from the newest row to the oldest.
void SaWaterfall::copy_rows(std::vector<float>& out) const {
    out.resize(data_.size());
    const auto w = static_cast<std::size_t>(width_);
    for (int r = 0; r < rows(); ++r) {
        const auto physical = static_cast<std::size_t>((head_ + r) % SA_WATERFALL_ROWS);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(physical * w), w,
                    out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * w));
    }
}

std::optional<SaPeak> sa_find_peak(std::span<const float> freq_mhz,
                                   std::span<const float> psd_db) {
    const std::size_t n = std::min(freq_mhz.size(), psd_db.size());
    if (n == 0)
        return std::nullopt;
    std::size_t best = 0;
    // The strict comparison keeps the lowest index when several bins share the maximum.
    for (std::size_t i = 1; i < n; ++i)
        if (psd_db[i] > psd_db[best])
            best = i;
    return SaPeak{best, freq_mhz[best], psd_db[best]};
}

std::string sa_peak_label(const SaPeak& peak) {
    return fmt::format("Peak: {:.3f} MHz | {:.2f} dBFS", peak.freq_mhz, peak.value_db);
}

std::string sa_peak_annotation(const SaPeak& peak) {
    return fmt::format("{:.3f} MHz\n{:.1f} dBFS", peak.freq_mhz, peak.value_db);
}

std::vector<float> sa_frequency_axis(double centre_mhz, double rate_mhz, int n) {
    std::vector<float> out(static_cast<std::size_t>(std::max(0, n)));
    if (n <= 0)
        return out;
    const double lo = centre_mhz - rate_mhz / 2.0;
    const double hi = centre_mhz + rate_mhz / 2.0;
    if (n == 1) {
        out[0] = static_cast<float>(lo);
        return out;
    }
    // Both ends belong to the axis, hence n - 1 intervals: centre 100, rate 20 and five points
    // give 90, 95, 100, 105, 110.
    const double step = (hi - lo) / (n - 1);
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(lo + step * i);
    // The last value is the end itself, not a sum that drifted from it.
    out.back() = static_cast<float>(hi);
    return out;
}

// Anything but six hex digits, with or without "#", yields white. For "#3fb950" the weighted sum
// of 63, 185 and 80 is about 136.6, below 150, so the text is white too.
std::string _contrast_fg(std::string_view color) {
    if (!color.empty() && color.front() == '#')
        color.remove_prefix(1);
    if (color.size() != 6)
        return "white";
    int rgb[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const int hi = hex_digit_value(color[static_cast<std::size_t>(2 * k)]);
        const int lo = hex_digit_value(color[static_cast<std::size_t>(2 * k + 1)]);
        if (hi < 0 || lo < 0)
            return "white";
        rgb[k] = hi * 16 + lo;
    }
    const double luminance = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    return luminance > 150.0 ? "black" : "white";
}

}  // namespace orvane::ui
