/*
 * Moves log output off the producer thread through a mutex-guarded queue in Shared. Producers
 * stamp each item with the current session id; the loop takes a batch, splits it into runs of one
 * session, formats each run and appends it to the files. Summaries travel beside the queue as
 * whole snapshots and replace their file. A failed write disables its session id, which producers
 * and the writer both check under queue_mutex. stop() lets the loop drain both queues before it
 * ends.
 */
#include "logs/scan_log_writer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/thread_priority.h"
#include "base/utc_time.h"
#include "logs/csv.h"
#include "logs/log_rotation.h"
#include "logs/npz_writer.h"

namespace orvane::logs {

namespace fs = std::filesystem;

namespace {

// Zero, negative and NaN inputs all fail the comparison and become a zero wait; 0.5 becomes
// 500,000,000 ns.
std::chrono::nanoseconds seconds_of(double sec) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(sec > 0.0 ? sec : 0.0));
}

}  // namespace

// What the GUI thread hands over, formatted by the writer: the lines and
// records of a busy scan would otherwise cost the GUI thread their formatting.
struct ScanLogWriter::Item {
    // ENSURE has no payload: it adds no text, but reaching write_group is enough to create the
    // directory and the events CSV.
    enum Kind : int { ACTIVITY, EVENT, ENSURE };
    Kind kind = ACTIVITY;
    // Filled in by queue_items at the moment of queuing, so a later session change does not
    // redirect the item.
    std::string session_id;
    std::string text;    // ACTIVITY: the line, stamped with `epoch` when written
    double epoch = 0.0;  // ACTIVITY: when it was logged
    std::optional<scan::SignalEventRow> event;  // EVENT
};

// Everything the writer thread touches. It holds its own reference, so a
// writer that outlives stop()'s wait never reaches freed memory.
struct ScanLogWriter::Shared {
    struct SummaryJob {
        std::string session_id;
        std::vector<scan::DesktopDiscoveryEntry> records;
    };

    // These three are set before the thread starts and not changed afterwards, so the writer reads
    // them without queue_mutex.
    std::string log_dir;
    std::uintmax_t rotate_max_bytes = 0;
    std::size_t capacity = 0;

    // Guards the fields from queue to failure_message. It is not held during file work, so a
    // producer waits only for short queue operations.
    mutable std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Item> queue;
    std::deque<SummaryJob> summaries;
    bool stop = false;
    // Set by the loop as its last act. stop() waits on it because std::thread has no join with a
    // timeout.
    bool finished = false;
    std::condition_variable finished_cv;
    // Empty means no session is off. It holds one id, so the failure of a later session replaces
    // it.
    std::string disabled_session;  // logging is off for this session id
    std::optional<std::string> failure_message;

    // Guards every write to the three log files. Held only by the writer.
    std::mutex scan_log_lock;

    // The caller must hold queue_mutex.
    bool disabled_locked(const std::string& sid) const {
        return !disabled_session.empty() && disabled_session == sid;
    }

    // Takes queue_mutex itself, so it must not be called with it held. A repeated failure of the
    // same session returns early and does not raise the message again.
    void disable(const std::string& sid, const std::string& reason) {
        std::lock_guard lock(queue_mutex);
        if (disabled_locked(sid))
            return;
        disabled_session = sid;
        failure_message = fmt::format(
            "[!] Scan log files turned off: {} (scanning goes on without them)", reason);
        std::erase_if(queue, [&sid](const Item& it) { return it.session_id == sid; });
        std::erase_if(summaries, [&sid](const SummaryJob& j) { return j.session_id == sid; });
    }

    bool is_disabled(const std::string& sid) const {
        std::lock_guard lock(queue_mutex);
        return disabled_locked(sid);
    }

    // The directory and the events CSV with its header.
    Status ensure_files_locked(const ScanLogPaths& paths) const {
        std::error_code ec;
        fs::create_directories(log_dir, ec);
        // The error code decides, not the return value: create_directories also returns false when
        // the directory already exists.
        if (ec)
            return Status::fail(fmt::format("cannot create {}: {}", log_dir, ec.message()));
        if (!fs::exists(paths.events, ec))
            return append_text_file(paths.events, events_csv_header());
        return Status::ok();
    }

