/*
 * Checks how UiDrain empties a UiEventQueue into the handlers of the user interface. Tests enqueue
 * batches, log lines, status requests and events, call drain_once() and compare the recorded calls
 * with the expected sequence. One drain works through the kinds of entries in a fixed order
 * whatever order they were queued in, and limits how much work it does at once. An exception from
 * a handler comes back as a failed Status. The clock is passed in, so the pace of row flushes is
 * tested without waiting.
 */
#include "ui/ui_drain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ui/detection_batches.h"

namespace orvane::ui {
namespace {

using testing::batch_of;

// Records every handler call as one text, in order.
struct Recorder {
    std::vector<std::string> calls;
    std::size_t dirty_rows = 0;
    double now_sec = 1000.0;
    // The default -1 matches no index, as registrations counts from 0.
    int throw_on_register = -1;  // index of the registration that throws
    int registrations = 0;

    UiDrainHandlers handlers() {
        UiDrainHandlers h;
        h.register_batch = [this](const scan::DetectionBatch& b) {
            // Counts the attempt before throwing, and throws before recording, so a failed
            // registration leaves no text in calls.
            if (registrations++ == throw_on_register)
                throw std::runtime_error("tree item not found");
            calls.push_back("register " + std::to_string(static_cast<int>(b.items.front().freq_mhz)) +
                            " pass " + std::to_string(b.pass_num) + (b.bypass_baseline ? " bypass" : ""));
        };
        h.log_scan_batch = [this](const std::vector<std::string>& lines) {
            calls.push_back("feed " + std::to_string(lines.size()));
        };
        h.append_upstream_lines = [this](const std::vector<std::string>& lines) {
            calls.push_back("upstream " + std::to_string(lines.size()));
        };
        h.age_pass = [this](std::int64_t p) { calls.push_back("age " + std::to_string(p)); };
        h.baseline_captured = [this] { calls.push_back("baseline"); };
        h.single_pass_done = [this](const std::string& l) { calls.push_back("single " + l); };
        h.reset_scan_ui = [this](std::int64_t run) { calls.push_back("reset " + std::to_string(run)); };
        h.dirty_row_count = [this] { return dirty_rows; };
        // Takes rows off the count as a real flush would, so the recorded number shows the limit
        // the drain passed in.
        h.flush_dirty_rows = [this](std::size_t max_rows) {
            const std::size_t n = std::min(max_rows, dirty_rows);
            dirty_rows -= n;
            calls.push_back("flush " + std::to_string(n));
        };
        h.update_status = [this](std::optional<double> pct) {
            calls.push_back(pct ? "status " + std::to_string(static_cast<int>(*pct)) : "status");
        };
        h.refresh_upstream = [this] { calls.push_back("refresh upstream"); };
        return h;
    }
};

TEST(UiDrain, HandlersRunInDrainOrder) {
    UiEventQueue q;
    Recorder r;
    r.dirty_rows = 300;
    UiDrain drain(q, r.handlers(), [&] { return r.now_sec; });

    // Queued almost in reverse of the expected order, so the result cannot come from arrival
    // order. The events among themselves do keep it: callback, age, reset.
    q._enqueue_ui_event(UiEvent::call([&] { r.calls.push_back("callback"); }));
    q._enqueue_ui_upstream_refresh();
    q._enqueue_ui_status(40.0);
    q._enqueue_ui_log("a");
    q._enqueue_ui_upstream_log("u");
    q._enqueue_ui_batch(batch_of(433), 1);
    q._enqueue_ui_log("b");
    q._enqueue_ui_batch(batch_of(868), 1, true);
    q._enqueue_ui_event(UiEvent::age_pass(1));
    q._enqueue_ui_event(UiEvent::reset_scan_ui(6));

    ASSERT_TRUE(drain.drain_once().is_ok());
    // The two log lines arrive in one feed call although a batch was queued between them, and 250
    // of the 300 dirty rows are flushed.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "register 433 pass 1", "register 868 pass 1 bypass", "feed 2",
                           "upstream 1", "callback", "age 1", "reset 6", "flush 250",
                           "status 40", "refresh upstream"}));
}

TEST(UiDrain, StatusUpdatesOnceForCoalescedRequestsOrARegisteredBatch) {
    UiEventQueue q;
    Recorder r;
    UiDrain drain(q, r.handlers(), [&] { return r.now_sec; });

    q._enqueue_ui_status(10.0);
    q._enqueue_ui_status(20.0);
    // A request without a percentage does not erase an earlier one: 10, then 20, then none gives a
    // single update with 20.
    q._enqueue_ui_status();
    ASSERT_TRUE(drain.drain_once().is_ok());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"status 20"}));

    r.calls.clear();
    ASSERT_TRUE(drain.drain_once().is_ok());
    EXPECT_TRUE(r.calls.empty()) << "nothing pending, nothing registered";

    q._enqueue_ui_batch(batch_of(100), 2);
    ASSERT_TRUE(drain.drain_once().is_ok());
    // A registered batch brings a status update of its own, without a percentage: the 20 from the
    // first drain is not used again.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"register 100 pass 2", "status"}));
}

