/*
 * Collects work from any thread in bounded queues and hands the GUI thread a limited share of it
 * per turn. Enqueue calls append under one lock, dropping the oldest entries when a queue is full,
 * while status and refresh requests collapse into flags. take_for_drain() moves a share out under
 * the same lock, taking batches before events because what remains of the batches decides which
 * events may leave. Handlers and callbacks run later, from the taken copy.
 */
#include "ui/ui_event_queue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace orvane::ui {
namespace {

// The caller must hold the queue lock. Room is made before the append, so the size never passes
// cap; cap must be above zero, or the loop would pop an empty queue.
template <class T>
void push_bounded(std::deque<T>& queue, T value, std::size_t cap) {
    while (queue.size() >= cap)
        queue.pop_front();
    queue.push_back(std::move(value));
}

// Moves up to count elements out, oldest first, and leaves the rest in order. The caller must hold
// the queue lock.
template <class T>
std::vector<T> take_front(std::deque<T>& queue, std::size_t count) {
    const std::size_t n = std::min(count, queue.size());
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return out;
}

}  // namespace

UiEvent UiEvent::age_pass(std::int64_t pass_num) {
    UiEvent e;
    e.kind = UiEventKind::age_pass;
    e.pass_num = pass_num;
    return e;
}

UiEvent UiEvent::baseline_captured() {
    UiEvent e;
    e.kind = UiEventKind::baseline_captured;
    return e;
}

UiEvent UiEvent::single_pass_done(std::string label) {
    UiEvent e;
    e.kind = UiEventKind::single_pass_done;
    e.label = std::move(label);
    return e;
}

UiEvent UiEvent::reset_scan_ui(std::int64_t scan_session_id) {
    UiEvent e;
    e.kind = UiEventKind::reset_scan_ui;
    e.scan_session_id = scan_session_id;
    return e;
}

// The function runs in a later drain, so whatever it captures by reference must live until then.
// The drain skips an empty one.
UiEvent UiEvent::call(std::function<void()> fn) {
    UiEvent e;
    e.kind = UiEventKind::callback;
    e.callback = std::move(fn);
    return e;
}

void UiEventQueue::_enqueue_ui_batch(scan::DetectionBatch batch, std::int64_t pass_num,
                                     bool bypass_baseline) {
    // Overwrites whatever pass number and flag the batch came with, before the other overload cuts
    // it and copies both into each piece.
    batch.pass_num = pass_num;
    batch.bypass_baseline = bypass_baseline;
    _enqueue_ui_batch(std::move(batch));
}

void UiEventQueue::_enqueue_ui_batch(scan::DetectionBatch batch) {
    const std::size_t n = batch.items.size();
    if (n == 0)
        return;
    if (n <= UI_BATCH_MAX_ITEMS) {
        std::lock_guard lock(_ui_queue_lock);
        push_bounded(_ui_batch_queue, std::move(batch), UI_BATCH_QUEUE_CAP);
        return;
    }
    // Cut outside the lock. Pieces that a full queue would drop at once are
    // never made: only the newest UI_BATCH_QUEUE_CAP can survive the append.
    const std::size_t pieces = (n + UI_BATCH_MAX_ITEMS - 1) / UI_BATCH_MAX_ITEMS;
    // For 70000 items there are 2188 pieces, so the first 140 (4480 items) are skipped and the
    // newest 2048 are built.
    const std::size_t first = pieces > UI_BATCH_QUEUE_CAP ? pieces - UI_BATCH_QUEUE_CAP : 0;
    std::vector<scan::DetectionBatch> cut;
    cut.reserve(pieces - first);
    for (std::size_t p = first; p < pieces; ++p) {
        scan::DetectionBatch piece;
        piece.pass_num = batch.pass_num;
        piece.bypass_baseline = batch.bypass_baseline;
        const auto begin = batch.items.begin() + static_cast<std::ptrdiff_t>(p * UI_BATCH_MAX_ITEMS);
        // The last piece may be short: 70 items give the ranges 0-32, 32-64 and 64-70.
        const auto end = batch.items.begin() +
                         static_cast<std::ptrdiff_t>(std::min(n, (p + 1) * UI_BATCH_MAX_ITEMS));
        piece.items.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
        cut.push_back(std::move(piece));
    }
    // One lock covers all the pieces, so no drain can see only part of the batch and let its
    // pass's aging through early, and no other batch lands between them.
    std::lock_guard lock(_ui_queue_lock);
    for (scan::DetectionBatch& piece : cut)
        push_bounded(_ui_batch_queue, std::move(piece), UI_BATCH_QUEUE_CAP);
}

