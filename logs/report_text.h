#pragma once
// Reading UTF-8 one character at a time, for the reports whose formats
// cannot take arbitrary bytes (the PDF's single-byte font encoding, XML).
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::logs {

// The code point of the UTF-8 sequence at s[i], advancing i past it. A
// malformed, overlong or truncated sequence or a surrogate gives nothing and
// advances i by one byte only, so the next call resynchronises.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

}  // namespace orvane::logs
