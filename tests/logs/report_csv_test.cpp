/*
 * Checks the CSV report by letting Python's csv module parse the written file, so that quoting is
 * judged by an independent reader. Histories from the shared fixture go through
 * write_unified_report_csv into a temporary folder and come back as rows of strings by way of
 * JSON. One test compares those rows with the first 21 columns of the summary CSV, the other pins
 * literal cell values. A file must be completely written and closed before Python opens it.
 */
#include "logs/report_csv.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "logs/scan_log_rows.h"
#include "report_fixtures.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

// Every record of the file as Python's csv module reads it, field by field.
std::vector<std::vector<std::string>> python_csv_rows(const std::string& path) {
    // newline='' keeps the line breaks inside quoted fields as they were written, and strict=True
    // turns malformed quoting into an exception. Python then exits with an error, which run_reader
    // records as a test failure.
    const std::string out =
        test::run_reader({"/usr/bin/python3", "-c",
                          "import csv, json, sys\n"
                          "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                          "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                          path});
    // json.dumps escapes non-ASCII characters, so the pipe carries plain ASCII whatever the
    // locale; parsing turns the escapes back into UTF-8.
    return nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
}

TEST(ReportCsv, PythonReadsBackTheSummaryColumnsWithoutTheLastFour) {
    test::TempDir tmp;
    const std::string report = (tmp.path() / "report.csv").string();
    const std::string summary = (tmp.path() / "summary.csv").string();
    // The fixture's statuses repeat every 4 records, its tags every 5 and its names every 18, so
    // 600 records cover the full cycle of 180 more than three times.
    const auto history = test::awkward_history(600);
    ASSERT_TRUE(write_unified_report_csv(report, history));
    std::string summary_text = summary_csv_header();
    for (const auto& e : history)
        summary_text += summary_csv_record(e);
    {
        // The inner block closes the stream, which flushes the text to disk before Python reads
        // it.
        std::ofstream f(summary, std::ios::binary);
        f << summary_text;
    }

    const auto rows = python_csv_rows(report);
    const auto summary_rows = python_csv_rows(summary);
    // A line feed that was not quoted properly would split a record and raise this count.
    ASSERT_EQ(rows.size(), history.size() + 1);
    ASSERT_EQ(summary_rows.size(), rows.size());
    EXPECT_EQ(rows[0], (std::vector<std::string>{
                           "Order",          "Tier",         "Status",       "Frequency_MHz",
                           "Last_Power_dB",  "Max_Power_dB", "Match_Status", "Matched_Reference",
                           "Similarity_Pct", "First_Pass",   "Last_Pass",    "Faded_Pass",
                           "First_Seen",     "Last_Seen",    "Faded_At",     "Hits",
                           "Latitude",       "Longitude",    "Altitude_m",   "GPS_Mode",
                           "GPS_Summary"}));
    // Row 0 is compared too, so the header names must agree as well as the values.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 21u) << r;
        EXPECT_EQ(rows[r],
                  std::vector<std::string>(summary_rows[r].begin(), summary_rows[r].begin() + 21))
            << r;
    }
    // The awkward names come back exactly, line feeds and quotes included.
    for (std::size_t i = 0; i < history.size(); ++i)
        ASSERT_EQ(rows[i + 1][7], history[i].match_ref.empty() ? "--" : history[i].match_ref) << i;

    // Python also accepts bare line feeds, so the line ending is checked on the raw bytes.
    const std::string bytes = test::read_file_bytes(report);
    EXPECT_EQ(bytes.substr(0, 6), "Order,");  // no byte-order mark
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(ReportCsv, RowValues) {
    const auto history = test::awkward_history(3);
    test::TempDir tmp;
    const std::string path = (tmp.path() / "r.csv").string();
    ASSERT_TRUE(write_unified_report_csv(path, history));
    const auto rows = python_csv_rows(path);
    ASSERT_EQ(rows.size(), 4u);
    // Order 2: fading, DUPLICATE/HARMONIC without a similarity, a position without altitude.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2",
                                                 "Tier 1: First Found (#1 - #3)",
                                                 "Fading (1/2)",
                                                 "100.014",
                                                 "-59.99",
                                                 "-30.37",
                                                 "DUPLICATE/HARMONIC",
                                                 "Drone \"B\", r\xC3\xA9seau",
                                                 "",
                                                 "2",
                                                 "4",
                                                 "",
                                                 "08:00:01",
                                                 "09:00:01",
                                                 "",
                                                 "2",
                                                 "52.000001",
                                                 "-4.000001",
                                                 "",
                                                 "3D Fix",
                                                 "52.000001, -4.000001"}));
    // Order 3: inactive with its fade, no position.
    EXPECT_EQ(rows[3][2], "Inactive");
    // First pass 3 gives last pass 5, and the fade comes two passes later, at 7.
    EXPECT_EQ(rows[3][11], "7");
    EXPECT_EQ(rows[3][14], "09:15:00");
    EXPECT_EQ(rows[3][16], "");
    EXPECT_EQ(rows[3][18], "");
    EXPECT_EQ(rows[3][20], "No GPS Fix");
}

}  // namespace
}  // namespace orvane::logs