    // All items must belong to sid, and the pointers must stay valid for the whole call; they
    // point into the loop's batch.
    void write_group(const std::string& sid, const std::vector<const Item*>& items) {
        // Items already moved into a batch escape the purge in disable(), so the session is
        // checked again here.
        if (is_disabled(sid))
            return;
        std::string activity;
        std::string events;
        for (const Item* it : items) {
            if (it->kind == Item::ACTIVITY)
                activity += activity_log_line(it->epoch, it->text);
            else if (it->kind == Item::EVENT && it->event)
                events += event_csv_record(*it->event);
        }
        const ScanLogPaths paths = scan_log_paths(log_dir, sid);
        Status st;
        {
            std::lock_guard lock(scan_log_lock);
            st = ensure_files_locked(paths);
            if (st && !activity.empty()) {
                // The size check comes before the append, and the group goes out in one append, so
                // its lines are not split between two files.
                rotate_file_if_needed(paths.activity, rotate_max_bytes, LOG_ROTATE_KEEP_FILES);
                st = append_text_file(paths.activity, activity);
            }
            if (st && !events.empty()) {
                std::error_code ec;
                const bool rotated =
                    rotate_file_if_needed(paths.events, rotate_max_bytes, LOG_ROTATE_KEEP_FILES);
                // ensure_files_locked ran before the rotation, so a file that has just been
                // rotated away needs its header again. It goes in front of the rows in the same
                // append, which keeps it the first record.
                if (rotated || !fs::exists(paths.events, ec))
                    events.insert(0, events_csv_header());
                st = append_text_file(paths.events, events);
            }
        }
        // scan_log_lock is released by now, so it and queue_mutex are not held together.
        if (!st)
            disable(sid, st.error);
    }

    void write_summary(const SummaryJob& job) {
        // An empty snapshot leaves an existing summary alone. The session may also have been
        // disabled by write_group earlier in the same pass, after this job left the queue.
        if (job.records.empty() || is_disabled(job.session_id))
            return;
        std::string text = summary_csv_header();
        for (const auto& e : job.records)
            text += summary_csv_record(e);
        const ScanLogPaths paths = scan_log_paths(log_dir, job.session_id);
        Status st;
        {
            std::lock_guard lock(scan_log_lock);
            st = ensure_files_locked(paths);
            if (st)
                st = replace_text_file(paths.summary, text);
        }
        if (!st)
            disable(job.session_id, st.error);
    }

    void _background_log_writer_loop() {
        // The files can wait; the GUI thread that fills the queue cannot.
        (void)run_below_main_thread();
        // The groups below point into batch, so it must not change until they are written.
        std::vector<Item> batch;
        std::deque<SummaryJob> jobs;
        for (;;) {
            batch.clear();
            jobs.clear();
            {
                std::unique_lock lock(queue_mutex);
                // The predicate is tested before sleeping, so a notification sent while the writer
                // was busy is not lost.
                queue_cv.wait_for(lock, seconds_of(WRITER_POLL_SEC),
                                  [this] { return stop || !queue.empty() || !summaries.empty(); });
                // stop alone does not end the loop; both queues must be empty too. That is how
                // queued work still gets written after stop().
                if (queue.empty() && summaries.empty()) {
                    if (stop)
                        break;
                    continue;
                }
                // A bounded batch limits the time under the lock: a full queue of 4000 items
                // drains in 20 passes of 200.
                while (!queue.empty() && batch.size() < LOG_WRITER_BATCH) {
                    batch.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
                // jobs was cleared above, so the swap empties summaries.
                jobs.swap(summaries);
            }
            // Consecutive items of one session share one open-append-close per file.
            std::vector<const Item*> group;
            // Items of sessions A A B A make three groups, AA, B and A, so the queue order is
            // kept.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                group.push_back(&batch[i]);
                if (i + 1 == batch.size() || batch[i + 1].session_id != batch[i].session_id) {
                    write_group(batch[i].session_id, group);
                    group.clear();
                }
            }
            for (const SummaryJob& job : jobs)
                write_summary(job);
        }
        std::lock_guard lock(queue_mutex);
        finished = true;
        finished_cv.notify_all();
    }
};

