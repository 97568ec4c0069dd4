/*
 * Runs the log writer on real temporary directories and checks the files it leaves behind. The
 * test thread queues activity lines, event rows and summaries, and the writer's own thread puts
 * them on disk, so a test either stops the writer before reading or polls for the result. A fixed
 * session id makes the file names known in advance, and writers given the same id and directory
 * continue the same files. Fake clocks, where passed, fix the stamps and the summary interval.
 * Failures are provoked with real obstacles in the file system, and a FIFO holds the writer thread
 * inside an open call to fill its queue.
 */
#include "logs/scan_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread_priority.h"
#include "base/utc_time.h"
#include "file_text.h"
#include "logs/log_rotation.h"
#include "npz_probe.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SID = "20250314_083012";

using test::read_all;

// Splits at CR LF without looking at quotes, so a bare line feed inside a quoted field does not
// end a record. The pieces come back without their CR LF; leftover text is reported as a non-fatal
// failure, and an empty text gives no records.
std::vector<std::string> crlf_records(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "text after the last CR LF";
    return out;
}

// An activity message that carries its own line break counts as two lines here. A last line
// without a line feed is still returned.
std::vector<std::string> lf_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Drops the two characters of the CR LF, to match what crlf_records returns.
std::string header_line() {
    const std::string h = events_csv_header();
    return h.substr(0, h.size() - 2);
}

// Sets a capture time half a second before the event, so the fallbacks for a missing one do not
// come into play. There is no match, fix or diagnostic text, which leaves the record free of
// fields that need quoting.
scan::SignalEventRow event_row(const std::string& event, std::int64_t order, double freq_mhz) {
    scan::SignalEventRow row;
    row.event = event;
    row.event_epoch = 1741941012.0;
    row.entry.order = order;
    row.entry.freq_mhz = freq_mhz;
    row.entry.first_pass = 1;
    row.entry.last_pass = 1;
    row.entry.hits = 1;
    row.entry.captured_epoch = 1741941011.5;
    return row;
}

// Waits for a condition the writer thread brings about, up to 10 s.
template <typename F>
bool eventually(F&& done) {
    // Measured on the steady clock, so a change of the system time cannot stretch or cut the wait.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try after the deadline covers a thread that was held up during the final sleep. The
    // condition is not called again once it has been true, so it may take something away, such as
    // a failure message.
    return done();
}

// Threads of this process named as the log writer.
long writer_threads() {
    long n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        // Linux keeps at most 15 characters of a thread name, and the name compared below has
        // exactly 15. The comm file ends in a line feed, which is cut off before comparing.
        std::string comm = read_all(t.path() / "comm");
        n += comm.substr(0, comm.find('\n')) == "hackrf_log_writ" ? 1 : 0;
    }
    return n;
}

// The nice value of the thread of this process named as the log writer; none
// while there is no such thread.
std::optional<int> writer_thread_nice() {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        const std::string comm = read_all(t.path() / "comm");
        if (comm.substr(0, comm.find('\n')) != "hackrf_log_writ")
            continue;
        // Fields after the name's closing parenthesis start at the state; the
        // nice value is the 17th of them.
        const std::string stat = read_all(t.path() / "stat");
        // Searching for the last parenthesis keeps the field count right even if the thread name
        // itself contains spaces or parentheses.
        std::istringstream in(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int i = 0; i < 17 && in >> field; ++i) {
        }
        return std::stoi(field);
    }
    return std::nullopt;
}

// Time stands still until a test moves it. The values are atomic so that a test can change them
// while another thread reads them.
struct FakeClocks {
    std::atomic<double> wall{1741941012.0};
    std::atomic<double> mono{500.0};
};

// The clock functions keep the bare pointer, so the FakeClocks object must outlive the writer;
// tests declare it first for that reason of destruction order. Without clocks the options keep
// their default time sources.
ScanLogOptions options_in(const fs::path& dir, FakeClocks* clocks = nullptr) {
    ScanLogOptions o;
    o.log_dir = dir.string();
    o.session_id = SID;
    if (clocks) {
        o.wall_epoch = [clocks] { return clocks->wall.load(); };
        o.monotonic_sec = [clocks] { return clocks->mono.load(); };
    }
    return o;
}

