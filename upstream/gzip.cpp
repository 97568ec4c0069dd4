/*
 * Packs and unpacks gzip streams in memory with zlib. Compression sizes its output up front and
 * runs in one call, while decompression grows its output chunk by chunk because the final size is
 * not known. Compression reports failure by throwing, decompression by a failed Result, and each
 * path after a successful init ends the zlib state before leaving.
 */
#include "upstream/gzip.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace orvane::upstream {

std::string gzip_compress(std::string_view data, int level) {
    z_stream zs{};
    // windowBits 15 + 16 selects the gzip wrapper instead of zlib's own.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    // zlib's API takes non-const input; it never writes through next_in.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out is the real compressed length; the spare room reserved above is cut off here.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

Result<std::string> gzip_decompress(std::string_view data, std::size_t max_bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return Result<std::string>::fail("inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Empty input ends up here too, since inflate can make no progress on it.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return Result<std::string>::fail("not a valid gzip stream");
        }
        out.append(chunk, sizeof(chunk) - zs.avail_out);
        // Checked after each chunk, so memory use passes max_bytes by at most 16384 bytes; output
        // of exactly max_bytes is accepted.
        if (out.size() > max_bytes) {
            inflateEnd(&zs);
            return Result<std::string>::fail("gzip stream inflates beyond the limit");
        }
        // Input is used up and the chunk still has room, so inflate has nothing more to give and
        // the end marker is absent. With a full chunk, output may still be pending, so the loop
        // goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return Result<std::string>::fail("truncated gzip stream");
        }
    }
    inflateEnd(&zs);
    return Result<std::string>::ok(std::move(out));
}

}  // namespace orvane::upstream
