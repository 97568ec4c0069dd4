#pragma once
// What the live spectrum analyzer decides without a toolkit: its capture
// configuration read from the control texts, the slider snapping, the
// frequency steps, the vertical range, the hold traces, the peak and its
// texts, and the text colour for a button painted in the trace colour.
//
// Thread-safety: plain values and functions; an SaHolds belongs to one thread
// (the GUI thread on the desktop).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ui {

inline constexpr int SA_WATERFALL_ROWS = 60;  // `sa_waterfall_rows`
inline constexpr double SA_MIN_FREQ_MHZ = 1.0;
inline constexpr double SA_MAX_FREQ_MHZ = 6000.0;
// The vertical range never gets narrower than this.
inline constexpr double SA_MIN_SPAN_DB = 5.0;

// The texts and ticks of the controls the capture reads.
struct SaControls {
    std::string freq = "100.0";
    std::string sr = "20";
    std::string fft_size = "4096";
    std::string lna = "24";
    std::string vga = "20";
    bool amp = false;
    std::string window = "Blackman";
    std::string avg = "4";
    bool dc_remove = true;
};

// `_sa_cfg`: one burst's capture and spectrum settings.
struct SaConfig {
    double freq = 100.0;  // MHz, 1 ... 6000
    double sr = 20.0;     // MHz, also the displayed bandwidth
    int fft_size = 4096;
    int lna = 24;
    int vga = 20;
    std::string amp = "0";  // "1" or "0", as the command line takes it
    std::string window = "Blackman";
    int avg = 4;  // at least 1
    bool dc_remove = true;
    bool operator==(const SaConfig&) const = default;
};

// A text that does not parse takes the field's fallback.
SaConfig sa_config_from_controls(const SaControls& c);

// Whether the holds and waterfall must start afresh between two bursts.
bool sa_view_changed(const SaConfig& previous, const SaConfig& next);

// The start's frequency check: a number in 1 ... 6000 MHz, else nothing.
std::optional<double> sa_start_freq_mhz(std::string_view text);

// The "-1"/"+1" buttons: the entry's value (100.0 when not a number) plus the
// step, rounded to three decimals, clamped, in the general number format.
std::string sa_step_freq_text(std::string_view entry, double step_mhz);

// Where a moved gain slider comes to rest.
int snap_sa_lna(double value_db);  // nearest multiple of 8 in 0 ... 40
int snap_sa_vga(double value_db);  // nearest even value in 0 ... 62

// The plot's vertical range: the reference level raised to floor + 5 dB when
// it is not more than 5 dB above the floor.
struct SaLevelRange {
    double floor_db = -110.0;
    double ref_db = 0.0;
};
SaLevelRange sa_level_range(double ref_db, double floor_db);

// Max and min hold traces: absent until the first spectrum, restarted when
// the width changes.
class SaHolds {
  public:
    void update(std::span<const float> psd_db);
    void reset();
    bool empty() const { return max_db_.empty(); }
    // Memory relief drops the max hold alone.
    void drop_max() { max_db_ = {}; }
    const std::vector<float>& max_db() const { return max_db_; }
    const std::vector<float>& min_db() const { return min_db_; }

  private:
    std::vector<float> max_db_;
    std::vector<float> min_db_;
};

// The waterfall's history: SA_WATERFALL_ROWS rows of one value per bin,
// newest first. Absent until the first spectrum; a spectrum of another width
// starts it afresh, every row at the floor.
class SaWaterfall {
  public:
    void push(std::span<const float> psd_db, float floor_db);
    void reset();
    bool present() const { return width_ > 0; }
    int rows() const { return present() ? SA_WATERFALL_ROWS : 0; }
    int width() const { return width_; }
    // Row 0 is the newest.
    float value(int row, int col) const;
    // Every row, newest first, into `out` (rows() * width() values).
    void copy_rows(std::vector<float>& out) const;
    // Changes whenever the history starts afresh, so a picture of it knows
    // to take all of it again rather than only the newest row.
    std::uint64_t generation() const { return generation_; }

  private:
    std::vector<float> data_;  // physical rows; row 0 is at head_
    int width_ = 0;
    int head_ = 0;
    std::uint64_t generation_ = 0;
};

struct SaPeak {
    std::size_t index = 0;
    double freq_mhz = 0.0;
    double value_db = 0.0;
};
// The strongest bin, the first on ties; nothing for an empty spectrum.
std::optional<SaPeak> sa_find_peak(std::span<const float> freq_mhz, std::span<const float> psd_db);

inline constexpr const char* SA_NO_PEAK_TEXT = "Peak: -- MHz | -- dBFS";
std::string sa_peak_label(const SaPeak& peak);
std::string sa_peak_annotation(const SaPeak& peak);

// N values from centre - rate/2 to centre + rate/2 MHz, both ends included.
std::vector<float> sa_frequency_axis(double centre_mhz, double rate_mhz, int n);

// "black" or "white": the readable text colour on a button painted in
// `color` ("#rrggbb", the '#' optional); "white" for anything else.
std::string _contrast_fg(std::string_view color);

}  // namespace orvane::ui
