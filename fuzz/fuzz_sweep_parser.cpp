// Any text, one or many lines: the parser must never crash, and what it accepts
// must hold at least one value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "radio/sweep_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvane::radio::SweepSegment reused;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const auto seg = orvane::radio::_parse_hackrf_sweep_csv_line(line);
        const bool again = orvane::radio::_parse_hackrf_sweep_csv_line(line, reused);
        if (seg.has_value() != again)
            __builtin_trap();
        if (seg && seg->values.empty())
            __builtin_trap();
        start = end + 1;
    }
    return 0;
}
