#pragma once
// Discovery histories for the report tests and the real readers they are
// checked with (poppler's pdftotext, pdffonts and pdfinfo, xmllint, Python).
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "scan/desktop_tracker.h"

namespace orvane::test {

// Reference names that break naive CSV, XML and PDF writers.
inline const std::vector<std::string>& awkward_reference_names() {
    static const std::vector<std::string> names{
        "Drone \"B\", r\xC3\xA9seau",                 // quotes, comma, é
        "line one\nline two",                         // line feed
        "AT&T <uplink> 'x'",                          // XML specials
        "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC 5,8",  // 日本 € and a comma
        "plain_ref.bin",
        "cr\r\nlf, \"both\""};
    return names;
}

// n history records, orders 1..n, cycling through every status, tag, name,
// position and similarity form; every third record has no position.
inline std::vector<scan::DesktopDiscoveryEntry> awkward_history(std::size_t n) {
    static const char* statuses[] = {"Active", "Fading (1/2)", "Inactive", ""};
    static const char* tags[] = {"PRIMARY", "DUPLICATE/HARMONIC", "No Match", "",
                                 "Tag \"q\", \xC3\xA9\nx"};
    const auto& names = awkward_reference_names();
    std::vector<scan::DesktopDiscoveryEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        scan::DesktopDiscoveryEntry e;
        e.order = static_cast<std::int64_t>(i + 1);
        e.freq_mhz = 100.0 + 0.0137 * static_cast<double>(i);
        e.power_db = -60.0 + 0.01 * static_cast<double>(i % 997);
        e.max_db = -30.0 - 0.37 * static_cast<double>(i % 50);
        e.first_pass = static_cast<std::int64_t>(1 + i % 7);
        e.last_pass = e.first_pass + 2;
        e.hits = static_cast<std::int64_t>(1 + i % 13);
        e.status = statuses[i % 4];
        if (e.status == "Inactive") {
            e.faded_pass = e.last_pass + 2;
            e.faded_at = "09:15:00";
        }
        const int sec = static_cast<int>(i % 3600);
        e.first_seen = fmt::format("08:{:02}:{:02}", sec / 60, sec % 60);
        e.last_seen = fmt::format("09:{:02}:{:02}", sec / 60, sec % 60);
        e.match_tag = tags[i % 5];
        // Every name also lands on entries with a position, whatever i % 3.
        e.match_ref = i % 5 == 3 ? std::string() : names[(i / 3) % names.size()];
        if (i % 4 != 1)
            e.match_sim = 50.0 + 0.123 * static_cast<double>(i % 400);
        if (i % 3 != 2) {
            e.lat = 52.0 + 1e-6 * static_cast<double>(i);
            e.lon = -4.0 - 1e-6 * static_cast<double>(i);
            if (i % 2 == 0)
                e.alt = 10.0 + 0.25 * static_cast<double>(i % 8);
            e.gps_mode = "3D Fix";
            e.gps_str = e.alt ? fmt::format("{:.6f}, {:.6f} ({:.1f}m)", *e.lat, *e.lon, *e.alt)
                              : fmt::format("{:.6f}, {:.6f}", *e.lat, *e.lon);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Runs a real reader to its end; its standard output, or a test failure
// carrying what it said.
inline std::string run_reader(const std::vector<std::string>& argv) {
    platform::RunRequest req;
    req.argv = argv;
    req.timeout_sec = 120.0;
    req.max_output_bytes = 64 << 20;
    const platform::RunResult r = platform::run_capture(req);
    if (!r.started()) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << r.error;
        return {};
    }
    if (!r.output.status.ok() || r.output.truncated)
        ADD_FAILURE() << argv[0] << " failed (" << r.output.status.returncode()
                      << "): " << r.output.err;
    return r.output.out;
}

inline std::string read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string out;
    std::array<char, 65536> buf{};
    while (f.read(buf.data(), buf.size()) || f.gcount() > 0)
        out.append(buf.data(), static_cast<std::size_t>(f.gcount()));
    return out;
}

}  // namespace orvane::test
