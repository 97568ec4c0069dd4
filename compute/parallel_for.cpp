/*
 * Runs the pieces in a plain loop with a catch per index, so a throw costs only its own piece.
 */
#include "compute/parallel_for.h"

namespace orvane::compute {

bool SerialFor::run(std::size_t count, IndexTask task) {
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            task(i);
        } catch (...) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace orvane::compute
