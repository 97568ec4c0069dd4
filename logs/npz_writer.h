#pragma once
// 20 MHz spectrum dumps as NumPy archives: a zip (deflated) of `.npy` files,
// NPY format 1.0, little-endian, so `numpy.load` reads them without any of
// our code. The service and the desktop write the same archive under names of
// their own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::logs {

// One `.npy` file: a float64 scalar (shape ()) or a float32 vector (shape (n,)).
std::string npy_f8_scalar(double value);
std::string npy_f4_vector(std::span<const float> values);

// The service's name: "swp20_p{pass_num}_{start_mhz}MHz.npz", the start in MHz
// truncated.
std::string sweep_dump_file_name(std::int64_t pass_num, double f_start_hz);
// The desktop's name: "{tag}_p{pass_num}_{start:.2f}_{stop:.2f}MHz_{hhmmss}.npz",
// the edges in MHz; hhmmss is the local time of writing ("%H%M%S").
std::string desktop_dump_file_name(std::string_view tag, std::int64_t pass_num,
                                   double f_start_hz, double f_stop_hz, std::string_view hhmmss);

// Writes `f_start_hz`, `f_stop_hz` and `psd_db` to path through a temporary
// file in the same directory and a rename, so a reader sees the old file or
// the whole new one. Returns false (with the reason in *error) on failure;
// the temporary file is removed then. Safe to call from several threads at
// once, even for the same path (the last rename wins).
bool write_spectrum_npz(const std::string& path, double f_start_hz, double f_stop_hz,
                          std::span<const float> psd_db, std::string* error = nullptr);

}  // namespace orvane::logs
