#pragma once
// The MATLAB analysis script and the GNU Radio flowgraph script for the two
// recordings, so the same captures can be examined or made again outside this
// program. The texts are fixed; only the files, frequencies, rate and sample
// count change.
//
// Thread-safety: pure functions, except that writing touches the files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvane::logs {

inline constexpr const char* MATLAB_SCRIPT_FILE = "hackrf_analysis_matlab.m";
inline constexpr const char* GNURADIO_SCRIPT_FILE = "hackrf_flowgraph_gnuradio.py";

struct ScriptTarget {
    std::string file;       // the recording's path as the record tab holds it
    std::int64_t freq = 0;  // Hz
};

std::string matlab_script_text(const std::vector<ScriptTarget>& targets);
std::string gnuradio_script_text(const std::vector<ScriptTarget>& targets,
                                 std::int64_t sample_rate_hz, std::int64_t total_samples);

// Writes the MATLAB script, then the flowgraph, into `dir`, replacing both.
// The first file stays when the second cannot be written.
Status write_flowgraph_scripts(const std::filesystem::path& dir,
                               const std::vector<ScriptTarget>& targets,
                               std::int64_t sample_rate_hz, std::int64_t total_samples);

}  // namespace orvane::logs
