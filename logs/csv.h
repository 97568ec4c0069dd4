#pragma once
// CSV as every log file of ours writes it: UTF-8 without byte-order mark,
// comma-separated, a field quoted only when it must be, every record ended by
// CR LF, an absent value an empty field. Numbers are formatted from the exact
// stored value (fixed decimals, or "{:g}" through base/numeric.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvane::logs {

// A field quoted only when it holds a comma, a double quote, CR or LF; a
// double quote inside is doubled. Other bytes (UTF-8 included) pass as they are.
std::string csv_field(std::string_view text);
// The fields quoted as needed, joined by commas, ended by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

// "{:.{decimals}f}" of the value, or an empty field when it is absent.
std::string fixed_or_empty(const std::optional<double>& value, int decimals);
std::string int_or_empty(const std::optional<std::int64_t>& value);
// The text, or "--" when it is empty.
std::string or_dashes(const std::string& text);

// Appends text to the file (created when missing), opened and closed for this
// one write.
Status append_text_file(const std::string& path, std::string_view text);
// Creates or truncates the file and writes text into it.
Status write_text_file(const std::string& path, std::string_view text);
// Writes text to "{path}.tmp" and renames it over path, so a reader sees the
// old file or the whole new one, never a half-written one. On failure the old
// file is left as it was and the temporary file is removed.
Status replace_text_file(const std::string& path, std::string_view text);

}  // namespace orvane::logs
