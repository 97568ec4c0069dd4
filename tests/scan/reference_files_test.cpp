/*
 * Checks how reference recordings named in the options are loaded, compared with each other and
 * written up as a report. Most tests replace the file system with FakeIo, whose callbacks serve
 * byte vectors from memory and record what the loader asks for and writes. Options go in, and
 * sources, comparisons and report lines come back; the lines may also reach a console stream and a
 * report file. The last test uses the default file access on real files in a temporary directory.
 * A recording that cannot be loaded becomes a report line and does not stop the others.
 */
#include "scan/reference_files.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

namespace orvane::scan {
namespace {

namespace fs = std::filesystem;

// A 4 MSPS recording of one tone at `offset_hz`, with a little noise.
std::vector<std::int8_t> tone_bytes(double offset_hz, std::size_t samples = 50000) {
    std::vector<std::int8_t> b(samples * 2);
    // The fixed seed and the defined wrap-around of unsigned arithmetic make the noise the same on
    // each run.
    std::uint32_t s = 99;
    for (std::size_t k = 0; k < samples; ++k) {
        const double ph = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(k) / 4e6;
        s = s * 1664525u + 1013904223u;
        // The top three bits give 0 to 7, so the jitter is -4 to 3. Added to an amplitude of 60 it
        // stays within -64 to 63, well inside int8_t.
        const int jitter = static_cast<int>(s >> 29) - 4;
        b[2 * k] = static_cast<std::int8_t>(std::lround(60 * std::cos(ph)) + jitter);
        b[2 * k + 1] = static_cast<std::int8_t>(std::lround(60 * std::sin(ph)));
    }
    return b;
}

// In-memory recordings; a path in `unreadable` exists but fails to read.
struct FakeIo {
    std::map<std::string, std::vector<std::int8_t>> files;
    std::set<std::string> unreadable;
    std::vector<std::pair<std::string, std::vector<std::string>>> reports;
    // Remembers the size limit of the latest read, so a test can check how much the loader asked
    // for.
    std::size_t last_max_bytes = 0;

