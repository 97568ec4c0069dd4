/*
 * Turns the recordings named by the options into 1 MHz templates, scores them against each other
 * and collects the outcome as report lines. The options first become a list of label, path and
 * frequency. Each entry then goes through the file check, the bounded read and the template
 * extraction, and those that succeed become sources. The comparison and the report file come last
 * because both depend on which sources loaded.
 */
#include "scan/reference_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"

namespace orvane::scan {

namespace {

constexpr double DEFAULT_BIN1_FREQ_MHZ = 19.0;
constexpr double DEFAULT_BIN2_FREQ_MHZ = 39.0;

// Only the last path component goes into a source's display name, so "/data/run/cap.bin" shows as
// "cap.bin"; the full path stays in src.file.
std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// One recording still to be loaded. Nothing in it has been checked against the disk, and the path
// can be empty when a --sig-file entry ends at its colon.
struct Recording {
    std::string label;
    std::string path;
    double freq_mhz = 0.0;
};

}  // namespace

// The percent signs are appended to the values as they stand, so the score must already hold
// percentages, not fractions.
std::string comparison_line(const dsp::SourceComparison& c) {
    const dsp::ScoreResult& sc = c.score;
    return fmt::format(" * {} vs {}: Composite {:.1f}% (Cos: {:.1f}% | Corr: {:.1f}% | "
                       "JS: {:.1f}% | KL: {:.3f} | Euc: {:.3f})",
                       c.name1, c.name2, sc.composite_pct, sc.cos_pct, sc.corr_pct, sc.js_pct,
                       sc.kl_div, sc.euc_dist);
}

ReferenceFileIo default_reference_file_io() {
    ReferenceFileIo io;
    io.is_regular_file = [](const std::string& path) {
        std::error_code ec;
        // The error_code overload does not throw on a file system error; a path that cannot be
        // examined simply counts as no regular file.
        return std::filesystem::is_regular_file(path, ec);
    };
    io.read_prefix = [](const std::string& path,
                        std::size_t max_bytes) -> Result<std::vector<std::int8_t>> {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return Result<std::vector<std::int8_t>>::fail("cannot open file");
        std::vector<std::int8_t> data(max_bytes);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(max_bytes));
        // A file shorter than max_bytes sets the end-of-file and fail flags but not bad, so a
        // short read is no error. The resize then cuts the buffer to what arrived: a 500,000-byte
        // file leaves 500,000 samples of the 2,000,000 allocated.
        if (in.bad())
            return Result<std::vector<std::int8_t>>::fail("read error");
        data.resize(static_cast<std::size_t>(in.gcount()));
        return Result<std::vector<std::int8_t>>::ok(std::move(data));
    };
    io.write_report = [](const std::string& dir, const std::vector<std::string>& lines) -> Status {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return Status::fail(ec.message());
        const std::string stamp = local_time_text(now_epoch(), "%Y%m%d_%H%M%S");
        const std::filesystem::path file =
            std::filesystem::path(dir) / ("signature_compare_" + stamp + ".txt");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            return Status::fail("cannot create " + file.string());
        for (const std::string& line : lines)
            out << line << '\n';
        // Buffered output may fail only when it reaches the disk, so the stream is flushed before
        // its state is tested.
        out.flush();
        if (!out)
            return Status::fail("cannot write " + file.string());
        return Status::ok();
    };
    return io;
}

