#pragma once
// The reference loader: finds and reads the recordings the options name, turns
// each into a 1 MHz template, compares them before the first sweep and writes
// the comparison report.
//
// File access goes through ReferenceFileIo so tests can make reads fail; the
// default implementation uses the standard library's files.
// Thread-safety: the functions share nothing; the I/O object must be safe for
// whatever the caller does with it concurrently.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "dsp/reference_sources.h"

namespace orvane::scan {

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

// " * {name1} vs {name2}: Composite ...%" with every metric, as both the
// service's report and the desktop's analysis tab print a compared pair.
std::string comparison_line(const dsp::SourceComparison& c);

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

struct HeadlessCompareResult {
    std::vector<dsp::HeadlessReferenceSource> sources;
    std::vector<dsp::SourceComparison> comparisons;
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

}  // namespace orvane::scan
