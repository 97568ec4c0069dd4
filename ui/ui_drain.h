#pragma once
// One turn of the UI drain, without the toolkit: the desktop fills the
// handlers (each a plain function over its own widgets and tables) and calls
// drain_once() from its 50 ms timer on the GUI thread.
//
// Thread-safety: a UiDrain and its handlers belong to the GUI thread; only the
// queue is shared.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "scan/detection_batch.h"
#include "ui/ui_event_queue.h"

namespace orvane::ui {

// Dirty tree rows are flushed at most this often, this many at a time.
inline constexpr double UI_TREE_FLUSH_MIN_SEC = 0.25;
inline constexpr std::size_t UI_TREE_FLUSH_MAX_ROWS = 250;

// Any handler may be left empty: that step is then skipped.
struct UiDrainHandlers {
    // `_register_unified_batch_ui`: tracking of one batch (its items, pass
    // number and baseline bypass).
    std::function<void(const scan::DetectionBatch&)> register_batch;
    // `_log_scan_batch`: the feed lines in one append; called only with lines.
    std::function<void(const std::vector<std::string>&)> log_scan_batch;
    // The upstream log; called only with lines.
    std::function<void(const std::vector<std::string>&)> append_upstream_lines;
    std::function<void(std::int64_t pass_num)> age_pass;
    std::function<void()> baseline_captured;
    std::function<void(const std::string& label)> single_pass_done;
    std::function<void(std::int64_t scan_session_id)> reset_scan_ui;
    std::function<std::size_t()> dirty_row_count;
    // Flushes at most max_rows of the dirty rows.
    std::function<void(std::size_t max_rows)> flush_dirty_rows;
    // Scan status labels; the progress bar too when a percentage is given.
    std::function<void(std::optional<double> pct)> update_status;
    std::function<void()> refresh_upstream;
};

class UiDrain {
  public:
    UiDrain(UiEventQueue& queue, UiDrainHandlers handlers, std::function<double()> monotonic_sec);

    // `_drain_ui_queue`: take, then in order register batches, append feed
    // lines, upstream lines, run events, flush dirty rows (>= 0.25 s since the
    // last flush, up to 250), update the status (pending, or a batch was
    // registered), refresh upstream. An exception in a handler ends this drain
    // and comes back as the error; what was taken is not put back.
    Status drain_once();

  private:
    void run_event(const UiEvent& event);

    UiEventQueue& queue_;
    UiDrainHandlers h_;
    std::function<double()> monotonic_sec_;
    std::optional<double> last_tree_flush_sec_;
};

// "[✓] Pass 1 baseline captured ({n} ambient bins). Watching for NEW signals..."
std::string baseline_feed_line(std::size_t baseline_keys);
// "\n[✓] {label} ({n} signals | {m} signature match(es))."
std::string single_pass_feed_line(const std::string& label, std::size_t live_entries,
                                  std::size_t matched);

}  // namespace orvane::ui