TEST(ScanLogWriter, NothingIsCreatedUntilTheFirstWriteAndPathsAreAbsolute) {
    // The directory is relative to the working directory, outside any temporary one. The process
    // id in its name keeps parallel runs from seeing each other's directory.
    const std::string rel = "scan_logs_unused_" + std::to_string(::getpid());
    ScanLogOptions o;
    o.log_dir = rel;
    ScanLogWriter w(o);
    EXPECT_TRUE(fs::path(w.log_dir()).is_absolute());
    EXPECT_EQ(fs::path(w.log_dir()).filename(), rel);
    EXPECT_EQ(w.dump_dir(), (fs::path(w.log_dir()) / "fft_20mhz_dumps").string());
    // No session id was given, so the writer made one itself, in the usual 15-character form.
    EXPECT_EQ(w.session_id().size(), 15u);
    EXPECT_TRUE(w.stop());
    EXPECT_FALSE(fs::exists(w.log_dir()));
}

TEST(ScanLogWriter, WritesActivityAndEventsWithOneHeader) {
    test::TempDir tmp;
    FakeClocks clocks;
    ScanLogWriter w(options_in(tmp.path() / "scan_logs", &clocks));
    // Puts down the header before there is any event. The three records counted at the end, one
    // header and two rows, show that the first event does not add a second header.
    w._ensure_scan_log_files();
    ASSERT_TRUE(eventually([&] { return fs::exists(w.current_paths().events); }));
    EXPECT_EQ(read_all(w.current_paths().events), events_csv_header());

    EXPECT_TRUE(w._append_activity_log_file("[*] Scan started"));
    EXPECT_TRUE(w._append_signal_event_csv(event_row("NEW", 1, 2437.1234)));
    // The first line must keep its 08:30:12.000 stamp although the clock moves before the writer
    // has necessarily reached it: stamps belong to the moment of queueing, not of writing.
    clocks.wall = 1741941013.5;
    EXPECT_TRUE(w._append_activity_log_file("[+] NEW: 2437.12 MHz, \"é\""));
    EXPECT_TRUE(w._append_signal_event_csv(event_row("MATCH", 1, 2437.1234)));
    ASSERT_TRUE(w.stop());

    const ScanLogPaths p = scan_log_paths((tmp.path() / "scan_logs").string(), SID);
    // Comma, quotes and é appear as given: the activity log is plain text without CSV quoting.
    EXPECT_EQ(read_all(p.activity),
              "[2025-03-14T08:30:12.000Z] [*] Scan started\n"
              "[2025-03-14T08:30:13.500Z] [+] NEW: 2437.12 MHz, \"é\"\n");
    const auto rec = crlf_records(read_all(p.events));
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0], header_line());
    EXPECT_EQ(rec[1].substr(0, 4), "NEW,");
    EXPECT_EQ(rec[2].substr(0, 6), "MATCH,");
    // No summary was handed over, so its file must not appear merely because the other two did.
    EXPECT_FALSE(fs::exists(p.summary));
    // A stopped writer takes nothing more.
    EXPECT_FALSE(w._append_activity_log_file("late"));
    const std::vector<std::string> late{"late 1", "late 2"};
    EXPECT_EQ(w.append_activity_log_lines(late), 0u);
}

