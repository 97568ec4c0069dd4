/*
 * Loads a capture into memory up to a byte cap and deletes capture files once they are done with.
 * A file shorter than the cap is a normal success, and only a failed open or read returns an
 * error.
 */
#include "radio/hackrf_capture_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orvane::radio {

Result<std::vector<std::int8_t>> read_capture_file(const std::string& path, std::size_t max_bytes) {
    // unique_ptr skips its deleter for a null pointer, so fclose runs only on a file that opened.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        return Result<std::vector<std::int8_t>>::fail(path + ": " + std::strerror(errno));
    }
    std::vector<std::int8_t> data;
    // Grow in steps rather than trusting the size the file claims now: the
    // writer may still be extending it.
    constexpr std::size_t kChunk = 1 << 20;
    while (data.size() < max_bytes) {
        // The last step shrinks to fit the cap: 16000000 bytes take 15 full steps and one of
        // 271360.
        const std::size_t want = std::min(kChunk, max_bytes - data.size());
        const std::size_t at = data.size();
        data.resize(at + want);
        const std::size_t got = std::fread(data.data() + at, 1, want, f.get());
        // Cuts off the zero bytes that the resize added but fread did not fill.
        data.resize(at + got);
        if (got < want) {
            // A short read means either end of file or an error; only the error discards the data.
            if (std::ferror(f.get())) {
                return Result<std::vector<std::int8_t>>::fail(path + ": read error");
            }
            break;
        }
    }
    return Result<std::vector<std::int8_t>>::ok(std::move(data));
}

void remove_capture_file(const std::string& path) noexcept {
    if (!path.empty())
        std::remove(path.c_str());
}

}  // namespace orvane::radio
