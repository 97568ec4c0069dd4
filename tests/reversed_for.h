#pragma once
// A runner of parallel pieces for tests: claims several lanes but runs every
// piece on the caller's thread, from the last to the first. A piece that
// depends on the pieces before it, or on running where the caller's buffers
// or thread_local objects are, shows with it without any timing.
#include <cstddef>

#include "compute/parallel_for.h"

namespace orvane::test {

class ReversedFor final : public compute::ParallelFor {
  public:
    explicit ReversedFor(int lanes) : lanes_(lanes) {}
    int lanes() const override { return lanes_; }
    bool run(std::size_t count, compute::IndexTask task) override {
        for (std::size_t i = count; i-- > 0;)
            task(i);
        return true;
    }

  private:
    int lanes_;
};

}  // namespace orvane::test