void UiEventQueue::_enqueue_ui_log(std::string text) {
    std::lock_guard lock(_ui_queue_lock);
    push_bounded(_ui_log_queue, std::move(text), UI_LOG_QUEUE_CAP);
}

void UiEventQueue::_enqueue_ui_upstream_log(std::string text) {
    std::lock_guard lock(_ui_queue_lock);
    push_bounded(_ui_upstream_log_queue, std::move(text), UI_UPSTREAM_LOG_QUEUE_CAP);
}

void UiEventQueue::_enqueue_ui_status(std::optional<double> pct) {
    std::lock_guard lock(_ui_queue_lock);
    _ui_status_pending = true;
    // A call without a percentage keeps the stored one: 40 followed by none still delivers 40.
    if (pct)
        _ui_status_pct = pct;
}

void UiEventQueue::_enqueue_ui_upstream_refresh() {
    std::lock_guard lock(_ui_queue_lock);
    _ui_upstream_refresh_pending = true;
}

void UiEventQueue::_enqueue_ui_event(UiEvent event) {
    std::lock_guard lock(_ui_queue_lock);
    push_bounded(_ui_events_queue, std::move(event), UI_EVENTS_QUEUE_CAP);
}

UiDrainTake UiEventQueue::take_for_drain() {
    UiDrainTake take;
    std::lock_guard lock(_ui_queue_lock);
    take.batches = take_front(_ui_batch_queue, UI_DRAIN_BATCHES);
    take.feed_lines = take_front(_ui_log_queue, UI_DRAIN_LOG_LINES);
    take.upstream_lines = take_front(_ui_upstream_log_queue, UI_DRAIN_UPSTREAM_LINES);

    // Looks at the batches left after the take above. The whole queue is scanned because nothing
    // here makes producers enqueue passes in ascending order.
    std::optional<std::int64_t> lowest_queued_pass;
    for (const auto& b : _ui_batch_queue) {
        if (!lowest_queued_pass || b.pass_num < *lowest_queued_pass)
            lowest_queued_pass = b.pass_num;
    }
    while (!_ui_events_queue.empty() && take.events.size() < UI_DRAIN_EVENTS) {
        const UiEvent& next = _ui_events_queue.front();
        // With 20 batches of pass 3 queued, 16 are taken and 4 remain, so age_pass 2 may go but
        // age_pass 3 waits. Stopping, rather than skipping it, also holds back the events behind
        // it and so keeps their order.
        if (next.kind == UiEventKind::age_pass && lowest_queued_pass &&
            next.pass_num >= *lowest_queued_pass)
            break;  // aging waits until that pass's detections are registered
        take.events.push_back(std::move(_ui_events_queue.front()));
        _ui_events_queue.pop_front();
    }

    // Read and cleared under the lock, so a request made after this take sets the flag again for
    // the next one.
    take.status_pending = std::exchange(_ui_status_pending, false);
    take.status_pct = std::exchange(_ui_status_pct, std::nullopt);
    take.upstream_refresh_pending = std::exchange(_ui_upstream_refresh_pending, false);
    return take;
}

void UiEventQueue::purge_for_scan_start() {
    std::deque<scan::DetectionBatch> old_batches;
    std::deque<UiEvent> old_events;
    {
        std::lock_guard lock(_ui_queue_lock);
        // Swapping with empty locals keeps the time under the lock short. Log lines, the status
        // percentage and both flags survive the purge.
        old_batches.swap(_ui_batch_queue);
        old_events.swap(_ui_events_queue);
    }
    // Destroyed outside the lock: a callback's captures may run code of their own.
}

// The four sizes belong to one moment, but may be out of date once the lock is released.
UiQueueSizes UiEventQueue::sizes() const {
    std::lock_guard lock(_ui_queue_lock);
    return {_ui_batch_queue.size(), _ui_log_queue.size(), _ui_upstream_log_queue.size(),
            _ui_events_queue.size()};
}

}  // namespace orvane::ui
