#pragma once
// Exported reports land in a folder the user picked, next to files we do not
// own, so a report is written whole under a fresh hidden name there and only
// then renamed over its final name: a failure leaves either no file or the one
// that was there before, never a half-written report under the chosen name.
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::logs {

// Writes the bytes to path as described above, flushed to disk before the
// rename. The error text names the chosen path and the system's reason; the
// temporary file is removed on every failure. `owner_only` creates the file
// with mode 0600 before its first byte (for files that carry a secret); the
// rename then replaces an existing file's permissions as well.
Status write_report_file(const std::string& path, std::string_view bytes,
                         bool owner_only = false);

// The path with the extension (".pdf") appended when its file name has none,
// as the save dialogs do for a name typed without one.
std::string with_default_extension(const std::string& path, std::string_view extension);

}  // namespace orvane::logs
