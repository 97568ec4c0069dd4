/*
 * Rotates a log by size; with keep below 1 there are no generations and the live file is simply
 * deleted.
 */
#include "logs/log_rotation.h"

#include <filesystem>

namespace orvane::logs {

bool rotate_file_if_needed(const std::string& path, std::uintmax_t max_bytes, int keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
        return false;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size < max_bytes)
        return false;
    const auto generation = [&path](int n) { return path + "." + std::to_string(n); };
    if (keep < 1) {
        fs::remove(path, ec);
        return true;
    }
    fs::remove(generation(keep), ec);
    // Runs downwards so each target name is already vacated: with keep 3, .3 is deleted, then .2
    // becomes .3 and .1 becomes .2.
    for (int n = keep - 1; n >= 1; --n) {
        if (fs::exists(generation(n), ec))
            fs::rename(generation(n), generation(n + 1), ec);
    }
    fs::rename(path, generation(1), ec);
    return true;
}

}  // namespace orvane::logs