TEST(ScanLogWriter, LinesQueuedTogetherKeepTheirOrderAndOwnStamps) {
    test::TempDir tmp;
    FakeClocks clocks;
    ScanLogWriter w(options_in(tmp.path(), &clocks));
    EXPECT_TRUE(w._append_activity_log_file("[*] before"));
    // Each line is stamped when it is queued, as one by one.
    int stamped = 0;
    // The second writer has the same session id, so it needs a directory of its own to keep both
    // activity logs apart.
    ScanLogOptions o = options_in(tmp.path() / "stamps");
    // Each read of the clock moves it on by 0.25 s, giving .000, .250 and .500 for three lines. A
    // single stamp for the whole group, or an extra read in between, would change the expected
    // text.
    o.wall_epoch = [&stamped] { return 1741941012.0 + 0.25 * stamped++; };
    ScanLogWriter stamps(o);
    const std::vector<std::string> lines{"[NEW #1] a", "[NEW #2] b", "\n[✓] c"};
    EXPECT_EQ(w.append_activity_log_lines(lines), 3u);
    EXPECT_EQ(stamps.append_activity_log_lines(lines), 3u);
    // An empty group is accepted as zero lines and must leave no trace between "[NEW #2] b" and
    // "[*] after".
    EXPECT_EQ(w.append_activity_log_lines(std::vector<std::string>{}), 0u);
    EXPECT_TRUE(w._append_activity_log_file("[*] after"));
    ASSERT_TRUE(w.stop());
    ASSERT_TRUE(stamps.stop());
    EXPECT_EQ(read_all(scan_log_paths(tmp.path().string(), SID).activity),
              "[2025-03-14T08:30:12.000Z] [*] before\n"
              "[2025-03-14T08:30:12.000Z] [NEW #1] a\n"
              "[2025-03-14T08:30:12.000Z] [NEW #2] b\n"
              "[2025-03-14T08:30:12.000Z] \n[✓] c\n"
              "[2025-03-14T08:30:12.000Z] [*] after\n");
    EXPECT_EQ(read_all(scan_log_paths((tmp.path() / "stamps").string(), SID).activity),
              "[2025-03-14T08:30:12.000Z] [NEW #1] a\n"
              "[2025-03-14T08:30:12.250Z] [NEW #2] b\n"
              "[2025-03-14T08:30:12.500Z] \n[✓] c\n");
}

TEST(ScanLogWriter, TrackerDeltasReachTheEventsFile) {
    test::TempDir tmp;
    diag::RFDiagnosticAnalyzer diagnostics{false, "tag", 0.5};
    scan::DesktopTracker tracker{diagnostics};
    ScanLogWriter w(options_in(tmp.path()));
    scan::ScanSettings settings;
    // The delta of a scan start adds no event rows: the five records counted below are the header,
    // one row from the first batch and three from the second.
    w.apply_delta(tracker.begin_scan(settings), tracker);
    scan::DetectionItem item;
    item.freq_mhz = 433.92;
    item.power_db = -40.0;
    const scan::TrackerDelta d = tracker._register_unified_batch_ui(
        scan::DetectionBatch{{item}, 1, false}, scan::FixSnapshot{}, scan::UpstreamFilters{});
    ASSERT_EQ(d.event_rows.size(), 1u);
    w.apply_delta(d, tracker);
    EXPECT_TRUE(w.summary_dirty());
    // A batch's rows, in the order of its detections.
    std::vector<scan::DetectionItem> items(3, item);
    // The frequencies are neither rising nor falling, so a writer or tracker that sorted the rows
    // would fail the check by position below.
    items[0].freq_mhz = 868.3;
    items[1].freq_mhz = 100.1;
    items[2].freq_mhz = 2437.12;
    const scan::TrackerDelta d3 = tracker._register_unified_batch_ui(
        scan::DetectionBatch{items, 1, false}, scan::FixSnapshot{}, scan::UpstreamFilters{});
    ASSERT_EQ(d3.event_rows.size(), 3u);
    w.apply_delta(d3, tracker);
    ASSERT_TRUE(w.stop());
    const auto rec = crlf_records(read_all(w.current_paths().events));
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec[1].substr(0, 4), "NEW,");
    EXPECT_NE(rec[1].find(",433.92,-40.00,"), std::string::npos) << rec[1];
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec[2 + i].substr(0, 4), "NEW,");
        // The braces print the shortest form, such as 868.3, which is also how the CSV writes a
        // frequency without trailing zeros.
        EXPECT_NE(rec[2 + i].find(fmt::format(",{},-40.00,", items[i].freq_mhz)),
                  std::string::npos)
            << rec[2 + i];
    }
}

