#pragma once
// Reading the raw I/Q files hackrf_transfer writes, with a hard byte cap so a
// runaway file cannot exhaust memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvane::radio {

// Decimal, not 16 MiB.
inline constexpr std::size_t MAX_IQ_READ_BYTES = 16000000;
inline constexpr std::size_t SERVICE_IQ_READ_BYTES = 2000000;
// Below these a capture counts as failed.
inline constexpr std::size_t SERVICE_MIN_CAPTURE_BYTES = 2048;
inline constexpr std::size_t HARMONIC_MIN_CAPTURE_BYTES = 65536;

// At most max_bytes of the file (a shorter file whole); fails when the file
// cannot be opened or read. An odd trailing byte is kept: the caller converts
// whole I/Q pairs only.
Result<std::vector<std::int8_t>> read_capture_file(const std::string& path, std::size_t max_bytes);

// Removes a temporary capture, ignoring every error (it may not exist).
void remove_capture_file(const std::string& path) noexcept;

// Removes its file when the activity that owns it ends, however it ends.
class TempCaptureFile {
  public:
    explicit TempCaptureFile(std::string path) : path_(std::move(path)) {}
    TempCaptureFile(const TempCaptureFile&) = delete;
    TempCaptureFile& operator=(const TempCaptureFile&) = delete;
    ~TempCaptureFile() { remove_capture_file(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace orvane::radio