    // The callbacks capture this, so the FakeIo must outlive the ReferenceFileIo it hands out.
    ReferenceFileIo io() {
        ReferenceFileIo r;
        // An unreadable path has to pass this check, or the loader would report it as not found
        // and the read error would stay untested.
        r.is_regular_file = [this](const std::string& p) {
            return files.count(p) > 0 || unreadable.count(p) > 0;
        };
        r.read_prefix = [this](const std::string& p, std::size_t max) {
            last_max_bytes = max;
            if (unreadable.count(p))
                return Result<std::vector<std::int8_t>>::fail("Permission denied");
            // The whole recording comes back whatever the limit is. A path that was not registered
            // makes at() throw, so the loader must ask is_regular_file first.
            return Result<std::vector<std::int8_t>>::ok(files.at(p));
        };
        r.write_report = [this](const std::string& dir, const std::vector<std::string>& lines) {
            reports.emplace_back(dir, lines);
            return Status::ok();
        };
        return r;
    }
};

TEST(HeadlessSources, OneRecordingLoadsWithoutComparison) {
    FakeIo fake;
    fake.files["/data/cap_a.bin"] = tone_bytes(0.3e6);
    HeadlessCompareOptions o;
    // The spaces around the path must be trimmed, both for the lookup in the fake and for the
    // stored file name.
    o.bin1 = "  /data/cap_a.bin ";
    const auto r =
        _headless_load_and_compare_sources(o, std::string("/logs"), true, nullptr, fake.io());
    ASSERT_EQ(r.sources.size(), 1u);
    // The test sets no frequency, so the 19 MHz in the name is the default for input 1.
    EXPECT_EQ(r.sources[0].name, "Input 1: cap_a.bin (19 MHz)");
    EXPECT_EQ(r.sources[0].file, "/data/cap_a.bin");
    EXPECT_EQ(r.sources[0].template_1mhz_db.size(), 1000u);
    EXPECT_NEAR(r.sources[0].peak_off, 0.3, 0.002);
    // At two bytes per sample the limit is 1,000,000 samples, or 0.25 s at 4 MSPS.
    EXPECT_EQ(fake.last_max_bytes, 2'000'000u);
    EXPECT_TRUE(r.comparisons.empty());
    ASSERT_EQ(fake.reports.size(), 1u);
    EXPECT_EQ(fake.reports[0].first, "/logs");
    const auto& lines = fake.reports[0].second;
    // A title, a line with time and bandwidth, and one line for the loaded file.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=== Orvane-Client V3 — Pre-Sweep Tab 1/Tab 3 Signature Analysis ===");
    EXPECT_TRUE(lines[1].starts_with("Timestamp (UTC): ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" | Input BW: 4 MHz")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(
        " * Loaded Input 1: cap_a.bin (19 MHz) | BW=4 MHz | Peak Offset=+0.30"))
        << lines[2];
}

TEST(HeadlessSources, SigFileValuesAndComparison) {
    FakeIo fake;
    fake.files["/data/a.bin"] = tone_bytes(0.3e6);
    fake.files["/data/odd:name.bin"] = tone_bytes(-0.5e6);
    fake.files["/data/b.bin"] = tone_bytes(0.1e6);
    HeadlessCompareOptions o;
    o.silent_compare = false;
    // Each value is split at its first colon, so a path may contain further colons, and spaces
    // around the path are dropped. The middle two entries are refused for different reasons, one
    // for the missing colon and one for its frequency.
    o.sig_file = {"433.92:/data/a.bin", "no-colon-here", "abc:/data/b.bin",
                  "868: /data/odd:name.bin "};
    o.auto_compare = true;
    std::ostringstream console;
    const auto r = _headless_load_and_compare_sources(o, std::nullopt, true, &console, fake.io());
    ASSERT_EQ(r.sources.size(), 2u);
    EXPECT_EQ(r.sources[0].name, "Sig 1: a.bin (433.92 MHz)");
    // The number in the name is the position in the option list, so skipped entries leave a gap: 1
    // is followed by 4.
    EXPECT_EQ(r.sources[1].name, "Sig 4: odd:name.bin (868 MHz)");
    // Two sources make one pair.
    ASSERT_EQ(r.comparisons.size(), 1u);
    EXPECT_EQ(r.comparisons[0].name1, r.sources[0].name);
    EXPECT_TRUE(fake.reports.empty());  // no log directory
    const std::string out = console.str();
    EXPECT_NE(out.find("[!] Skipping invalid --sig-file 'no-colon-here' (expected FREQ_MHZ:PATH)"),
              std::string::npos);
    EXPECT_EQ(out.find("abc"), std::string::npos);  // a bad frequency is skipped silently
    EXPECT_NE(out.find("--- Cross-Comparison Matrix (1 MHz Peak-Centered Multi-Metric, Tab 3) ---"),
              std::string::npos);
    EXPECT_NE(out.find(" * Sig 1: a.bin (433.92 MHz) vs Sig 4: odd:name.bin (868 MHz): Composite "),
              std::string::npos)
        << out;
}

TEST(HeadlessSources, AutoCompareFollowsTheInputsGiven) {
    FakeIo fake;
    fake.files["/a"] = tone_bytes(0.3e6);
    fake.files["/b"] = tone_bytes(-0.2e6);
    HeadlessCompareOptions sig_only;
    // auto_compare is left unset here: signature files alone do not start a comparison, while bin1
    // together with bin2 does. An explicit value overrides this choice.
    sig_only.sig_file = {"100:/a", "200:/b"};
    EXPECT_TRUE(_headless_load_and_compare_sources(sig_only, std::nullopt, true, nullptr, fake.io())
                    .comparisons.empty());
    HeadlessCompareOptions bins;
    bins.bin1 = "/a";
    bins.bin2 = "/b";
    // A bandwidth of 0 falls back to 4 MHz, while 0.2 further down is raised to the minimum of
    // 0.5.
    bins.input_bw = 0.0;
    const auto r = _headless_load_and_compare_sources(bins, std::nullopt, true, nullptr, fake.io());
    EXPECT_EQ(r.comparisons.size(), 1u);
    EXPECT_EQ(r.sources[1].name, "Input 2: b (39 MHz)");
    EXPECT_NE(r.report_lines[1].find("Input BW: 4 MHz"), std::string::npos);
    bins.auto_compare = false;
    bins.input_bw = 0.2;
    const auto off =
        _headless_load_and_compare_sources(bins, std::nullopt, true, nullptr, fake.io());
    EXPECT_EQ(off.sources.size(), 2u);
    EXPECT_TRUE(off.comparisons.empty());
    EXPECT_NE(off.report_lines[1].find("Input BW: 0.5 MHz"), std::string::npos);
}

TEST(HeadlessSources, MissingAndUnreadableRecordingsBecomeReportLines) {
    FakeIo fake;
    fake.unreadable.insert("/locked.bin");
    HeadlessCompareOptions o;
    o.bin1 = "/nowhere.bin";
    o.bin2 = "/locked.bin";
    const auto r =
        _headless_load_and_compare_sources(o, std::string("/logs"), true, nullptr, fake.io());
    EXPECT_TRUE(r.sources.empty());
    // The title and the time line come first even when nothing loads, so the two failures stand at
    // index 2 and 3.
    ASSERT_EQ(r.report_lines.size(), 4u);
    EXPECT_EQ(r.report_lines[2], "[!] Raw .bin / signature file not found: '/nowhere.bin'");
    EXPECT_EQ(r.report_lines[3], "[!] Failed loading '/locked.bin': Permission denied");
    EXPECT_TRUE(fake.reports.empty());  // nothing loaded: no report file
}

TEST(HeadlessSources, DefaultIoWritesTheReportFileAndSurvivesRealFiles) {
    // The process id keeps test processes that run at the same time in separate directories; the
    // removal below clears leftovers from a process that had the same id.
    const fs::path dir =
        fs::temp_directory_path() / ("orvane_ref_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path rec = dir / "rec.bin";
    {
        const auto bytes = tone_bytes(0.25e6);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it.
        std::ofstream(rec, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    HeadlessCompareOptions o;
    o.bin1 = rec.string();
    o.bin2 = (dir / "missing.bin").string();
    o.sig_file = {"5:" + dir.string()};  // a directory is not a regular file
    // Neither level exists yet, so the default writer has to create the parent directory as well.
    const fs::path logs = dir / "logs" / "nested";
    const auto r = _headless_load_and_compare_sources(o, logs.string());
    ASSERT_EQ(r.sources.size(), 1u);
    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(logs))
        written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    const std::string fname = written[0].filename().string();
    EXPECT_TRUE(fname.starts_with("signature_compare_") && fname.ends_with(".txt")) << fname;
    // The time stamp differs on each run, so only the length is compared, against a sample name of
    // the same pattern.
    EXPECT_EQ(fname.size(), std::string("signature_compare_20240101_120000.txt").size());
    std::ifstream in(written[0]);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected;
    // The file must hold the returned lines in order, each ended by a newline.
    for (const auto& l : r.report_lines)
        expected += l + "\n";
    EXPECT_EQ(text.str(), expected);
    // A log directory that cannot be created is ignored.
    const auto again = _headless_load_and_compare_sources(o, (rec / "sub").string());
    // rec is a regular file, so no directory can be created below it; the recording must load all
    // the same.
    EXPECT_EQ(again.sources.size(), 1u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::scan
