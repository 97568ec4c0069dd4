#pragma once
// Reference recordings: loading them into 1 MHz templates, the pre-sweep
// cross-comparison report, and the older whole-capture signature.
//
// File access goes through ReferenceFileIo so tests can make reads fail; the
// default implementation uses the standard library's files.
// Thread-safety: the functions share nothing; the I/O object must be safe for
// whatever the caller does with it concurrently.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "dsp/records.h"

namespace orvane::dsp {

// Only this much of a recording is read by the headless loader.
inline constexpr std::size_t HEADLESS_REFERENCE_READ_BYTES = 2'000'000;

struct ReferenceFileIo {
    std::function<bool(const std::string& path)> is_regular_file;
    // At most max_bytes from the start of the file, or the error text.
    std::function<Result<std::vector<std::int8_t>>(const std::string& path, std::size_t max_bytes)>
        read_prefix;
    // Writes the lines, each followed by a line feed, to a new report file in
    // `dir` (created with its parents). Failures are the caller's to ignore.
    std::function<Status(const std::string& dir, const std::vector<std::string>& lines)>
        write_report;
};

// Standard files; the report is "signature_compare_<local %Y%m%d_%H%M%S>.txt".
ReferenceFileIo default_reference_file_io();

// The options the loader reads, as parsed from the command line.
struct HeadlessCompareOptions {
    std::string bin1;
    double bin1_freq = 0.0;  // 0 means 19.0
    std::string bin2;
    double bin2_freq = 0.0;             // 0 means 39.0
    std::vector<std::string> sig_file;  // "FREQ_MHZ:PATH" each
    double input_bw = 4.0;              // MHz; 0 means 4.0, below 0.5 means 0.5
    bool silent_compare = true;
    std::optional<bool> auto_compare;  // absent: on when bin1 or bin2 is given
};

struct HeadlessReferenceSource {
    std::string name;
    std::string file;
    double freq_mhz = 0.0;
    std::vector<float> template_1mhz_db;
    double snr_db = 0.0;
    double peak_off = 0.0;  // MHz
};

struct SourceComparison {
    std::string name1;
    std::string name2;
    ScoreResult score;
};

struct HeadlessCompareResult {
    std::vector<HeadlessReferenceSource> sources;
    std::vector<SourceComparison> comparisons;
    std::vector<std::string> report_lines;  // as written to the report file
};

// Loads every recording named by the options, compares the templates pairwise
// when comparison is on, and writes the report to `log_dir` when disk_logs is on
// and a source loaded. Lines meant for the console go to `console` when it is
// given and the comparison is not silent. Never throws for a missing or
// unreadable recording: it becomes a line of the report.
HeadlessCompareResult _headless_load_and_compare_sources(
    const HeadlessCompareOptions& args, const std::optional<std::string>& log_dir,
    bool disk_logs = true, std::ostream* console = nullptr,
    const ReferenceFileIo& io = default_reference_file_io());

// The matcher's view of loaded sources.
std::vector<ReferenceSource> as_reference_sources(
    const std::vector<HeadlessReferenceSource>& sources);

// Standardised average magnitude spectrum (Blackman, up to 16 frames, DC
// neighbourhood replaced by the median). Fewer samples than fft_size shrink the
// size to the largest power of two not above the count, but at least 64; a
// capture shorter than that is zero-padded.
std::vector<float> _compute_normalized_signature(std::span<const cfloat> iq_data,
                                                 int fft_size = 4096);

// Pearson correlation of the common prefix, -1 .. 1; 0.0 for fewer than two
// values, a constant input or a result that is not a number.
double _safe_correlation(std::span<const float> sig1, std::span<const float> sig2);

}  // namespace orvane::dsp
