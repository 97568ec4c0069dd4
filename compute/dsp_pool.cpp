#include "compute/dsp_pool.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace orvane::compute {

DspPool::DspPool(int size, std::string thread_name_prefix, int nice_steps)
    : size_(std::max(1, size)), prefix_(std::move(thread_name_prefix)), nice_steps_(nice_steps) {}

DspPool::~DspPool() {
    // Queued work is a set of bounded computations: it ends, and it must run,
    // because its captures may point into memory its submitter still owns.
    while (!join_for(3600.0)) {
    }
}

std::future<void> DspPool::submit(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(task));
            bool run_here = false;
            const bool all_busy = static_cast<std::size_t>(idle_threads_) < queue_.size();
            if (all_busy && static_cast<int>(threads_.size()) < size_) {
                try {
                    const int index = static_cast<int>(threads_.size());
                    threads_.emplace_back([this, index] { worker_loop(index); });
                } catch (const std::system_error&) {
                    // No thread to be had: an existing one picks the task up
                    // later or, with none at all, the caller runs it now.
                    if (threads_.empty()) {
                        task = std::move(queue_.back());
                        queue_.pop_back();
                        run_here = true;
                    }
                }
            }
            if (!run_here) {
                work_cv_.notify_one();
                return done;
            }
        }
    }
    // A retired pool still serves a caller that took it before the resize.
    task();
    return done;
}

void DspPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
}

bool DspPool::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool DspPool::join_for(double timeout_sec) {
    shutdown();
    {
        std::unique_lock lock(mutex_);
        const auto all_exited = [&] {
            return exited_threads_ == static_cast<int>(threads_.size());
        };
        const auto limit = std::chrono::duration<double>(std::max(0.0, timeout_sec));
        if (!exit_cv_.wait_for(lock, limit, all_exited))
            return false;
        if (joined_)
            return true;
        // Once stopping, threads_ never changes again, so one joiner may walk
        // it outside the lock.
        joined_ = true;
    }
    for (auto& t : threads_)
        t.join();
    return true;
}

int DspPool::started_threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(threads_.size());
}

int DspPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_threads_;
}

std::size_t DspPool::pending_tasks() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + static_cast<std::size_t>(running_tasks_);
}

void DspPool::worker_loop(int index) {
    // The kernel keeps 15 characters of a thread name.
    const std::string name = (prefix_ + "_" + std::to_string(index)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    // A refusal leaves the thread as it was, which only costs the GUI time.
    (void)run_below_main_thread(nice_steps_);

    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_threads_;
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_threads_;
        if (queue_.empty())
            break;  // stopping, and nothing left to run
        std::packaged_task<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_tasks_;
        lock.unlock();
        task();  // an exception lands in the task's future
        lock.lock();
        --running_tasks_;
    }
    ++exited_threads_;
    exit_cv_.notify_all();
}

namespace {

// The pieces of one run, shared by the caller and the pool tasks that help
// it. A helper that starts after every piece was taken touches only this
// record (kept alive by its shared pointer) and never the task, which lives
// on the caller's stack only until the last taken piece has ended.
class SharedPieces {
  public:
    SharedPieces(std::size_t count, IndexTask task) : count_(count), task_(task) {}

    // Runs pieces until none is left to take.
    void take_pieces() {
        std::size_t ran = 0;
        bool threw = false;
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_)
                break;
            try {
                task_(i);
            } catch (...) {
                threw = true;
            }
            ++ran;
        }
        if (ran == 0)
            return;
        std::lock_guard lock(mu_);
        finished_ += ran;
        failed_ = failed_ || threw;
        if (finished_ == count_)
            done_cv_.notify_all();
    }

    // Waits for the pieces other threads took. No time limit: every piece
    // waited for has been taken and is running (a bounded computation), and
    // returning earlier would let it write into memory its caller frees.
    bool wait_all() {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return finished_ == count_; });
        return !failed_;
    }

  private:
    const std::size_t count_;
    const IndexTask task_;
    std::atomic<std::size_t> next_{0};
    std::mutex mu_;
    std::condition_variable done_cv_;
    std::size_t finished_ = 0;  // guarded by mu_
    bool failed_ = false;       // guarded by mu_
};

}  // namespace

DspPoolParallelFor::DspPoolParallelFor(DspExecutor executor) : executor_(std::move(executor)) {}

