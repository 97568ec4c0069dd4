#pragma once
// Settings files: plain text files of command-line switches, expanded in place
// of their reference (`--config PATH`, `--config=PATH`, `@PATH`) before the
// option parser runs, so switches after a reference override the file and
// switches before it are overridden by it.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvane::options {

// POSIX-shell-like split of one line without any expansion: blanks separate
// words, single quotes are literal, double quotes honour \" and \\, a
// backslash outside quotes escapes the next character, and "#" outside quotes
// starts a comment (even mid-word). An unterminated quote or a trailing
// backslash is an error.
Result<std::vector<std::string>> split_settings_line(std::string_view line);

// The words of a whole settings file's text. `origin` names the file in error
// messages ("<origin> line <n>: ...").
Result<std::vector<std::string>> parse_settings_text(std::string_view text,
                                                     const std::string& origin);

// "~" and "~user" at the start of a path, as the shell expands them; anything
// that cannot be expanded is returned unchanged.
std::string expand_user_path(const std::string& path);

// Expands every settings-file reference of the user's arguments (program name
// excluded). The error text is the complete line to print before exiting with
// status 2.
Result<std::vector<std::string>> _expand_cli_config_args(const std::vector<std::string>& raw_argv);

}  // namespace orvane::options