TEST(LogRotation, KeepsFiveGenerationsNewestFirst) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "signal_activity_x.log").string();
    EXPECT_FALSE(rotate_file_if_needed(path, 10, 5));  // missing file
    for (int gen = 1; gen <= 7; ++gen) {
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before the size is checked. With a one-digit number the text is 13 bytes long, just
        // enough for the limit of 13 used below.
        std::ofstream(path, std::ios::binary) << "generation " << gen << "\n";
        EXPECT_FALSE(rotate_file_if_needed(path, 1000, 5));  // below the limit
        EXPECT_TRUE(rotate_file_if_needed(path, 13, 5)) << gen;
        // Rotation moves the live file away and does not create a new one; that is left to whoever
        // writes next.
        EXPECT_FALSE(fs::exists(path));
    }
    // Seven rotations: .1 is the newest (7) .. .5 the oldest kept (3).
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(read_all(path + "." + std::to_string(n)),
                  "generation " + std::to_string(8 - n) + "\n");
    EXPECT_FALSE(fs::exists(path + ".6"));
    std::ofstream(path, std::ios::binary) << "exactly 13 b\n";  // 13 bytes reach the limit
    EXPECT_TRUE(rotate_file_if_needed(path, 13, 5));
    EXPECT_EQ(read_all(path + ".1"), "exactly 13 b\n");
}

TEST(ScanLogWriter, RotatedFilesStartOverAndEventsGetTheirHeaderAgain) {
    test::TempDir tmp;
    // Each writer below writes one batch: rotation is checked before a batch.
    auto options = options_in(tmp.path());
    // Each activity line takes 27 bytes of stamp, 14 of label, 80 dots and a line feed, 122 in
    // all. Three of them make 366 bytes, over this limit, so the file one writer leaves is due for
    // rotation when the next one writes.
    options.rotate_max_bytes = 300;
    // Nine batches cause eight rotations, more than the five generations kept, so the oldest ones
    // must have been dropped.
    for (int batch = 0; batch < 9; ++batch) {
        ScanLogWriter w(options);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(w._append_activity_log_file("batch " + std::to_string(batch) + " line " +
                                                    std::to_string(i) + std::string(80, '.')));
            ASSERT_TRUE(w._append_signal_event_csv(event_row("NEW", batch * 3 + i + 1, 100.0)));
        }
        ASSERT_TRUE(w.stop());
    }
    const ScanLogPaths p = scan_log_paths(tmp.path().string(), SID);
    for (const std::string& live : {p.activity, p.events}) {
        SCOPED_TRACE(live);
        EXPECT_TRUE(fs::exists(live));
        EXPECT_FALSE(fs::exists(live + ".6"));
        for (int n = 1; n <= 5; ++n)
            EXPECT_TRUE(fs::exists(live + "." + std::to_string(n))) << n;
        // Past the limit by at most one batch.
        EXPECT_LT(fs::file_size(live + ".1"), 300u + 1000u);
    }
    // The live events file and every generation begin with the header.
    for (const std::string& f : {p.events, p.events + ".1", p.events + ".5"}) {
        const auto rec = crlf_records(read_all(f));
        ASSERT_FALSE(rec.empty()) << f;
        EXPECT_EQ(rec[0], header_line()) << f;
        EXPECT_EQ(std::count(rec.begin(), rec.end(), header_line()), 1) << f;
    }
    // The newest lines are in the live file, the ones before in .1.
    EXPECT_EQ(lf_lines(read_all(p.activity)).back().substr(27, 14), "batch 8 line 2");
    const auto older = lf_lines(read_all(p.activity + ".1"));
    EXPECT_EQ(older.front().substr(27, 7), "batch 7");
}

