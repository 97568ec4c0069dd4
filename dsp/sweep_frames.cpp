/*
 * Sorts incoming sweep segments into blocks by low edge and joins each block's values into one
 * frame. Every accepted segment is stored first; then its own block is closed if covered, blocks
 * far behind it are emitted, and the lowest ones go while too many are pending. A frame can
 * therefore be partial, and one call may return several.
 */
#include "dsp/sweep_frames.h"

#include <algorithm>
#include <cmath>

namespace orvane::dsp {

namespace {
// Block indices far beyond any real frequency plan are refused rather than
// converted, which would be undefined for values outside int64.
constexpr double MAX_BLOCK_INDEX = 1e15;
}  // namespace

Sweep20MHzAssembler::Sweep20MHzAssembler(double start_hz, double block_span_hz,
                                         int max_pending_blocks)
    : start_hz_(std::isfinite(start_hz) ? start_hz : 0.0),
      block_span_hz_(std::isfinite(block_span_hz) && block_span_hz > 0.0 ? block_span_hz
                                                                         : DEFAULT_BLOCK_SPAN_HZ),
      max_pending_blocks_(std::max(MIN_PENDING_BLOCKS, max_pending_blocks)) {}

SweepFrame Sweep20MHzAssembler::make_frame(Block& block) {
    SweepFrame f;
    if (block.empty())
        return f;
    // The map is keyed by low edge, so segments that arrived interleaved are read out in ascending
    // frequency.
    f.f_start_hz = block.begin()->first;
    f.f_stop_hz = block.rbegin()->second.hz_high;
    std::size_t total = 0;
    for (const auto& [low, seg] : block)
        total += seg.values.size();
    f.values.reserve(total);
    for (const auto& [low, seg] : block) {
        f.values.insert(f.values.end(), seg.values.begin(), seg.values.end());
    }
    return f;
}

std::vector<SweepFrame> Sweep20MHzAssembler::add_segment(double hz_low, double hz_high,
                                                         std::span<const float> values) {
    std::vector<SweepFrame> frames;
    // Non-finite edges cannot be placed in any block.
    if (values.empty() || !std::isfinite(hz_low) || !std::isfinite(hz_high) ||
        !(hz_high - hz_low > 0.0)) {
        return frames;
    }
    // The low edge alone picks the block: with start 0 and a 20 MHz span, 25 MHz gives 1.25 and so
    // block 1.
    const double idx_f = std::floor((hz_low - start_hz_) / block_span_hz_);
    if (!(std::fabs(idx_f) <= MAX_BLOCK_INDEX))
        return frames;
    const std::int64_t idx = static_cast<std::int64_t>(idx_f);

    Block& block = blocks_[idx];
    // A repeated low edge overwrites the earlier segment, so its width is not counted twice below.
    Segment& seg = block[hz_low];
    seg.hz_high = hz_high;
    seg.values.assign(values.begin(), values.end());

    double covered = 0.0;
    for (const auto& [low, s] : block)
        covered += s.hz_high - low;
    // With the default span, three 5 MHz segments cover 15 MHz and wait; the fourth reaches 20,
    // past the 19.5 needed.
    if (covered >= block_span_hz_ - COMPLETE_SLACK_HZ || block.size() > MAX_SEGMENTS_PER_BLOCK) {
        frames.push_back(make_frame(block));
        // The frame must be built before this, as erasing destroys the block that the reference
        // names.
        blocks_.erase(idx);
    }

    // Blocks more than two behind the current one have been passed by the sweep.
    for (auto it = blocks_.begin(); it != blocks_.end() && it->first < idx - 2;) {
        // At index 5, blocks up to 2 leave here, while 3 and 4 may still fill.
        frames.push_back(make_frame(it->second));
        it = blocks_.erase(it);
    }
    while (blocks_.size() > static_cast<std::size_t>(max_pending_blocks_)) {
        auto it = blocks_.begin();
        frames.push_back(make_frame(it->second));
        blocks_.erase(it);
    }
    return frames;
}

std::vector<SweepFrame> Sweep20MHzAssembler::flush_all() {
    std::vector<SweepFrame> frames;
    frames.reserve(blocks_.size());
    for (auto& [idx, block] : blocks_)
        frames.push_back(make_frame(block));
    blocks_.clear();
    return frames;
}

}  // namespace orvane::dsp
