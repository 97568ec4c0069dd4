#pragma once
// The desktop's UI event queue: how engine, DSP, upstream and other worker
// threads hand work to the GUI thread. Four bounded FIFO queues and two
// coalescing flags under one lock; the GUI thread takes a bounded share of
// them every 50 ms (see ui/ui_drain.h).
//
// Thread-safety: every member may be called from any thread. `_ui_queue_lock`
// is held only for an append, a take or a purge, never while calling out, so
// an enqueue never waits on the GUI.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scan/detection_batch.h"

namespace orvane::ui {

// Queue capacities; appending to a full queue drops its oldest element.
inline constexpr std::size_t UI_BATCH_QUEUE_CAP = 2048;
// A batch travels in pieces of at most this many detections (one 20 MHz
// block's worth). A fast legacy sweep hands over tens of thousands at once;
// in pieces, the batch cap bounds the detections held (2048 x 32) and a
// drain's 16 batches bound the detections registered per turn (512).
inline constexpr std::size_t UI_BATCH_MAX_ITEMS = 32;
inline constexpr std::size_t UI_LOG_QUEUE_CAP = 500;
inline constexpr std::size_t UI_UPSTREAM_LOG_QUEUE_CAP = 300;
inline constexpr std::size_t UI_EVENTS_QUEUE_CAP = 256;

// Taken per drain: these counts alone bound the GUI thread's work per turn.
inline constexpr std::size_t UI_DRAIN_BATCHES = 16;
inline constexpr std::size_t UI_DRAIN_LOG_LINES = 40;
inline constexpr std::size_t UI_DRAIN_UPSTREAM_LINES = 20;
inline constexpr std::size_t UI_DRAIN_EVENTS = 16;

enum class UiEventKind { age_pass, baseline_captured, single_pass_done, reset_scan_ui, callback };

// One event and its arguments; only the fields of its kind are meaningful.
struct UiEvent {
    UiEventKind kind = UiEventKind::callback;
    std::int64_t pass_num = 0;        // age_pass: the completed pass
    std::string label;                // single_pass_done
    std::int64_t scan_session_id = 0; // reset_scan_ui: the scan run it ends
    std::function<void()> callback;   // callback, with its arguments bound

    static UiEvent age_pass(std::int64_t pass_num);
    static UiEvent baseline_captured();
    static UiEvent single_pass_done(std::string label);
    static UiEvent reset_scan_ui(std::int64_t scan_session_id);
    static UiEvent call(std::function<void()> fn);
};

// What one drain takes, oldest first.
struct UiDrainTake {
    std::vector<scan::DetectionBatch> batches;
    std::vector<std::string> feed_lines;
    std::vector<std::string> upstream_lines;
    std::vector<UiEvent> events;
    bool status_pending = false;
    std::optional<double> status_pct;  // the latest percentage given, if any
    bool upstream_refresh_pending = false;
};

struct UiQueueSizes {
    std::size_t batches = 0;
    std::size_t feed_lines = 0;
    std::size_t upstream_lines = 0;
    std::size_t events = 0;
};

class UiEventQueue {
  public:
    // Sets the batch's pass number and baseline bypass; an empty batch is
    // ignored, a large one is queued as consecutive pieces of its pass.
    void _enqueue_ui_batch(scan::DetectionBatch batch, std::int64_t pass_num,
                           bool bypass_baseline = false);
    // The batch with the pass number and flag it already carries.
    void _enqueue_ui_batch(scan::DetectionBatch batch);
    void _enqueue_ui_log(std::string text);
    void _enqueue_ui_upstream_log(std::string text);
    // Marks a status update pending; a given percentage replaces the stored one.
    void _enqueue_ui_status(std::optional<double> pct = std::nullopt);
    void _enqueue_ui_upstream_refresh();
    void _enqueue_ui_event(UiEvent event);

    // One drain's share: up to 16 batches, 40 feed lines, 20 upstream lines,
    // then up to 16 events, stopping before an `age_pass` whose pass is >= the
    // lowest pass among batches still queued (aging must not overtake the
    // detections of that pass). Both flags are taken and reset.
    UiDrainTake take_for_drain();

    // At a scan start: drops queued batches and events of the earlier run.
    void purge_for_scan_start();

    UiQueueSizes sizes() const;

  private:
    mutable std::mutex _ui_queue_lock;
    std::deque<scan::DetectionBatch> _ui_batch_queue;
    std::deque<std::string> _ui_log_queue;
    std::deque<std::string> _ui_upstream_log_queue;
    std::deque<UiEvent> _ui_events_queue;
    bool _ui_status_pending = false;
    std::optional<double> _ui_status_pct;
    bool _ui_upstream_refresh_pending = false;
};

}  // namespace orvane::ui
