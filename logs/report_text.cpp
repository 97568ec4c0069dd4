/*
 * Decodes one UTF-8 sequence per call and moves the caller's index on by at least one byte on
 * every path, so a loop over i ends even on broken input.
 */
#include "logs/report_text.h"

#include <array>

namespace orvane::logs {

// i must be below s.size(): the lead byte is read unchecked.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1FU;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0FU;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07U;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3FU);
    }
    static constexpr std::array<char32_t, 5> MIN_OF_LEN{0, 0, 0x80, 0x800, 0x10000};
    // C0 AF would give 0x2F, below the two-byte minimum 0x80.
    if (cp < MIN_OF_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

}  // namespace orvane::logs
