#pragma once
// Reference recordings in memory: the 1 MHz template of a recording's bytes,
// the pairwise cross-comparison of loaded templates, and the older
// whole-capture signature. Finding, reading and reporting on files is the
// loader's (scan/reference_files.h).
// Thread-safety: the functions share nothing.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/records.h"

namespace orvane::dsp {

struct HeadlessReferenceSource {
    std::string name;
    std::string file;
    double freq_mhz = 0.0;
    std::vector<float> template_1mhz_db;
    double snr_db = 0.0;
    double peak_off = 0.0;  // MHz
};

struct SourceComparison {
    std::string name1;
    std::string name2;
    ScoreResult score;
};

// The 1000-bin 1 MHz template of a recording's interleaved signed bytes,
// centred on its strongest component within `bw_mhz`.
TemplateExtraction reference_template_from_bytes(std::span<const std::int8_t> bytes, double bw_mhz);

// Every pair of sources scored once, peak-centred, in load order (0-1, 0-2, ...
// 1-2, ...).
std::vector<SourceComparison> cross_compare_sources(
    const std::vector<HeadlessReferenceSource>& sources);

// The matcher's view of loaded sources.
std::vector<ReferenceSource> as_reference_sources(
    const std::vector<HeadlessReferenceSource>& sources);

// Standardised average magnitude spectrum (Blackman, up to 16 frames, DC
// neighbourhood replaced by the median). Fewer samples than fft_size shrink the
// size to the largest power of two not above the count, but at least 64; a
// capture shorter than that is zero-padded.
std::vector<float> _compute_normalized_signature(std::span<const cfloat> iq_data,
                                                 int fft_size = 4096);

// Pearson correlation of the common prefix, -1 .. 1; 0.0 for fewer than two
// values, a constant input or a result that is not a number.
double _safe_correlation(std::span<const float> sig1, std::span<const float> sig2);

}  // namespace orvane::dsp
