/*
 * Exercises the queue that carries detection batches, log lines, events and status requests from
 * producers to a UI drain. Most cases fill it through the _enqueue_ui_ calls, look at sizes(),
 * then call take_for_drain() and check what came out and what stayed. The rules pinned here are
 * caps that drop the oldest entry, a bounded share per drain, splitting of big batches, aging
 * events held behind their detections, and status flags that are reset once taken. The last case
 * has several producer threads race one draining thread; the others stay on one thread.
 */
#include "ui/ui_event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ui/detection_batches.h"

namespace orvane::ui {
namespace {

using testing::batch_of;

// Lists the pass numbers in drain order, so one comparison checks both the stored passes and the
// order of the batches.
std::vector<std::int64_t> passes(const UiDrainTake& t) {
    std::vector<std::int64_t> out;
    for (const auto& b : t.batches)
        out.push_back(b.pass_num);
    return out;
}

// Lists the event kinds in delivery order; a reordered event fails the comparison just as a
// missing one does.
std::vector<UiEventKind> kinds(const UiDrainTake& t) {
    std::vector<UiEventKind> out;
    for (const auto& e : t.events)
        out.push_back(e.kind);
    return out;
}

TEST(UiEventQueue, FullQueuesDropTheirOldest) {
    UiEventQueue q;
    for (int i = 0; i <= 2048; ++i)  // the 2049th batch
        q._enqueue_ui_batch(batch_of(100.0 + i), 1);
    // As in the loop above, i runs up to and including the cap, so exactly one entry too many goes
    // in: number 0 is pushed out and number 1 becomes the oldest.
    for (int i = 0; i <= 500; ++i)
        q._enqueue_ui_log("feed " + std::to_string(i));
    for (int i = 0; i <= 300; ++i)
        q._enqueue_ui_upstream_log("up " + std::to_string(i));
    for (int i = 0; i <= 256; ++i)
        q._enqueue_ui_event(UiEvent::reset_scan_ui(i));

    const UiQueueSizes s = q.sizes();
    EXPECT_EQ(s.batches, 2048u);
    EXPECT_EQ(s.feed_lines, 500u);
    EXPECT_EQ(s.upstream_lines, 300u);
    EXPECT_EQ(s.events, 256u);

    const UiDrainTake t = q.take_for_drain();
    ASSERT_FALSE(t.batches.empty());
    // Batch 0 was 100.0 MHz, so 101.0 at the front shows that the oldest entry went and not the
    // newest.
    EXPECT_DOUBLE_EQ(t.batches.front().items.front().freq_mhz, 101.0);
    EXPECT_EQ(t.feed_lines.front(), "feed 1");
    EXPECT_EQ(t.upstream_lines.front(), "up 1");
    EXPECT_EQ(t.events.front().scan_session_id, 1);
}

TEST(UiEventQueue, OneDrainTakesABoundedShareOldestFirst) {
    UiEventQueue q;
    // Each loop queues more than one drain takes: 20 batches against 16, 50 feed lines against 40,
    // 30 upstream lines against 20 and 20 events against 16. Every entry carries its index, so the
    // order can be read back from it.
    for (int i = 0; i < 20; ++i)
        q._enqueue_ui_batch(batch_of(i), 1);
    for (int i = 0; i < 50; ++i)
        q._enqueue_ui_log(std::to_string(i));
    for (int i = 0; i < 30; ++i)
        q._enqueue_ui_upstream_log(std::to_string(i));
    for (int i = 0; i < 20; ++i)
        q._enqueue_ui_event(UiEvent::single_pass_done(std::to_string(i)));

    const UiDrainTake t = q.take_for_drain();
    // The sizes are asserted, not just expected, because the loop below indexes 16 entries of two
    // of these lists.
    ASSERT_EQ(t.batches.size(), 16u);
    ASSERT_EQ(t.feed_lines.size(), 40u);
    ASSERT_EQ(t.upstream_lines.size(), 20u);
    ASSERT_EQ(t.events.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_DOUBLE_EQ(t.batches[i].items.front().freq_mhz, static_cast<double>(i));
        EXPECT_EQ(t.events[i].label, std::to_string(i));
    }
    EXPECT_EQ(t.feed_lines.back(), "39");
    EXPECT_EQ(t.upstream_lines.back(), "19");

    // What a drain leaves behind must stay queued and not be lost: 20 - 16 = 4, 50 - 40 = 10, 30 -
    // 20 = 10 and 20 - 16 = 4.
    const UiQueueSizes left = q.sizes();
    EXPECT_EQ(left.batches, 4u);
    EXPECT_EQ(left.feed_lines, 10u);
    EXPECT_EQ(left.upstream_lines, 10u);
    EXPECT_EQ(left.events, 4u);
}

TEST(UiEventQueue, EmptyBatchIsIgnoredAndPassAndFlagAreStored) {
    UiEventQueue q;
    q._enqueue_ui_batch(scan::DetectionBatch{}, 5, true);
    EXPECT_EQ(q.sizes().batches, 0u);

    q._enqueue_ui_batch(batch_of(433.9), 7, true);
    q._enqueue_ui_batch(batch_of(868.3), 8);
    // This batch brings its own pass and flag and is enqueued without further arguments, which
    // must leave both values as they are.
    scan::DetectionBatch own = batch_of(915.0);
    own.pass_num = 9;
    own.bypass_baseline = true;
    q._enqueue_ui_batch(own);
    const UiDrainTake t = q.take_for_drain();
    ASSERT_EQ(t.batches.size(), 3u);
    EXPECT_EQ(passes(t), (std::vector<std::int64_t>{7, 8, 9}));
    EXPECT_TRUE(t.batches[0].bypass_baseline);
    EXPECT_FALSE(t.batches[1].bypass_baseline);
    EXPECT_TRUE(t.batches[2].bypass_baseline);
}

// A fast legacy sweep hands over every hot bin of a flush interval as one
// batch; a flood of those must neither grow the queue past its caps nor make
// one drain register more than its share.
TEST(UiEventQueue, LargeBatchesTravelInPiecesSoTheQueueHoldsABoundedNumberOfDetections) {
    // Detections rise in steps of 0.01 MHz, so a piece delivered out of order would break the sort
    // check below.
    const auto big_batch = [](double first_mhz, std::size_t n) {
        scan::DetectionBatch b;
        for (std::size_t i = 0; i < n; ++i)
            b.items.push_back({first_mhz + static_cast<double>(i) * 0.01, -30.0, 0.0, {}, {}});
        return b;
    };
    UiEventQueue q;
    // At 32 detections a piece, 70 become pieces of 32, 32 and 6, and each piece must inherit pass
    // 3 and the bypass flag.
    q._enqueue_ui_batch(big_batch(100.0, 70), 3, true);
    UiDrainTake t = q.take_for_drain();
    ASSERT_EQ(t.batches.size(), 3u);
    std::vector<double> freqs;
    for (const auto& b : t.batches) {
        EXPECT_EQ(b.pass_num, 3);
        EXPECT_TRUE(b.bypass_baseline);
        for (const auto& item : b.items)
            freqs.push_back(item.freq_mhz);
    }
    EXPECT_EQ(t.batches[0].items.size(), 32u);
    EXPECT_EQ(t.batches[2].items.size(), 6u);
    ASSERT_EQ(freqs.size(), 70u);
    EXPECT_TRUE(std::is_sorted(freqs.begin(), freqs.end()));

    // Each flush splits into 313 pieces, so eight flushes make 2504, which is 456 over the cap of
    // 2048. Flush 0 starts at 1000 MHz and each later one 1000 MHz higher, so their ranges do not
    // overlap.
    for (int flush = 0; flush < 8; ++flush)
        q._enqueue_ui_batch(big_batch(1000.0 * (flush + 1), 10000), 7);
    EXPECT_EQ(q.sizes().batches, UI_BATCH_QUEUE_CAP);
    std::size_t queued_items = 0;
    double newest_mhz = 0.0;
    // Drains until no batch is left, which relies on each drain taking at least one. With 16
    // batches a drain, 2048 pieces need 128 rounds.
    while (q.sizes().batches > 0) {
        t = q.take_for_drain();
        std::size_t drained = 0;
        for (const auto& b : t.batches) {
            drained += b.items.size();
            // Overwritten for each batch, so it ends as the last detection of the newest piece,
            // number 10,000 of the eighth flush.
            newest_mhz = b.items.back().freq_mhz;
        }
        EXPECT_LE(drained, UI_DRAIN_BATCHES * UI_BATCH_MAX_ITEMS);
        queued_items += drained;
    }
    // A flush of 10,000 is 312 pieces of 32 and one of 16: the newest 2048
    // pieces are the last six flushes whole and the last 170 pieces of the one
    // before; everything older was dropped.
    EXPECT_EQ(queued_items, 6u * 10000u + 169u * 32u + 16u);
    // The ceiling is 2048 * 32 = 65,536 and 65,424 are queued; the 112 missing are the seven short
    // pieces, each 16 below full.
    EXPECT_LE(queued_items, UI_BATCH_QUEUE_CAP * UI_BATCH_MAX_ITEMS);
    EXPECT_DOUBLE_EQ(newest_mhz, 8000.0 + 9999 * 0.01);
}

// Each case queues batches of one pass and then three events with the aging one in the middle, and
// drains twice. A drain takes 16 batches, so 20 leave 4 behind while 10 leave none, and that
// decides whether the aging event may go out at once.
TEST(UiEventQueue, AgePassWaitsOnlyBehindBatchesOfItsPassOrEarlier) {
    using K = UiEventKind;
    struct Case {
        const char* name;
        int queued_batches;
        std::int64_t batch_pass;
        std::int64_t age_pass;
        // An event queued behind a held aging event is held with it: single_pass_done waits for
        // the second drain although it names no pass, which keeps the events in order.
        std::vector<K> first_drain;
        std::vector<K> second_drain;
    };
    const std::vector<Case> cases = {
        // 20 batches of pass 3 do not fit one drain: aging of pass 3 waits.
        {"pass 3 behind pass 3", 20, 3, 3,
         {K::baseline_captured},
         {K::age_pass, K::single_pass_done}},
        // Aging of pass 2 does not wait for pass-3 detections.
        {"pass 2 behind pass 3", 20, 3, 2,
         {K::baseline_captured, K::age_pass, K::single_pass_done},
         {}},
        // All batches of the pass fit this drain: nothing left to wait for.
        {"pass 3, batches fit", 10, 3, 3,
         {K::baseline_captured, K::age_pass, K::single_pass_done},
         {}},
        // Batches of an earlier pass still queued hold a later aging back.
        {"pass 4 behind pass 3", 20, 3, 4,
         {K::baseline_captured},
         {K::age_pass, K::single_pass_done}},
    };
    for (const Case& c : cases) {
        UiEventQueue q;
        for (int i = 0; i < c.queued_batches; ++i)
            q._enqueue_ui_batch(batch_of(i), c.batch_pass);
        q._enqueue_ui_event(UiEvent::baseline_captured());
        q._enqueue_ui_event(UiEvent::age_pass(c.age_pass));
        q._enqueue_ui_event(UiEvent::single_pass_done("Single pass complete"));

        const UiDrainTake first = q.take_for_drain();
        EXPECT_EQ(kinds(first), c.first_drain) << c.name;
        const UiDrainTake second = q.take_for_drain();
        EXPECT_EQ(kinds(second), c.second_drain) << c.name;
        // Holding events back must neither lose nor repeat a batch: 20 queued batches come out as
        // 16 and then 4.
        EXPECT_EQ(first.batches.size() + second.batches.size(),
                  static_cast<std::size_t>(c.queued_batches))
            << c.name;
        for (const auto& e : first.events) {
            if (e.kind == K::age_pass) {
                EXPECT_EQ(e.pass_num, c.age_pass) << c.name;
            }
        }
    }
}

TEST(UiEventQueue, StatusRequestsCoalesceAndTheLatestPercentageWins) {
    UiEventQueue q;
    q._enqueue_ui_status(10.0);
    q._enqueue_ui_status(20.0);
    // A request without a percentage must not erase the 20.0 stored before it.
    q._enqueue_ui_status();
    q._enqueue_ui_upstream_refresh();
    q._enqueue_ui_upstream_refresh();
    UiDrainTake t = q.take_for_drain();
    EXPECT_TRUE(t.status_pending);
    ASSERT_TRUE(t.status_pct.has_value());
    EXPECT_DOUBLE_EQ(*t.status_pct, 20.0);
    EXPECT_TRUE(t.upstream_refresh_pending);

    // Taken means reset: the next drain has nothing pending.
    t = q.take_for_drain();
    EXPECT_FALSE(t.status_pending);
    EXPECT_FALSE(t.status_pct.has_value());
    EXPECT_FALSE(t.upstream_refresh_pending);

    // A request without a percentage leaves it absent.
    q._enqueue_ui_status();
    t = q.take_for_drain();
    EXPECT_TRUE(t.status_pending);
    EXPECT_FALSE(t.status_pct.has_value());
}

TEST(UiEventQueue, ScanStartPurgesBatchesAndEventsOnly) {
    UiEventQueue q;
    q._enqueue_ui_batch(batch_of(100.0), 4);
    q._enqueue_ui_event(UiEvent::age_pass(4));
    q._enqueue_ui_log("[*] Scan started");
    q._enqueue_ui_upstream_log("[+] sent");
    q._enqueue_ui_status(50.0);
    q.purge_for_scan_start();
    const UiQueueSizes s = q.sizes();
    EXPECT_EQ(s.batches, 0u);
    EXPECT_EQ(s.events, 0u);
    EXPECT_EQ(s.feed_lines, 1u);
    EXPECT_EQ(s.upstream_lines, 1u);
    const UiDrainTake t = q.take_for_drain();
    EXPECT_TRUE(t.batches.empty());
    EXPECT_TRUE(t.events.empty());
    // An empty optional compares unequal to a number, so this also shows that the pending
    // percentage survived the purge.
    EXPECT_EQ(t.status_pct, 50.0);
}

TEST(UiEventQueue, CallbackEventCarriesItsFunction) {
    UiEventQueue q;
    int called = 0;
    // The lambda adds to a local through a reference, so it has to run while the local is alive.
    // Adding instead of assigning would make a second run visible as 6.
    q._enqueue_ui_event(UiEvent::call([&] { called += 3; }));
    UiDrainTake t = q.take_for_drain();
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].kind, UiEventKind::callback);
    t.events[0].callback();
    EXPECT_EQ(called, 3);
}

