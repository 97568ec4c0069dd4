#pragma once
// The desktop's scan log files: the activity log, the events CSV, the summary
// CSV and the 20 MHz dumps of one log directory. The GUI thread puts lines
// (with the time they were logged) and event rows on a bounded queue; one
// writer thread, "hackrf_log_writer", formats and appends them in batches,
// running below the GUI thread in priority, rotates the activity log and
// the events CSV by size and rewrites the summary through a temporary file
// and a rename. No call of the GUI thread waits for the disk.
//
// Thread-safety: the producer calls (_append_*, _ensure_scan_log_files, the
// summary calls, _rotate_scan_log_session, take_failure_message, stop) belong
// to one owner thread, the GUI thread. _save_20mhz_fft_dump and the const
// reads of the directories may be called from any thread.
//
// Failures: when the log directory cannot be created or a log file cannot be
// written, logging of that log session turns off, queued items of it are
// dropped, and take_failure_message() hands out one message saying so. The
// next log session (_rotate_scan_log_session with a new id) tries again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "logs/scan_log_rows.h"
#include "scan/desktop_tracker.h"

namespace orvane::logs {

struct ScanLogOptions {
    // Made absolute once, at construction, so a later change of the working
    // directory does not move it.
    std::string log_dir = "scan_logs";
    // Empty: the local time at construction ("%Y%m%d_%H%M%S").
    std::string session_id;
    std::uintmax_t rotate_max_bytes = 25u * 1024u * 1024u;
    std::size_t queue_capacity = 4000;
    // Tests replace the clocks; empty means the system's.
    std::function<double()> wall_epoch;
    std::function<double()> monotonic_sec;
};

class ScanLogWriter {
  public:
    static constexpr std::uintmax_t LOG_ROTATE_MAX_BYTES = 25u * 1024u * 1024u;
    static constexpr int LOG_ROTATE_KEEP_FILES = 5;
    static constexpr std::size_t LOG_QUEUE_CAPACITY = 4000;
    static constexpr std::size_t LOG_WRITER_BATCH = 200;
    // Sessions whose final summary may wait at once (a clear per session).
    static constexpr std::size_t MAX_PENDING_SUMMARIES = 4;
    static constexpr double SUMMARY_MIN_INTERVAL_SEC = 60.0;
    static constexpr double STOP_WAIT_SEC = 1.5;
    static constexpr double WRITER_POLL_SEC = 0.5;
    // The kernel keeps 15 characters of a thread name.
    static constexpr const char* WRITER_THREAD_NAME = "hackrf_log_writ";

    // Starts the writer thread; creates no file.
    explicit ScanLogWriter(ScanLogOptions options = {});
    // stop(STOP_WAIT_SEC) unless stopped already.
    ~ScanLogWriter();
    ScanLogWriter(const ScanLogWriter&) = delete;
    ScanLogWriter& operator=(const ScanLogWriter&) = delete;

    // ---- GUI thread: each call only queues and returns ----

    // "[{utc iso}] {text}\n" into the activity log. False when dropped: the
    // queue is full, logging is off, or the writer was stopped.
    bool _append_activity_log_file(std::string_view text);
    // The same for each line, in order, queued under one lock with one
    // wake-up of the writer. Returns how many were queued: those past a full
    // queue are dropped, as they would be one by one.
    std::size_t append_activity_log_lines(std::span<const std::string> lines);
    // One events-CSV row of the tracker's event row. False when dropped.
    bool _append_signal_event_csv(const scan::SignalEventRow& row);
    // What a tracker delta asks of the log files: its event rows, the summary
    // dirty flag and, when the delta asks for it and the summary is due, an
    // asynchronous summary of the tracker's history. Feed lines are not
    // taken here: they reach the activity log through the feed (_log_scan).
    // Pass the delta moved in when it is done with: its rows are then handed
    // over, not copied.
    void apply_delta(scan::TrackerDelta delta, const scan::DesktopTracker& tracker);

    // A scan start: the writer creates the log directory and the events CSV
    // with its header, so the file exists from the first scan on.
    void _ensure_scan_log_files();

    void _mark_summary_csv_dirty() { summary_dirty_ = true; }
    bool summary_dirty() const { return summary_dirty_; }
    // Dirty, and 60 s have passed since the last summary write (or none yet).
    bool summary_flush_due() const;
    // The once-a-minute rewrite: clears the dirty flag; an empty history
    // writes nothing and leaves an existing file as it is. A snapshot waiting
    // for the writer is replaced by the newer one.
    void _flush_summary_csv_async(std::vector<scan::DesktopDiscoveryEntry> history);
    // The summary at scan end, before a clear and at close. Queued like the
    // asynchronous one but never lost to a full event queue; stop() waits
    // for it within its bound.
    void _write_summary_csv_log(std::vector<scan::DesktopDiscoveryEntry> history);
    // A new log session id from the local time; the next lines and rows go to
    // three new files. Items queued before stay with their own session.
    void _rotate_scan_log_session();

    // One message when logging turned off, then nothing until it happens
    // again in a later session. Poll it from the UI drain.
    std::optional<std::string> take_failure_message();
    bool logging_enabled() const;

    // Ends the writer after it has written what is queued, waiting at most
    // timeout_sec. True when it ended in time; otherwise it is left to finish
    // on its own (it owns everything it touches) and this returns at once.
    bool stop(double timeout_sec = STOP_WAIT_SEC);

    // ---- any thread ----

    // Writes "{tag}_p{pass}_{start}_{stop}MHz_{HHMMSS}.npz" into the dump
    // directory (created when missing) on the calling thread, without a lock.
    Status _save_20mhz_fft_dump(double f_start_hz, double f_stop_hz, std::span<const float> psd_db,
                                std::int64_t pass_num, std::string_view tag = "iq20") const;

    const std::string& log_dir() const { return log_dir_; }
    const std::string& dump_dir() const { return dump_dir_; }

    // ---- GUI thread reads ----
    const std::string& session_id() const { return session_id_; }
    ScanLogPaths current_paths() const { return scan_log_paths(log_dir_, session_id_); }
    std::size_t queued_items() const;

  private:
    struct Item;
    struct Shared;

    bool put(Item item);
    std::size_t put_all(std::vector<Item> items);
    // Moves items in order into the queue until it is full; how many went.
    std::size_t queue_items(Item* items, std::size_t count);
    Item activity_item(std::string text) const;
    void queue_summary(std::vector<scan::DesktopDiscoveryEntry> history);

    std::string log_dir_;
    std::string dump_dir_;
    std::function<double()> wall_epoch_;
    std::function<double()> monotonic_sec_;
    std::string session_id_;
    bool summary_dirty_ = false;
    std::optional<double> last_summary_write_mono_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace orvane::logs