ScanLogWriter::ScanLogWriter(ScanLogOptions options)
    : wall_epoch_(std::move(options.wall_epoch)),
      monotonic_sec_(std::move(options.monotonic_sec)),
      shared_(std::make_shared<Shared>()) {
    // The clock must be in place before the default session id is derived from it below.
    if (!wall_epoch_)
        wall_epoch_ = [] { return now_epoch(); };
    if (!monotonic_sec_)
        monotonic_sec_ = [] { return monotonic_sec(); };
    std::error_code ec;
    fs::path dir = fs::absolute(options.log_dir, ec);
    if (ec)
        dir = options.log_dir;
    log_dir_ = dir.lexically_normal().string();
    dump_dir_ = (dir / "fft_20mhz_dumps").lexically_normal().string();
    session_id_ = options.session_id.empty() ? scan_log_session_id(wall_epoch_())
                                             : std::move(options.session_id);
    shared_->log_dir = log_dir_;
    shared_->rotate_max_bytes = options.rotate_max_bytes;
    shared_->capacity = options.queue_capacity;
    // The lambda captures a copy of the shared pointer and not this, so the loop can outlive the
    // ScanLogWriter. Shared's settings must be filled in before this line.
    thread_ = std::thread([shared = shared_] { shared->_background_log_writer_loop(); });
    pthread_setname_np(thread_.native_handle(), WRITER_THREAD_NAME);
}

ScanLogWriter::~ScanLogWriter() {
    stop(STOP_WAIT_SEC);
}

bool ScanLogWriter::put(Item item) {
    return queue_items(&item, 1) == 1;
}

std::size_t ScanLogWriter::put_all(std::vector<Item> items) {
    return queue_items(items.data(), items.size());
}

// With 3998 of 4000 places taken, five items give a return value of 2: the first two are moved in
// and the last three are dropped. After stop() or for a disabled session nothing is queued.
std::size_t ScanLogWriter::queue_items(Item* items, std::size_t count) {
    std::size_t queued = 0;
    {
        std::lock_guard lock(shared_->queue_mutex);
        if (shared_->stop || shared_->disabled_locked(session_id_))
            return 0;
        for (; queued < count && shared_->queue.size() < shared_->capacity; ++queued) {
            items[queued].session_id = session_id_;
            shared_->queue.push_back(std::move(items[queued]));
        }
    }
    // Notified after the lock is released, so the woken writer need not wait for it.
    if (queued > 0)
        shared_->queue_cv.notify_one();
    return queued;
}

ScanLogWriter::Item ScanLogWriter::activity_item(std::string text) const {
    Item item;
    item.kind = Item::ACTIVITY;
    item.text = std::move(text);
    item.epoch = wall_epoch_();
    return item;
}

bool ScanLogWriter::_append_activity_log_file(std::string_view text) {
    return put(activity_item(std::string(text)));
}

std::size_t ScanLogWriter::append_activity_log_lines(std::span<const std::string> lines) {
    std::vector<Item> items;
    items.reserve(lines.size());
    for (const std::string& line : lines)
        items.push_back(activity_item(line));
    return put_all(std::move(items));
}

bool ScanLogWriter::_append_signal_event_csv(const scan::SignalEventRow& row) {
    Item item;
    item.kind = Item::EVENT;
    item.event = row;
    return put(std::move(item));
}

void ScanLogWriter::apply_delta(scan::TrackerDelta delta, const scan::DesktopTracker& tracker) {
    // One lock and one wake-up of the writer for the delta's rows, not one per row.
    if (!delta.event_rows.empty()) {
        std::vector<Item> items(delta.event_rows.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].kind = Item::EVENT;
            items[i].event = std::move(delta.event_rows[i]);
        }
        put_all(std::move(items));
    }
    // Marked before the flush check, so a delta that both changes the summary and asks for a flush
    // can be served in this call.
    if (delta.summary_dirty)
        _mark_summary_csv_dirty();
    // The due test comes first so that the history snapshot is taken only when it will be used.
    if (delta.check_summary_flush && summary_flush_due())
        _flush_summary_csv_async(tracker.history_snapshot());
}

void ScanLogWriter::_ensure_scan_log_files() {
    Item item;
    item.kind = Item::ENSURE;
    put(std::move(item));
}

bool ScanLogWriter::summary_flush_due() const {
    if (!summary_dirty_)
        return false;
    // With the last write at 100.0 s, the next is due from 160.0 s. The monotonic clock keeps
    // changes of the system time out of this.
    return !last_summary_write_mono_ ||
           monotonic_sec_() - *last_summary_write_mono_ >= SUMMARY_MIN_INTERVAL_SEC;
}