// Four producers push numbered entries while this thread drains. Full queues may drop entries, so
// the test asks for strictly rising numbers per producer and not for a complete set.
TEST(UiEventQueueConcurrency, ProducersAndTheDrainKeepEachProducersOrder) {
    UiEventQueue q;
    constexpr int PRODUCERS = 4;
    constexpr int LINES = 3000;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        // p is captured by value because the loop changes it while the threads run; the captured
        // references stay valid because the threads are joined before the test ends.
        producers.emplace_back([&, p] {
            for (int i = 0; i < LINES; ++i) {
                q._enqueue_ui_log(std::to_string(p) + ":" + std::to_string(i));
                // The producer number travels as the pass, and since i stays below 3000 the
                // frequencies of two producers never overlap.
                q._enqueue_ui_batch(batch_of(p * 100000.0 + i), p);
                q._enqueue_ui_status(static_cast<double>(i));
                if (i % 50 == 0)
                    q._enqueue_ui_event(UiEvent::age_pass(i));
            }
            ++done;
        });
    }
    std::map<int, int> last_line;
    std::map<int, double> last_freq;
    std::size_t taken_lines = 0;
    // Runs only on the draining thread, so the two maps and the counter need no lock.
    auto consume = [&](const UiDrainTake& t) {
        for (const auto& line : t.feed_lines) {
            const auto colon = line.find(':');
            const int p = std::stoi(line.substr(0, colon));
            const int i = std::stoi(line.substr(colon + 1));
            auto it = last_line.find(p);
            if (it != last_line.end()) {
                // A gap is allowed, since lines may have been dropped; an equal or lower number
                // would mean a repeated or reordered line.
                EXPECT_GT(i, it->second) << "producer " << p;
            }
            last_line[p] = i;
            ++taken_lines;
        }
        for (const auto& b : t.batches) {
            const int p = static_cast<int>(b.pass_num);
            const double f = b.items.front().freq_mhz;
            auto it = last_freq.find(p);
            if (it != last_freq.end()) {
                EXPECT_GT(f, it->second);
            }
            last_freq[p] = f;
        }
    };
    while (done.load() < PRODUCERS)
        consume(q.take_for_drain());
    for (auto& t : producers)
        t.join();
    // The limit of 1000 rounds turns a line that never leaves into a failure instead of a hang. A
    // full queue of 500 lines at 40 a drain needs 13 rounds.
    for (int i = 0; i < 1000 && q.sizes().feed_lines > 0; ++i)
        consume(q.take_for_drain());
    EXPECT_GT(taken_lines, 0u);
    EXPECT_LE(taken_lines, static_cast<std::size_t>(PRODUCERS * LINES));
    const UiQueueSizes s = q.sizes();
    EXPECT_EQ(s.feed_lines, 0u);
    // Batches may remain here, because the loop stops once the feed lines are gone and 2048
    // batches would take 128 drains; aging events can still be waiting behind them.
    EXPECT_LE(s.batches, UI_BATCH_QUEUE_CAP);
    EXPECT_LE(s.events, UI_EVENTS_QUEUE_CAP);
}

}  // namespace
}  // namespace orvane::ui