TEST(ScanLogWriter, SummaryIsRewrittenWholeAndOnlyWhenThereIsHistory) {
    test::TempDir tmp;
    FakeClocks clocks;
    const ScanLogPaths p = scan_log_paths(tmp.path().string(), SID);
    std::vector<scan::DesktopDiscoveryEntry> history;
    for (int i = 1; i <= 3; ++i)
        history.push_back(event_row("NEW", i, 100.0 + i).entry);
    // Marks the first entry as faded, so that the summary has to carry an inactive signal as well
    // as the active ones.
    history[0].status = "Inactive";
    history[0].faded_pass = 4;
    history[0].faded_at = "08:31:00";
    {
        ScanLogWriter w(options_in(tmp.path(), &clocks));
        // An empty history writes nothing, and the flag is cleared.
        w._mark_summary_csv_dirty();
        EXPECT_TRUE(w.summary_flush_due());
        // Being handed an empty history does not count as a write, so it clears the flag without
        // starting the one-minute wait. Otherwise the first real summary would be held back.
        w._flush_summary_csv_async({});
        EXPECT_FALSE(w.summary_dirty());
        w._mark_summary_csv_dirty();
        EXPECT_TRUE(w.summary_flush_due());  // still no write made
        w._flush_summary_csv_async(history);
        // At most once a minute.
        w._mark_summary_csv_dirty();
        // The write was made with the monotonic clock at 500, so 559.9 is 59.9 s later and still
        // too early, while 560.0 is exactly one minute and already due.
        clocks.mono = 559.9;
        EXPECT_FALSE(w.summary_flush_due());
        clocks.mono = 560.0;
        EXPECT_TRUE(w.summary_flush_due());
        ASSERT_TRUE(w.stop());
    }
    auto rows = crlf_records(read_all(p.summary));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0] + "\r\n", summary_csv_header());
    EXPECT_EQ(rows[1] + "\r\n", summary_csv_record(history[0]));
    EXPECT_NE(rows[1].find(",Inactive,"), std::string::npos);
    EXPECT_NE(rows[1].find(",4,"), std::string::npos);
    // The summary goes to this name first and then takes the place of the real file, so a finished
    // write leaves nothing behind under it.
    EXPECT_FALSE(fs::exists(p.summary + ".tmp"));

    {
        // A later flush with an empty history leaves the file as it was; the
        // final summary replaces it whole.
        ScanLogWriter w(options_in(tmp.path(), &clocks));
        w._flush_summary_csv_async({});
        ASSERT_TRUE(w.stop());
        EXPECT_EQ(crlf_records(read_all(p.summary)).size(), 4u);
    }
    {
        ScanLogWriter w(options_in(tmp.path(), &clocks));
        // Shrinking the history to one entry tells replacing from appending: two records remain,
        // the header and one row, where the file had four.
        history.resize(1);
        w._write_summary_csv_log(history);
        ASSERT_TRUE(w.stop());
        EXPECT_EQ(crlf_records(read_all(p.summary)).size(), 2u);
    }
}

TEST(ScanLogWriter, FailedSummaryWriteKeepsTheOldFileAndSaysSo) {
    test::TempDir tmp;
    const ScanLogPaths p = scan_log_paths(tmp.path().string(), SID);
    const std::string old = summary_csv_header() + summary_csv_record(event_row("NEW", 1, 1).entry);
    std::ofstream(p.summary, std::ios::binary) << old;
    // A non-empty directory under the temporary name blocks the write: it cannot be opened as a
    // file, and a plain remove or a rename over it fails too. This works for root as well, unlike
    // taking away permissions.
    fs::create_directories(p.summary + ".tmp/blocked");
    ScanLogWriter w(options_in(tmp.path()));
    // Two entries are offered where the old file has one, so a summary that got through would
    // differ from the old text.
    w._write_summary_csv_log({event_row("NEW", 1, 1).entry, event_row("NEW", 2, 2).entry});
    std::optional<std::string> msg;
    // Taking the message also removes it from the writer, so the condition stores it in msg for
    // the checks that follow.
    ASSERT_TRUE(eventually([&] { return (msg = w.take_failure_message()).has_value(); }));
    EXPECT_NE(msg->find("[!] Scan log files turned off"), std::string::npos) << *msg;
    EXPECT_EQ(read_all(p.summary), old);
    ASSERT_TRUE(w.stop());
}

