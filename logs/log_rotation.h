#pragma once
// Size-based rotation of an append-only log file: the live file becomes
// "{path}.1", older generations move up by one, and the oldest beyond `keep`
// is deleted.
#include <cstdint>
#include <string>

namespace orvane::logs {

// When the file at path has reached max_bytes: deletes "{path}.{keep}",
// renames "{path}.{n}" to "{path}.{n+1}" from keep-1 down to 1, then the live
// file to "{path}.1" (each rename replacing its target). A single failed
// delete or rename does not stop the others. Returns whether it rotated; a
// missing file, or one whose size cannot be read, does not rotate.
bool rotate_file_if_needed(const std::string& path, std::uintmax_t max_bytes, int keep);

}  // namespace orvane::logs
