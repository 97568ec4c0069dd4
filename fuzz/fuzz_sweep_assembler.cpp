// Sweep lines, real or garbage, through the parser into the assembler and the
// 1 MHz slicing of every frame it emits. The assembler must stay within its
// pending-block limit and never crash on any edge or value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsp/engine.h"
#include "radio/sweep_assembler.h"
#include "radio/sweep_parser.h"

namespace {

void analyse(const std::vector<orvane::radio::SweepFrame>& frames) {
    orvane::dsp::SliceAnalysisParams p;
    p.trim_edge_mhz = 0.0;
    p.captured_epoch = 0.0;
    for (const auto& f : frames) {
        // Frames of absurd size would only measure the slicing's speed.
        if (f.values.size() > 100000)
            continue;
        (void)orvane::dsp::Orvane20MHzEngine::analyze_20mhz_dump_per_1mhz(f.values, f.f_start_hz,
                                                                          f.f_stop_hz, p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // First byte: the pending-block limit, so small limits get exercised too.
    const int limit = data[0] % 20;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    orvane::radio::Sweep20MHzAssembler assembler(90e6, 20e6, limit);
    orvane::radio::SweepSegment seg;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (orvane::radio::_parse_hackrf_sweep_csv_line(text.substr(start, end - start), seg)) {
            analyse(assembler.add_segment(seg.hz_low, seg.hz_high, seg.values));
            if (assembler.pending_blocks() >
                static_cast<std::size_t>(assembler.max_pending_blocks())) {
                __builtin_trap();
            }
        }
        start = end + 1;
    }
    analyse(assembler.flush_all());
    if (assembler.pending_blocks() != 0)
        __builtin_trap();
    return 0;
}
