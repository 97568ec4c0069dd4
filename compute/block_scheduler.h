#pragma once
// Hands blocks of work to the DSP pool with a bounded number in flight and
// gives their results back in submission order on the caller's thread.
//
// Thread-safety: one BlockScheduler belongs to one caller thread; the blocks
// themselves run on the pool's threads and must not touch the scheduler.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "compute/dsp_pool.h"

namespace orvane::compute {

// Results come back through on_result, oldest block first, always on the
// thread that calls submit() or drain(); a block that throws gives a failed
// Result with the exception's text instead of ending the caller.
//
// With a pool size above 1 at most twice the pool size are in flight: the
// submit that would exceed it first waits for the oldest block and delivers
// its result. With a pool size of 1 (or no pool) every block runs at once on
// the caller's thread, so a single-worker setting costs no thread hand-off.
template <class T>
class BlockScheduler {
  public:
    using Sink = std::function<void(Result<T>)>;

    BlockScheduler(DspExecutor executor, Sink on_result)
        : executor_(std::move(executor)), on_result_(std::move(on_result)) {}

    // Waits for blocks still in flight (they may reference the caller's data)
    // without delivering their results; call drain() to have them.
    ~BlockScheduler() {
        for (auto& slot : in_flight_)
            slot->done.wait();
    }

    BlockScheduler(const BlockScheduler&) = delete;
    BlockScheduler& operator=(const BlockScheduler&) = delete;

    // Limit of blocks in flight; 0 when blocks run on the caller's thread.
    std::size_t max_in_flight() const {
        if (!executor_.pool || executor_.size <= 1)
            return 0;
        return 2 * static_cast<std::size_t>(executor_.size);
    }
    std::size_t in_flight() const { return in_flight_.size(); }

    void submit(std::function<T()> block) {
        const std::size_t limit = max_in_flight();
        if (limit == 0) {
            on_result_(run_block(block));
            return;
        }
        while (in_flight_.size() >= limit)
            deliver_oldest();
        auto slot = std::make_shared<Slot>();
        // A raw pointer, not a copy of the shared one: the task's shared state
        // keeps its callable alive as long as the slot's future, so a copy
        // would make a cycle that is never freed. The slot outlives the task:
        // it is only dropped after its future is ready.
        Slot* target = slot.get();
        slot->done = executor_.pool->submit(
            [target, fn = std::move(block)] { target->result.emplace(run_block(fn)); });
        in_flight_.push_back(std::move(slot));
    }

    // Delivers every block still in flight, oldest first.
    void drain() {
        while (!in_flight_.empty())
            deliver_oldest();
    }

  private:
    struct Slot {
        std::future<void> done;
        std::optional<Result<T>> result;
    };

    static Result<T> run_block(const std::function<T()>& fn) {
        try {
            return Result<T>::ok(fn());
        } catch (const std::exception& e) {
            return Result<T>::fail(e.what());
        } catch (...) {
            return Result<T>::fail("unknown error in a DSP block");
        }
    }

    void deliver_oldest() {
        std::shared_ptr<Slot> slot = std::move(in_flight_.front());
        in_flight_.pop_front();
        // A DSP block is a bounded computation; its end is the only thing to wait for.
        slot->done.wait();
        if (slot->result)
            on_result_(std::move(*slot->result));
        else
            on_result_(Result<T>::fail("DSP block did not run"));
    }

    DspExecutor executor_;
    Sink on_result_;
    std::deque<std::shared_ptr<Slot>> in_flight_;
};

}  // namespace orvane::compute