TEST(ScanLogWriter, UnusableLogDirectoryTurnsLoggingOffWithOneMessage) {
    struct Case {
        const char* name;
        // Runs inside a fresh temporary directory for each case, sets up the obstacle and returns
        // the path to log to.
        std::function<fs::path(const fs::path&)> make;  // the log directory to use
        bool needs_unprivileged;
    };
    const std::vector<Case> cases = {
        {"a parent that is a regular file",
         [](const fs::path& d) {
             // A regular file cannot have children, so creating the log directory itself fails,
             // for root too.
             std::ofstream(d / "plain") << "x";
             return d / "plain" / "scan_logs";
         },
         false},
        {"an activity log that is a directory",
         [](const fs::path& d) {
             // Here the log directory is fine and it is opening the activity log that fails, since
             // its path names a directory.
             fs::create_directories(d / "logs" / ("signal_activity_" + std::string(SID) + ".log"));
             return d / "logs";
         },
         false},
        {"a directory without write permission",
         [](const fs::path& d) {
             fs::create_directories(d / "ro");
             // The directory already exists and can be entered, so the failure comes when a file
             // is to be created in it.
             fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
             return d / "ro";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_unprivileged && ::geteuid() == 0) {
            // Permissions do not hold back root; the other cases cover it.
            std::cout << "[ SKIPPED  ] " << c.name << ": running as root\n";
            continue;
        }
        test::TempDir tmp;
        FakeClocks clocks;
        ScanLogWriter w(options_in(c.make(tmp.path()), &clocks));
        EXPECT_TRUE(w.logging_enabled());
        w._ensure_scan_log_files();
        // The writer may already have failed on the files by now, so whether this
        // line is still taken is a race; what matters is the one message below.
        (void)w._append_activity_log_file("[*] Scan started");
        std::optional<std::string> msg;
        ASSERT_TRUE(eventually([&] { return (msg = w.take_failure_message()).has_value(); }));
        EXPECT_EQ(msg->rfind("[!] Scan log files turned off: ", 0), 0u) << *msg;
        // Looks for the log directory in the message by its part below the temporary directory.
        // This relies on log_dir() starting with the text of that path.
        EXPECT_NE(msg->find(w.log_dir().substr(tmp.path().string().size())), std::string::npos)
            << *msg;
        // Off: nothing more is taken, and no second message follows.
        EXPECT_FALSE(w.logging_enabled());
        EXPECT_FALSE(w._append_activity_log_file("[+] NEW"));
        EXPECT_FALSE(w._append_signal_event_csv(event_row("NEW", 1, 1)));
        w._flush_summary_csv_async({event_row("NEW", 1, 1).entry});
        // Gives the writer thread time to raise a second message from the calls above; checking at
        // once could pass before it had run.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(w.take_failure_message().has_value());
        // A new log session tries again.
        clocks.wall = clocks.wall + 5.0;
        w._rotate_scan_log_session();
        EXPECT_NE(w.session_id(), SID);
        EXPECT_TRUE(w.logging_enabled());
        // The result tells whether the thread ended in time, not whether logging had failed
        // before.
        EXPECT_TRUE(w.stop());
    }
}

// A writer stuck on the disk: the activity log is a FIFO nobody reads yet.
class StuckWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        fifo_ = scan_log_paths(tmp_.path().string(), SID).activity;
        // Must exist before a writer is created, so that the writer finds a FIFO under the
        // activity log's name instead of creating a regular file. Opening a FIFO for writing
        // blocks until some process opens it for reading.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    // Reads the FIFO until told to stop; counts the lines that came through.
    void start_reader() {
        reader_ = std::thread([this] {
            // With O_NONBLOCK the open returns at once even if no writer is there yet, and an
            // empty FIFO does not hold up the read, so the stop flag is looked at regularly.
            const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
            char buf[65536];
            while (fd >= 0) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    lines_ += std::count(buf, buf + n, '\n');
                } else if (stop_reader_) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    // Runs after a failed ASSERT as well. The reader must be joined here, because destroying a
    // std::thread that is still joinable ends the process.
    void TearDown() override {
        stop_reader_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    test::TempDir tmp_;
    std::string fifo_;
    std::thread reader_;
    std::atomic<bool> stop_reader_{false};
    std::atomic<long> lines_{0};
};

TEST_F(StuckWriter, QueueHoldsAtMost4000ItemsAndStopReturnsInTime) {
    ScanLogWriter w(options_in(tmp_.path()));
    ASSERT_TRUE(w._append_activity_log_file("first"));
    // The writer takes that line and blocks opening the FIFO.
    ASSERT_TRUE(eventually([&] { return w.queued_items() == 0; }));
    long accepted = 1;
    for (int i = 0; i < 10000; ++i)
        accepted += w._append_activity_log_file("burst " + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 1 + 4000);
    EXPECT_EQ(w.queued_items(), 4000u);
    // Lines queued together stop at the same bound.
    const std::vector<std::string> more(3, "more");
    EXPECT_EQ(w.append_activity_log_lines(more), 0u);
    EXPECT_EQ(w.queued_items(), 4000u);

    // The close of the window waits its bound, not for the disk.
    const auto s0 = Clock::now();
    EXPECT_FALSE(w.stop(0.2));
    const double stop_sec = std::chrono::duration<double>(Clock::now() - s0).count();
    // The lower bound shows that stop did wait and leaves some slack below 0.2 s; the upper one
    // allows for a slow machine but not for a wait without end.
    EXPECT_GE(stop_sec, 0.15);
    EXPECT_LT(stop_sec, 1.0);

    // Once the disk answers, the writer it left behind writes what it took.
    start_reader();
    EXPECT_TRUE(eventually([&] { return lines_.load() == accepted; })) << lines_.load();
    // The thread outlived the failed stop. Waiting for it here keeps it from still writing when
    // the temporary directory goes away, and from being counted by a later test.
    EXPECT_TRUE(eventually([] { return writer_threads() == 0; }));
}

TEST(ScanLogWriter, WriterThreadCarriesItsNameAndStopJoinsIt) {
    test::TempDir tmp;
    // The count covers the whole process, so a writer thread left over from an earlier test would
    // spoil the checks below.
    ASSERT_EQ(writer_threads(), 0);
    ScanLogWriter w(options_in(tmp.path()));
    EXPECT_EQ(writer_threads(), 1);
    // It steps aside for the GUI thread that queues its work.
    const int mine = current_thread_nice();
    // Polled, because the thread may take its name before it lowers its priority. 19 is the
    // highest nice value Linux has, so a test already running at 19 expects 19. The -100 in the
    // failure text means no such thread was found, as it lies outside the range of nice values.
    EXPECT_TRUE(eventually([mine] {
        return writer_thread_nice() == std::min(19, mine + BACKGROUND_NICE_STEPS);
    })) << writer_thread_nice().value_or(-100)
        << " against " << mine;
    // Linux keeps the nice value per thread, so the writer's change must not show on the thread
    // that created it.
    EXPECT_EQ(current_thread_nice(), mine);
    EXPECT_TRUE(w.stop());
    EXPECT_EQ(writer_threads(), 0);
}

TEST(ScanLogWriterConcurrency, ProducersDumpsAndWriterRunTogether) {
    test::TempDir tmp;
    FakeClocks clocks;
    auto options = options_in(tmp.path(), &clocks);
    options.rotate_max_bytes = 64 * 1024;
    ScanLogWriter w(options);
    const std::string first_sid = w.session_id();

    // DSP workers write dumps while the GUI thread logs.
    std::atomic<int> dump_failures{0};
    std::vector<std::thread> dsp;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the threads run. Failures are
        // counted in an atomic and checked after the join. There is no ASSERT between here and the
        // join: an early return would destroy running threads and end the process.
        dsp.emplace_back([&, t] {
            const std::vector<float> psd(512, -60.0f);
            for (int i = 0; i < 40; ++i) {
                if (!w._save_20mhz_fft_dump(100e6 + 20e6 * t, 120e6 + 20e6 * t, psd, i + 1))
                    ++dump_failures;
            }
        });
    }
    std::vector<std::string> sids{first_sid};
    // Counted per session and by what was accepted, not by what was offered, since a full queue
    // may refuse some of the 3000 rounds.
    std::vector<long> accepted(2, 0);
    std::vector<long> events(2, 0);
    for (int i = 0; i < 3000; ++i) {
        if (i == 1500) {
            // Handed over before the rotation, so it must land in the first session's summary
            // although the session changes right after it.
            w._write_summary_csv_log({event_row("NEW", 1, 1).entry});
            clocks.wall = clocks.wall + 10.0;
            w._rotate_scan_log_session();
            sids.push_back(w.session_id());
        }
        const std::size_t s = sids.size() - 1;
        accepted[s] += w._append_activity_log_file("line " + std::to_string(i)) ? 1 : 0;
        events[s] += w._append_signal_event_csv(event_row("NEW", i + 1, 100.0)) ? 1 : 0;
        if (i % 100 == 0)
            w._flush_summary_csv_async({event_row("NEW", i + 1, 100.0).entry});
        // Short pauses let the writer drain the queue in between, so that queueing and writing
        // overlap.
        if (i % 500 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : dsp)
        t.join();
    // The wait is generous because up to 4000 items may still be in the queue.
    ASSERT_TRUE(w.stop(10.0));
    EXPECT_EQ(dump_failures.load(), 0);
    EXPECT_FALSE(w.take_failure_message().has_value());
    ASSERT_EQ(sids.size(), 2u);
    ASSERT_NE(sids[0], sids[1]);

    for (std::size_t s = 0; s < 2; ++s) {
        const ScanLogPaths p = scan_log_paths(tmp.path().string(), sids[s]);
        // Lines of a session, over its rotated generations, oldest first,
        // are the accepted ones in the order they were handed over.
        std::vector<std::string> lines;
        long rows = 0;
        // Goes from .5 down to the live file, which has no suffix. The counts match only if
        // nothing was rotated out past .5, so the limit and the number of rounds belong together:
        // 1500 activity lines of at most 37 bytes make 55,500, below the 65,536 at which that log
        // would rotate.
        for (int n = 5; n >= 0; --n) {
            const std::string suffix = n ? "." + std::to_string(n) : "";
            if (fs::exists(p.activity + suffix))
                for (auto& l : lf_lines(read_all(p.activity + suffix)))
                    lines.push_back(l.substr(27));
            if (fs::exists(p.events + suffix))
                rows += static_cast<long>(crlf_records(read_all(p.events + suffix)).size()) - 1;
        }
        EXPECT_EQ(static_cast<long>(lines.size()), accepted[s]) << s;
        EXPECT_EQ(rows, events[s]) << s;
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
            return std::stol(a.substr(5)) < std::stol(b.substr(5));
        }));
        EXPECT_EQ(crlf_records(read_all(p.summary)).size(), 2u) << s;
    }
    // Guards against an empty pass, in which no lines were accepted and none were found.
    EXPECT_GE(accepted[0], 1);

    // Each dump is a whole archive numpy reads.
    int dumps = 0;
    for (const auto& f : fs::directory_iterator(w.dump_dir())) {
        ++dumps;
        EXPECT_EQ(f.path().extension(), ".npz") << f.path();
    }
    // Two threads with 40 passes each give 80 files. Fewer would mean that two dumps shared a name
    // and one replaced the other.
    EXPECT_EQ(dumps, 2 * 40);  // one name per pass and block
    fs::path one;
    // Pass 7 of the second thread: i is 6 and t is 1, so the block runs from 100 + 20 to 120 + 20
    // MHz. The rest of the name is left open.
    for (const auto& f : fs::directory_iterator(w.dump_dir()))
        if (f.path().filename().string().rfind("iq20_p7_120.00_140.00MHz_", 0) == 0)
            one = f.path();
    ASSERT_FALSE(one.empty());
    const std::string probe = test::numpy_probe(one.string());
    // The start frequency is a single 8-byte float without dimensions, and the spectrum keeps the
    // 512 values of 4 bytes it was given.
    EXPECT_EQ(probe.rfind("f_start_hz <f8 () ", 0), 0u) << probe;
    EXPECT_NE(probe.find("psd_db <f4 (512,) "), std::string::npos) << probe;
}

}  // namespace
}  // namespace orvane::logs
