#pragma once
// Stitching of sweep segments into frequency-ordered 20 MHz frames.
//
// The sweep tool reports each 20 MHz tuning step as interleaved 5 MHz segments,
// out of frequency order. Segments are held per block until the block is (nearly)
// covered, until the sweep has clearly moved past it, or until too many blocks
// are pending; memory stays bounded by the pending-block limit.
//
// Thread-safety: none; one assembler belongs to one sweep reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace orvane::dsp {

struct SweepFrame {
    double f_start_hz = 0.0;
    double f_stop_hz = 0.0;
    std::vector<float> values;  // power in dB, linear over [f_start_hz, f_stop_hz]
};

class Sweep20MHzAssembler {
  public:
    static constexpr double DEFAULT_BLOCK_SPAN_HZ = 20'000'000.0;
    static constexpr int DEFAULT_MAX_PENDING_BLOCKS = 16;
    static constexpr int MIN_PENDING_BLOCKS = 4;
    // A block counts as complete when its segments cover all but this much.
    static constexpr double COMPLETE_SLACK_HZ = 500'000.0;
    // Distinct segments one block may hold: the tool sends four; anything far
    // beyond that is garbage and must not grow without bound.
    static constexpr std::size_t MAX_SEGMENTS_PER_BLOCK = 1024;

    // A block span that is not a positive finite number falls back to 20 MHz.
    explicit Sweep20MHzAssembler(double start_hz, double block_span_hz = DEFAULT_BLOCK_SPAN_HZ,
                                 int max_pending_blocks = DEFAULT_MAX_PENDING_BLOCKS);

    // Frames completed by this segment, in the order they were completed.
    std::vector<SweepFrame> add_segment(double hz_low, double hz_high,
                                        std::span<const float> values);
    // Every held block as a frame, ascending; the assembler is empty afterwards.
    std::vector<SweepFrame> flush_all();

    double start_hz() const { return start_hz_; }
    double block_span_hz() const { return block_span_hz_; }
    int max_pending_blocks() const { return max_pending_blocks_; }
    std::size_t pending_blocks() const { return blocks_.size(); }

  private:
    struct Segment {
        double hz_high = 0.0;
        std::vector<float> values;
    };
    using Block = std::map<double, Segment>;  // by low edge

    static SweepFrame make_frame(Block& block);

    double start_hz_;
    double block_span_hz_;
    int max_pending_blocks_;
    std::map<std::int64_t, Block> blocks_;
};

}  // namespace orvane::dsp
