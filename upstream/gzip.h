#pragma once
// gzip streams (RFC 1952) for request bodies.
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::upstream {

// Deflate level 6, the level the ingest server's operators tuned for.
std::string gzip_compress(std::string_view data, int level = 6);
// Inflates one gzip stream; refuses output beyond max_bytes (a bomb guard).
Result<std::string> gzip_decompress(std::string_view data, std::size_t max_bytes = 64u << 20);

}  // namespace orvane::upstream
