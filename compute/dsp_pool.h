#pragma once
// The desktop's DSP worker pool: a fixed-size thread pool, and the resizable
// holder the scan engines take it from for every block of work.
//
// Thread-safety: every member of DspPool and DesktopDspPool may be called from
// any thread. DesktopDspPool guards creation, resizing and shutdown with its own
// pool lock; the desired worker count is an atomic read whole by any thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_priority.h"
#include "compute/parallel_for.h"

namespace orvane::compute {

inline constexpr const char* DSP_THREAD_NAME_PREFIX = "hackrf_dsp";
// How long the final shutdown waits for the work still queued in its pools.
inline constexpr double DSP_POOL_FINAL_JOIN_SEC = 2.0;

// A fixed number of threads named "<prefix>_0", "<prefix>_1", ... started one
// by one as work arrives, never more than `size`.
class DspPool {
  public:
    // size is clamped to at least 1; each thread starts by running nice_steps
    // above the main thread (run_below_main_thread).
    explicit DspPool(int size, std::string thread_name_prefix = DSP_THREAD_NAME_PREFIX,
                     int nice_steps = 0);
    // Runs what is still queued to its end and joins every thread. Must not
    // run on one of its own threads (a task never holds its own pool).
    ~DspPool();
    DspPool(const DspPool&) = delete;
    DspPool& operator=(const DspPool&) = delete;

    int size() const { return size_; }

    // Queues fn; the future carries its end (or the exception it threw). After
    // shutdown() fn runs at once on the calling thread instead: a caller that
    // took this pool before it was replaced still gets its block done.
    std::future<void> submit(std::function<void()> fn);

    // Stops taking work and returns at once; what is already queued still runs,
    // then the threads end. Joining is join_for's (or the destructor's).
    void shutdown();
    bool is_shut_down() const;

    // Waits up to timeout_sec for every thread to end (shutdown() first) and
    // joins them; true when all have been joined.
    bool join_for(double timeout_sec);

    // Threads started so far, and queued plus running tasks (for tests and for
    // deciding when a retired pool can be joined without waiting).
    int started_threads() const;
    int idle_threads() const;
    std::size_t pending_tasks() const;

  private:
    void worker_loop(int index);

    const int size_;
    const std::string prefix_;
    const int nice_steps_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable exit_cv_;
    std::deque<std::packaged_task<void()>> queue_;
    std::vector<std::thread> threads_;
    int idle_threads_ = 0;
    int running_tasks_ = 0;
    int exited_threads_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
};

// What a caller takes for one block of work: the pool and its size.
struct DspExecutor {
    std::shared_ptr<DspPool> pool;
    int size = 0;
};

// Spreads the pieces of one job over a DSP pool and the calling thread, for a
// single block whose latency the user waits for (the live analyzer's frame, a
// verification). The caller counts as one lane: with an executor of size n at
// most n - 1 pool threads help, so a pool of one runs everything on the
// caller's thread, as without it. Engines that already run one block per pool
// task do not use it: their blocks keep the pool busy on their own.
class DspPoolParallelFor final : public ParallelFor {
  public:
    // An executor without a pool gives one lane.
    explicit DspPoolParallelFor(DspExecutor executor);

    int lanes() const override;
    bool run(std::size_t count, IndexTask task) override;

  private:
    DspExecutor executor_;
};

// The spin box text read as a worker count: 1 when it is not an integer
// (surrounding blanks allowed), else clamped to 1 .. total_cpu_cores.
int parse_worker_count(std::string_view spin_text, int total_cpu_cores);

class DesktopDspPool {
  public:
    // total_cpu_cores counts at least 1; the pool of initial_workers (clamped)
    // is created now, its threads as work arrives. Its threads run below the
    // GUI thread by nice_steps: a scan's blocks may fill every core, and the
    // window must still get one when its drain is due.
    DesktopDspPool(int total_cpu_cores, int initial_workers,
                   std::string thread_name_prefix = DSP_THREAD_NAME_PREFIX,
                   int nice_steps = BACKGROUND_NICE_STEPS);
    // shutdown(), then joins whatever is still running.
    ~DesktopDspPool();
    DesktopDspPool(const DesktopDspPool&) = delete;
    DesktopDspPool& operator=(const DesktopDspPool&) = delete;

    int total_cpu_cores() const { return total_cpu_cores_; }

    // Clamped to 1 .. total_cpu_cores.
    void set_desired_workers(int workers);
    // `_get_dsp_worker_count`: the desired count, clamped.
    int worker_count() const;
    int _get_dsp_worker_count() const { return worker_count(); }

    // `_get_dsp_executor`: the current pool and its size; a pool of the desired
    // size replaces it first when there is none or its size differs. The old
    // pool is shut down without waiting and kept until its work has ended; it
    // is joined at a later resize or at shutdown. After shutdown() the pool is
    // absent and the record is empty.
    DspExecutor executor();
    DspExecutor _get_dsp_executor() { return executor(); }

    // Size of the current pool, 0 when there is none.
    int current_size() const;
    // Replaced pools not joined yet.
    std::size_t retired_pools() const;

    // Shuts the current pool down without waiting (it becomes absent), then
    // joins the replaced pools, waiting at most join_timeout_sec in all; true
    // when every thread was joined. Later executor() calls return no pool.
    bool shutdown(double join_timeout_sec = DSP_POOL_FINAL_JOIN_SEC);

  private:
    void reap_finished_locked();

    const int total_cpu_cores_;
    const std::string prefix_;
    const int nice_steps_;
    std::atomic<int> desired_workers_;
    mutable std::mutex pool_lock_;
    std::shared_ptr<DspPool> pool_;
    int pool_size_ = 0;
    std::vector<std::shared_ptr<DspPool>> retired_;
    bool shut_down_ = false;
};

}  // namespace orvane::compute