TEST(UiDrain, DirtyRowsAreFlushedAtMostEveryQuarterSecond) {
    UiEventQueue q;
    Recorder r;
    UiDrain drain(q, r.handlers(), [&] { return r.now_sec; });
    struct Step {
        double now_sec;
        std::size_t dirty_before;
        bool flushes;
    };
    // The dirty counts follow from the limit of 250 rows: 600 leaves 350 after the first flush,
    // and 350 leaves 100 after the second. The wait counts from the last flush, so 1000.40 is 0.1
    // s after the one at 1000.30 and is held back.
    const Step steps[] = {
        {1000.00, 0, false},   // nothing dirty
        {1000.05, 600, true},  // first flush is never held back
        {1000.20, 350, false}, // 0.15 s later
        {1000.30, 350, true},  // 0.25 s after the last flush
        {1000.40, 100, false},
        {1001.00, 100, true},
        {1002.00, 0, false},
    };
    for (const Step& s : steps) {
        r.now_sec = s.now_sec;
        r.dirty_rows = s.dirty_before;
        r.calls.clear();
        ASSERT_TRUE(drain.drain_once().is_ok());
        if (s.flushes) {
            const std::size_t n = std::min<std::size_t>(s.dirty_before, 250);
            EXPECT_EQ(r.calls, (std::vector<std::string>{"flush " + std::to_string(n)})) << s.now_sec;
        } else {
            EXPECT_TRUE(r.calls.empty()) << s.now_sec;
        }
    }
}

TEST(UiDrain, AgingOfAPassFollowsItsLastQueuedBatch) {
    UiEventQueue q;
    Recorder r;
    UiDrain drain(q, r.handlers(), [&] { return r.now_sec; });
    // Twenty batches are more than one drain registers, so the aging queued behind them has to
    // wait for the second drain. Run earlier, it would age the pass before its last detections
    // were in.
    for (int i = 0; i < 20; ++i)
        q._enqueue_ui_batch(batch_of(100 + i), 3);
    q._enqueue_ui_event(UiEvent::age_pass(3));
    q._enqueue_ui_event(UiEvent::baseline_captured());

    ASSERT_TRUE(drain.drain_once().is_ok());
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "age 3"), 0);
    ASSERT_TRUE(drain.drain_once().is_ok());
    // calls is not cleared between the two drains, so positions can be compared across both. Batch
    // 119 is the last, 100 + 19.
    const auto age = std::find(r.calls.begin(), r.calls.end(), "age 3");
    const auto last = std::find(r.calls.begin(), r.calls.end(), "register 119 pass 3");
    ASSERT_NE(age, r.calls.end());
    ASSERT_NE(last, r.calls.end());
    EXPECT_LT(last, age);
    EXPECT_EQ(*(age + 1), "baseline") << "events behind it keep their order";
}

TEST(UiDrain, AnErrorEndsTheDrainAndNothingIsPutBack) {
    UiEventQueue q;
    Recorder r;
    // Index 1 is the second batch: the first is registered, the second throws, and the third
    // batch, the feed line and the status are not reached.
    r.throw_on_register = 1;
    UiDrain drain(q, r.handlers(), [&] { return r.now_sec; });
    for (int i = 0; i < 3; ++i)
        q._enqueue_ui_batch(batch_of(200 + i), 1);
    q._enqueue_ui_log("line");
    q._enqueue_ui_status(30.0);

    const Status st = drain.drain_once();
    EXPECT_FALSE(st.is_ok());
    EXPECT_EQ(st.error, "tree item not found");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"register 200 pass 1"}));

    r.calls.clear();
    ASSERT_TRUE(drain.drain_once().is_ok());
    // The entries had left the queue before the handlers ran, so a failure drops them and the next
    // drain does not meet the same error again.
    EXPECT_TRUE(r.calls.empty()) << "the failed drain's share is gone, flags included";
    const UiQueueSizes s = q.sizes();
    EXPECT_EQ(s.batches + s.feed_lines, 0u);
}

TEST(UiDrain, MissingHandlersAreSkipped) {
    UiEventQueue q;
    int statuses = 0;
    // Just one handler is set. Entries for the others, and an event with an empty callback, must
    // pass without an error and without holding up the status update.
    UiDrainHandlers h;
    h.update_status = [&](std::optional<double>) { ++statuses; };
    UiDrain drain(q, h, [] { return 0.0; });
    q._enqueue_ui_batch(batch_of(1), 1);
    q._enqueue_ui_log("x");
    q._enqueue_ui_event(UiEvent::age_pass(1));
    q._enqueue_ui_event(UiEvent::call(nullptr));
    q._enqueue_ui_status(5.0);
    EXPECT_TRUE(drain.drain_once().is_ok());
    EXPECT_EQ(statuses, 1);
}

TEST(UiFeedLines, BaselineAndSinglePassTexts) {
    // The texts are compared whole, including the line break that opens the single-pass line and
    // the order of its counts, signals before matches.
    EXPECT_EQ(baseline_feed_line(1234),
              "[✓] Pass 1 baseline captured (1234 ambient bins). Watching for NEW signals...");
    EXPECT_EQ(single_pass_feed_line("Single pass complete", 17, 2),
              "\n[✓] Single pass complete (17 signals | 2 signature match(es)).");
}

}  // namespace
}  // namespace orvane::ui
