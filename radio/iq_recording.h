#pragma once
// Reference recordings and their replay: the two slots the record tab fills
// (recorded live or loaded from an earlier recording), the replay tasks built
// from them, and the DC offset removal done in place on a finished recording.
//
// Pure functions and plain records; the tabs own the threads and processes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "radio/hackrf_command.h"

namespace orvane::radio {

// What the record tab's entries hold, as typed.
struct RecordInputs {
    std::string freq1_mhz = "19";
    std::string freq2_mhz = "39";
    std::string bw_mhz = "4";
    std::string duration_sec = "5";
    std::string custom1;  // a path, or blank for a live recording
    std::string custom2;
    bool bias = false;
};

struct RecordSlot {
    std::string name;
    HackrfInvocation cmd;
    std::string file;
    std::int64_t freq = 0;  // Hz
    double freq_mhz = 0.0;
    double bw_mhz = 0.0;
    bool is_custom = false;
};

struct ReplayTask {
    std::string file;
    std::int64_t freq_hz = 0;
    double freq_mhz = 0.0;
    std::string name;
    std::int64_t sample_rate_hz = 0;
    std::int64_t samples = 0;
};

struct RecordPlan {
    std::array<RecordSlot, 2> slots;
    std::array<ReplayTask, 2> replay_tasks;
};

inline constexpr const char* INVALID_INPUT_TITLE = "Invalid Input";
inline constexpr const char* INVALID_INPUT_TEXT = "Please enter valid positive numerical values.";

// The slots and replay tasks for the entries; the error is INVALID_INPUT_TEXT
// when a number does not parse, is not above 0, or is too large to become a
// whole number of hertz or samples.
Result<RecordPlan> prepare_commands(const RecordInputs& in);

// "capture_19mhz.bin" and "capture_39mhz.bin"; "_1"/"_2" added when both
// frequencies are equal, so the second recording does not overwrite the first.
std::array<std::string, 2> default_recording_files(double f1_mhz, double f2_mhz);

// The "Missing Capture Files" box text for the files that do not exist.
std::string missing_capture_files_text(const std::vector<std::string>& missing);

struct DcOffset {
    double mean_i = 0.0;  // single-precision values, widened
    double mean_q = 0.0;
};

inline constexpr std::size_t DC_REMOVAL_CHUNK_PAIRS = 500000;

// Subtracts the mean of I and of Q from every sample of the raw I/Q file in
// place; the changes are in the file when it returns and reach the disk with
// the kernel's usual write-back, as the recording itself does. Both passes
// read the file through read-only mapping windows of at least 8 MiB; the
// subtraction writes chunk_pairs pairs at a time. Memory use is bounded by the
// window and the chunk, whatever the file's size. The file keeps its length; an odd last
// byte is never touched; an empty or one-byte file is left alone with means
// (0, 0). The error text names the file and the system's reason.
Result<DcOffset> _remove_dc_offset_from_file(const std::string& filepath,
                                             std::size_t chunk_pairs = DC_REMOVAL_CHUNK_PAIRS);

// The per-byte step of the removal: v - mean in single precision, rounded to
// nearest with ties to even, clamped to the int8 range.
std::int8_t dc_adjusted_byte(std::int8_t v, float mean);

// The removal's arithmetic on a block of interleaved I/Q bytes, one routine
// per instruction set; each gives exactly the bytes dc_adjusted_byte gives.
enum class DcKernel { Portable, Sse2, Avx2 };
// The routines this processor can run, the fastest last.
std::vector<DcKernel> available_dc_kernels();
const char* dc_kernel_name(DcKernel kernel);
// From src to dst, which may be the same block but must not otherwise
// overlap; src[0] is an I byte and an odd last byte is not written. Without a
// kernel the fastest runs.
void dc_adjust_bytes(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q);
void dc_adjust_bytes(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q,
                     DcKernel kernel);

// Exact sums of the I (even) and Q (odd) bytes of `bytes` bytes, as signed
// values; an odd last byte is not counted.
struct IqSums {
    std::int64_t i = 0;
    std::int64_t q = 0;
};
IqSums iq_byte_sums(const char* data, std::size_t bytes);

}  // namespace orvane::radio
