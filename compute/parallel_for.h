#pragma once
// The seam through which a computation spreads the independent pieces of one
// job over threads it does not own. The DSP code asks for "run these pieces"
// and never starts, keeps or names a thread; whoever calls it decides where
// the pieces run (DspPoolParallelFor in compute/dsp_pool.h, or nothing at all:
// the caller's thread alone).
//
// Thread-safety: an implementation's run() may be called from any thread; the
// pieces of one run() may run at once on several threads, so a task touches
// only what its index gives it.
#include <concepts>
#include <cstddef>
#include <type_traits>

namespace orvane::compute {

// A non-owning reference to a callable taking an index, so that handing work
// to a runner allocates nothing. The callable must outlive the run() it is
// given to (a lambda written in the call's arguments does).
class IndexTask;

template <class F>
concept IndexCallable = !std::same_as<std::remove_cvref_t<F>, IndexTask> &&
                        std::invocable<std::remove_reference_t<F>&, std::size_t>;

class IndexTask {
  public:
    // Implicit, so a lambda can be passed where a task is taken.
    template <IndexCallable F>
    IndexTask(F&& f)  // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* obj, std::size_t i) {
              (*static_cast<std::remove_reference_t<F>*>(obj))(i);
          }) {}

    void operator()(std::size_t i) const { call_(obj_, i); }

  private:
    void* obj_;
    void (*call_)(void*, std::size_t);
};

class ParallelFor {
  public:
    virtual ~ParallelFor() = default;

    // How many pieces may run at once, the caller's thread included; at
    // least 1. With 1 every piece runs on the caller's thread, in index order.
    virtual int lanes() const = 0;

    // Calls task(i) once for every i in [0, count) and returns when every
    // call has returned. Pieces run in any order and possibly at once; the
    // caller's thread runs pieces too, so a run never waits on work that no
    // thread has taken up (it cannot deadlock on a busy pool, even when the
    // caller is one of the pool's own threads). A task must not throw; false
    // when one did (the other pieces still ran).
    virtual bool run(std::size_t count, IndexTask task) = 0;
};

// Every piece on the caller's thread, in index order.
class SerialFor final : public ParallelFor {
  public:
    int lanes() const override { return 1; }
    bool run(std::size_t count, IndexTask task) override;
};

}  // namespace orvane::compute
