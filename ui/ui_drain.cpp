/*
 * Turns one bounded take from the shared queue into handler calls on the GUI thread. drain_once()
 * takes its whole share up front, so the queue's lock is free while handlers run and they may
 * enqueue work for a later turn. Batches are registered before events run, so an age_pass event
 * finds the detections taken with it already in place. The time of the last row flush is the state
 * kept from one turn to the next.
 */
#include "ui/ui_drain.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace orvane::ui {

UiDrain::UiDrain(UiEventQueue& queue, UiDrainHandlers handlers,
                 std::function<double()> monotonic_sec)
    : queue_(queue), h_(std::move(handlers)), monotonic_sec_(std::move(monotonic_sec)) {}

void UiDrain::run_event(const UiEvent& event) {
    switch (event.kind) {
        case UiEventKind::age_pass:
            if (h_.age_pass)
                h_.age_pass(event.pass_num);
            break;
        case UiEventKind::baseline_captured:
            if (h_.baseline_captured)
                h_.baseline_captured();
            break;
        case UiEventKind::single_pass_done:
            if (h_.single_pass_done)
                h_.single_pass_done(event.label);
            break;
        case UiEventKind::reset_scan_ui:
            if (h_.reset_scan_ui)
                h_.reset_scan_ui(event.scan_session_id);
            break;
        case UiEventKind::callback:
            if (event.callback)
                event.callback();
            break;
    }
}

Status UiDrain::drain_once() {
    const UiDrainTake take = queue_.take_for_drain();
    try {
        // Stays false when no register handler is set, so such batches alone cause no status
        // update.
        bool registered = false;
        for (const auto& batch : take.batches) {
            if (h_.register_batch) {
                h_.register_batch(batch);
                registered = true;
            }
        }
        if (!take.feed_lines.empty() && h_.log_scan_batch)
            h_.log_scan_batch(take.feed_lines);
        if (!take.upstream_lines.empty() && h_.append_upstream_lines)
            h_.append_upstream_lines(take.upstream_lines);
        for (const auto& event : take.events)
            run_event(event);

        // Asked after batches and events have run, so rows they made dirty can go out in this same
        // turn.
        if (h_.dirty_row_count && h_.flush_dirty_rows && h_.dirty_row_count() > 0) {
            const double now = monotonic_sec_();
            // No stored time means no flush yet, so the first goes at once. After a flush at 10.00
            // s, a turn at 10.20 skips and one at 10.25 flushes.
            if (!last_tree_flush_sec_ || now - *last_tree_flush_sec_ >= UI_TREE_FLUSH_MIN_SEC) {
                // Stored before the call, so a flush that throws still waits out the interval.
                last_tree_flush_sec_ = now;
                h_.flush_dirty_rows(UI_TREE_FLUSH_MAX_ROWS);
            }
        }
        // When only a registered batch leads here, the percentage is empty.
        if ((take.status_pending || registered) && h_.update_status)
            h_.update_status(take.status_pct);
        if (take.upstream_refresh_pending && h_.refresh_upstream)
            h_.refresh_upstream();
    } catch (const std::exception& e) {
        return Status::fail(e.what());
    } catch (...) {
        return Status::fail("unknown error in the UI drain");
    }
    return Status::ok();
}

std::string baseline_feed_line(std::size_t baseline_keys) {
    return fmt::format(
        "[✓] Pass 1 baseline captured ({} ambient bins). Watching for NEW signals...",
        baseline_keys);
}

std::string single_pass_feed_line(const std::string& label, std::size_t live_entries,
                                  std::size_t matched) {
    return fmt::format("\n[✓] {} ({} signals | {} signature match(es)).", label, live_entries,
                       matched);
}

}  // namespace orvane::ui