int DspPoolParallelFor::lanes() const {
    return executor_.pool ? std::max(1, executor_.size) : 1;
}

bool DspPoolParallelFor::run(std::size_t count, IndexTask task) {
    if (count == 0)
        return true;
    const std::size_t helpers = std::min(static_cast<std::size_t>(lanes() - 1), count - 1);
    if (helpers == 0)
        return SerialFor().run(count, task);
    auto pieces = std::make_shared<SharedPieces>(count, task);
    for (std::size_t h = 0; h < helpers; ++h) {
        try {
            executor_.pool->submit([pieces] { pieces->take_pieces(); });
        } catch (...) {
            break;  // no helper to be had: the caller takes the pieces itself
        }
    }
    pieces->take_pieces();
    return pieces->wait_all();
}

int parse_worker_count(std::string_view spin_text, int total_cpu_cores) {
    const int total = std::max(1, total_cpu_cores);
    std::string_view s = trim_view(spin_text);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty() || s.front() == '+')
        return 1;
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (end != s.data() + s.size())
        return 1;  // not an integer (or an empty sign)
    if (ec == std::errc::result_out_of_range)
        return s.front() == '-' ? 1 : total;
    if (ec != std::errc())
        return 1;
    return static_cast<int>(std::clamp<long long>(value, 1, total));
}

DesktopDspPool::DesktopDspPool(int total_cpu_cores, int initial_workers,
                               std::string thread_name_prefix, int nice_steps)
    : total_cpu_cores_(std::max(1, total_cpu_cores)),
      prefix_(std::move(thread_name_prefix)),
      nice_steps_(nice_steps),
      desired_workers_(std::clamp(initial_workers, 1, total_cpu_cores_)) {
    pool_size_ = desired_workers_.load();
    pool_ = std::make_shared<DspPool>(pool_size_, prefix_, nice_steps_);
}

DesktopDspPool::~DesktopDspPool() {
    shutdown();
    std::vector<std::shared_ptr<DspPool>> rest;
    {
        std::lock_guard lock(pool_lock_);
        rest.swap(retired_);
    }
    // Their destructors wait for the last queued blocks (when no caller holds them).
    rest.clear();
}

void DesktopDspPool::set_desired_workers(int workers) {
    desired_workers_.store(std::clamp(workers, 1, total_cpu_cores_), std::memory_order_relaxed);
}

int DesktopDspPool::worker_count() const {
    return std::clamp(desired_workers_.load(std::memory_order_relaxed), 1, total_cpu_cores_);
}

DspExecutor DesktopDspPool::executor() {
    std::lock_guard lock(pool_lock_);
    if (shut_down_)
        return {};
    reap_finished_locked();
    const int wanted = worker_count();
    if (!pool_ || pool_size_ != wanted) {
        if (pool_) {
            pool_->shutdown();
            retired_.push_back(std::move(pool_));
        }
        pool_ = std::make_shared<DspPool>(wanted, prefix_, nice_steps_);
        pool_size_ = wanted;
    }
    return {pool_, pool_size_};
}

int DesktopDspPool::current_size() const {
    std::lock_guard lock(pool_lock_);
    return pool_ ? pool_size_ : 0;
}

std::size_t DesktopDspPool::retired_pools() const {
    std::lock_guard lock(pool_lock_);
    return retired_.size();
}

void DesktopDspPool::reap_finished_locked() {
    // Only pools whose queue has run dry are joined here, so the lock is never
    // held while a block runs.
    std::erase_if(retired_, [](const std::shared_ptr<DspPool>& p) {
        return p->pending_tasks() == 0 && p->join_for(0.0);
    });
}

bool DesktopDspPool::shutdown(double join_timeout_sec) {
    std::vector<std::shared_ptr<DspPool>> pools;
    {
        std::lock_guard lock(pool_lock_);
        shut_down_ = true;
        if (pool_) {
            pool_->shutdown();
            retired_.push_back(std::move(pool_));
        }
        pool_size_ = 0;
        pools.swap(retired_);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, join_timeout_sec));
    std::vector<std::shared_ptr<DspPool>> unjoined;
    for (auto& p : pools) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (!p->join_for(std::max(0.0, left)))
            unjoined.push_back(std::move(p));
    }
    const bool all_joined = unjoined.empty();
    std::lock_guard lock(pool_lock_);
    for (auto& p : unjoined)
        retired_.push_back(std::move(p));
    return all_joined;
}

}  // namespace orvane::compute
