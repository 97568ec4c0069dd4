#pragma once
// The spur mask: the receiver's own clock and USB spurs, recorded by one sweep
// with the antenna replaced by a 50-ohm load, kept in a JSON file and tested
// against every detection.
//
// Thread-safety: pure functions; the capture makes one runner call, so the
// runner must not be used by another thread meanwhile.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "radio/hackrf_runner.h"

namespace orvane::diag {

inline constexpr double DEFAULT_SPUR_TOL_MHZ = 0.5;
inline constexpr double MIN_SPUR_TOL_MHZ = 0.05;
inline constexpr const char* SPUR_MASK_VERSION = "Orvane-Client V3";

struct SpurPoint {
    double freq_mhz = 0.0;
    double power_db = 0.0;
    bool operator==(const SpurPoint&) const = default;
};

// A frequency rounded to 4 decimals (half to even), the form in which mask
// frequencies and diagnostic keys are compared.
double round_4(double mhz);

// What a mask file holds that matters: the frequencies (4 decimals, sorted, no
// duplicates), the tolerance when it reads as a number, and the whole object
// as compact JSON text.
struct ParsedSpurMask {
    std::vector<double> freqs_mhz;
    std::optional<double> tolerance_mhz;  // already raised to MIN_SPUR_TOL_MHZ
    std::string meta_json;
};

// Parses a mask file's text. Elements of "spurs" are objects with "freq_mhz"
// or bare numbers; other elements are ignored. Refused (with the reason): text
// that is not JSON, a top level that is not an object, "spurs" that is not an
// array, a "freq_mhz" that is not a finite number.
Result<ParsedSpurMask> parse_spur_mask_json(std::string_view text);

// The file object of a save, members in file order, two-space indentation.
struct SpurMaskFileFields {
    std::string created_at;  // UTC ISO time of the save
    double start_mhz = 0.0;
    double stop_mhz = 0.0;
    int lna_db = 0;
    int vga_db = 0;
    bool amp = false;
    double tolerance_mhz = DEFAULT_SPUR_TOL_MHZ;
};
// Spurs are rounded (frequency 4, power 2 decimals) and sorted by frequency.
std::string spur_mask_file_text(const SpurMaskFileFields& fields, std::vector<SpurPoint> spurs);
// The spurs as saved: rounded and sorted.
std::vector<SpurPoint> normalized_spurs(std::vector<SpurPoint> spurs);

// True when some frequency of the sorted list lies within tol_mhz of f_mhz
// (binary search).
bool spur_list_contains(const std::vector<double>& sorted_freqs_mhz, double tol_mhz, double f_mhz);

struct SpurCaptureParams {
    double start_mhz = 1.0;
    double stop_mhz = 6000.0;
    double lna_db = 16.0;
    double vga_db = 20.0;
    bool amp = false;
    double power_thresh_db = -55.0;
    double min_snr_db = 6.0;
    double merge_res_mhz = 1.0;
    bool bias = false;
};

// The whole-MHz sweep range of a capture: [max(1, floor(start)),
// min(6000, ceil(stop))], widened to 20 MHz when empty.
struct WholeMhzRange {
    int low_mhz = 1;
    int high_mhz = 21;
};
WholeMhzRange spur_capture_range(double start_mhz, double stop_mhz);

// Collects the spur bins of the sweep output lines into `best` (key -> highest
// power): bins at least power_thresh_db strong and min_snr_db above their
// line's median, inside [low, high] MHz, keyed to the merge resolution.
// Lines the sweep parser refuses are skipped.
class SpurBinCollector {
  public:
    SpurBinCollector(const SpurCaptureParams& params, WholeMhzRange range);
    void add_line(std::string_view line);
    // The (key, power) pairs sorted by key.
    std::vector<SpurPoint> result() const;

  private:
    SpurCaptureParams params_;
    WholeMhzRange range_;
    std::vector<std::pair<double, double>> best_;  // kept sorted by key
    std::vector<float> scratch_;
};

// One antenna-off sweep through the runner (hackrf_sweep, 500 kHz bins, one
// pass, 60 s limit). stop_check may end the tool early (the run then fails).
Result<std::vector<SpurPoint>> capture_spur_mask_sweep(
    const SpurCaptureParams& params, radio::HackrfRunner& runner,
    const std::function<bool()>& stop_check = {});

}  // namespace orvane::diag