void ScanLogWriter::queue_summary(std::vector<scan::DesktopDiscoveryEntry> history) {
    {
        std::lock_guard lock(shared_->queue_mutex);
        if (shared_->stop || shared_->disabled_locked(session_id_))
            return;
        auto& pending = shared_->summaries;
        // Only the newest snapshot of a session is worth writing.
        std::erase_if(pending,
                      [this](const Shared::SummaryJob& j) { return j.session_id == session_id_; });
        // The session's own older snapshot is gone by now, so only other sessions count here; with
        // four of them waiting, the oldest gives way.
        if (pending.size() >= MAX_PENDING_SUMMARIES)
            pending.pop_front();
        pending.push_back(Shared::SummaryJob{session_id_, std::move(history)});
    }
    shared_->queue_cv.notify_one();
}

void ScanLogWriter::_flush_summary_csv_async(std::vector<scan::DesktopDiscoveryEntry> history) {
    summary_dirty_ = false;
    if (history.empty())
        return;
    // Set only for a history with records, so an empty one does not delay the next summary by a
    // minute.
    last_summary_write_mono_ = monotonic_sec_();
    queue_summary(std::move(history));
}

void ScanLogWriter::_write_summary_csv_log(std::vector<scan::DesktopDiscoveryEntry> history) {
    summary_dirty_ = false;
    // Unlike the asynchronous flush, this restarts the interval even for an empty history.
    last_summary_write_mono_ = monotonic_sec_();
    if (!history.empty())
        queue_summary(std::move(history));
}

void ScanLogWriter::_rotate_scan_log_session() {
    // queue_summary files a snapshot under the current id, so the old session's final summary must
    // be queued before this call.
    session_id_ = scan_log_session_id(wall_epoch_());
}

std::optional<std::string> ScanLogWriter::take_failure_message() {
    std::lock_guard lock(shared_->queue_mutex);
    return std::exchange(shared_->failure_message, std::nullopt);
}

bool ScanLogWriter::logging_enabled() const {
    std::lock_guard lock(shared_->queue_mutex);
    return !shared_->stop && !shared_->disabled_locked(session_id_);
}

std::size_t ScanLogWriter::queued_items() const {
    std::lock_guard lock(shared_->queue_mutex);
    // Counts neither waiting summaries nor the batch the writer has already taken out.
    return shared_->queue.size();
}

bool ScanLogWriter::stop(double timeout_sec) {
    // Only the first call does the work, since the thread can be joined or detached just once.
    if (stopped_)
        return true;
    stopped_ = true;
    bool ended = false;
    {
        std::unique_lock lock(shared_->queue_mutex);
        shared_->stop = true;
        shared_->queue_cv.notify_all();
        // The wait releases queue_mutex, which the loop needs to take out the remaining items.
        ended = shared_->finished_cv.wait_for(lock, seconds_of(timeout_sec),
                                              [this] { return shared_->finished; });
    }
    // The loop has finished its file work by now, so the join is short. The other branch must
    // detach, because destroying a joinable std::thread terminates the program.
    if (ended)
        thread_.join();
    else
        thread_.detach();  // told to stop; it ends once the queue is written
    return ended;
}

// Does not go through the queue or look at the disabled session: a failure is returned to the
// caller and leaves the other logs running.
Status ScanLogWriter::_save_20mhz_fft_dump(double f_start_hz, double f_stop_hz,
                                           std::span<const float> psd_db, std::int64_t pass_num,
                                           std::string_view tag) const {
    std::error_code ec;
    fs::create_directories(dump_dir_, ec);
    if (ec)
        return Status::fail(fmt::format("cannot create {}: {}", dump_dir_, ec.message()));
    const std::string name = desktop_dump_file_name(tag, pass_num, f_start_hz, f_stop_hz,
                                                    local_time_text(wall_epoch_(), "%H%M%S"));
    std::string error;
    if (!write_spectrum_npz((fs::path(dump_dir_) / name).string(), f_start_hz, f_stop_hz, psd_db,
                            &error))
        return Status::fail(error);
    return Status::ok();
}

}  // namespace orvane::logs