HeadlessCompareResult _headless_load_and_compare_sources(const HeadlessCompareOptions& args,
                                                         const std::optional<std::string>& log_dir,
                                                         bool disk_logs, std::ostream* console,
                                                         const ReferenceFileIo& io) {
    HeadlessCompareResult res;
    const bool silent = args.silent_compare;
    // NaN needs its own test: std::max keeps its first argument when the comparison is false, so
    // NaN would otherwise end as 0.5 instead of 4.0. An input of 0.2 or a negative one becomes
    // 0.5.
    const double input_bw = args.input_bw == 0.0 || std::isnan(args.input_bw) ? 4.0 : args.input_bw;
    const double bw = std::max(0.5, input_bw);
    auto say = [&](const std::string& line) {
        if (!silent && console != nullptr)
            *console << line << '\n' << std::flush;
    };
    // Lines are stored even when the comparison is silent, so silence affects the console only.
    auto report = [&](const std::string& line) {
        res.report_lines.push_back(line);
        say(line);
    };

    std::vector<Recording> recordings;
    const std::string bin1 = trim_copy(args.bin1);
    const std::string bin2 = trim_copy(args.bin2);
    if (!bin1.empty()) {
        recordings.push_back(
            {"Input 1", bin1, args.bin1_freq == 0.0 ? DEFAULT_BIN1_FREQ_MHZ : args.bin1_freq});
    }
    if (!bin2.empty()) {
        recordings.push_back(
            {"Input 2", bin2, args.bin2_freq == 0.0 ? DEFAULT_BIN2_FREQ_MHZ : args.bin2_freq});
    }
    // Counts skipped entries too, so a label matches the position among the options: if the first
    // of two entries is malformed, the second is still "Sig 2".
    int idx = 0;
    for (const std::string& raw : args.sig_file) {
        ++idx;
        const std::string spec_s = trim_copy(raw);
        // The first colon splits the entry, so the path may contain colons itself:
        // "433.9:C:/rec/a.bin" gives 433.9 and "C:/rec/a.bin".
        const std::size_t colon = spec_s.find(':');
        if (colon == std::string::npos) {
            say(fmt::format("[!] Skipping invalid --sig-file '{}' (expected FREQ_MHZ:PATH)",
                            spec_s));
            continue;
        }
        double freq = 0.0;
        if (!parse_number_text(std::string_view(spec_s).substr(0, colon), freq))
            continue;
        recordings.push_back({fmt::format("Sig {}", idx), trim_copy(spec_s.substr(colon + 1)), freq});
    }
    // Uses the trimmed paths, so a blank one counts as not given. With --sig-file entries alone
    // and no explicit choice, the files are loaded but not compared.
    const bool auto_compare = args.auto_compare.value_or(!bin1.empty() || !bin2.empty());

    // Pushed directly rather than through report(), so these two heading lines do not appear on
    // the console.
    res.report_lines.push_back(
        "=== Orvane-Client V3 — Pre-Sweep Tab 1/Tab 3 Signature Analysis ===");
    res.report_lines.push_back(
        fmt::format("Timestamp (UTC): {} | Input BW: {} MHz", utc_iso_from_epoch(), format_g(bw)));

    for (const Recording& rec : recordings) {
        if (!io.is_regular_file(rec.path)) {
            report(fmt::format("[!] Raw .bin / signature file not found: '{}'", rec.path));
            continue;
        }
        // The try block sits inside the loop so that an exception costs one recording and the rest
        // still load.
        try {
            const Result<std::vector<std::int8_t>> bytes =
                io.read_prefix(rec.path, HEADLESS_REFERENCE_READ_BYTES);
            if (!bytes) {
                report(fmt::format("[!] Failed loading '{}': {}", rec.path, bytes.error()));
                continue;
            }
            const dsp::TemplateExtraction t = dsp::reference_template_from_bytes(*bytes, bw);
            dsp::HeadlessReferenceSource src;
            src.name = fmt::format("{}: {} ({} MHz)", rec.label, base_name(rec.path),
                                   format_g(rec.freq_mhz));
            src.file = rec.path;
            src.freq_mhz = rec.freq_mhz;
            src.template_1mhz_db = t.template_1mhz_db;
            src.snr_db = t.snr_db;
            src.peak_off = t.peak_offset_mhz;
            report(
                fmt::format(" * Loaded {} | BW={} MHz | Peak Offset={:+.3f} MHz | Template "
                            "SNR={:.1f} dB",
                            src.name, format_g(bw), t.peak_offset_mhz, t.snr_db));
            // Must stay after the report line, which still reads src.name; the move leaves src
            // unusable.
            res.sources.push_back(std::move(src));
        } catch (const std::exception& e) {
            report(fmt::format("[!] Failed loading '{}': {}", rec.path, e.what()));
        }
    }

    // A single source has no partner, so even the matrix heading is left out.
    if (auto_compare && res.sources.size() >= 2) {
        report("");
        report("--- Cross-Comparison Matrix (1 MHz Peak-Centered Multi-Metric, Tab 3) ---");
        res.comparisons = dsp::cross_compare_sources(res.sources);
        for (const dsp::SourceComparison& c : res.comparisons) {
            report(comparison_line(c));
        }
    }

    // Written last so that the file includes the matrix. When nothing loaded no file is made, but
    // the failure lines are still returned in res.report_lines.
    if (disk_logs && log_dir && !res.sources.empty()) {
        // A report that cannot be written must not stop the service.
        (void)io.write_report(*log_dir, res.report_lines);
    }
    return res;
}

}  // namespace orvane::scan
