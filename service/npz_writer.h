#pragma once
// The service's 20 MHz sweep dumps as NumPy archives: a zip (deflated) of
// `.npy` files, NPY format 1.0, little-endian, so `numpy.load` reads them
// without any of our code.
#include <cstdint>
#include <span>
#include <string>

namespace orvane::service {

// One `.npy` file: a float64 scalar (shape ()) or a float32 vector (shape (n,)).
std::string npy_f8_scalar(double value);
std::string npy_f4_vector(std::span<const float> values);

// "swp20_p{pass_num}_{start_mhz}MHz.npz", the start in MHz truncated.
std::string sweep_dump_file_name(std::int64_t pass_num, double f_start_hz);

// Writes `f_start_hz`, `f_stop_hz` and `psd_db` to path through a temporary
// file in the same directory and a rename, so a reader sees the old file or
// the whole new one. Returns false (with the reason in *error) on failure;
// the temporary file is removed then.
bool write_sweep_dump_npz(const std::string& path, double f_start_hz, double f_stop_hz,
                          std::span<const float> psd_db, std::string* error = nullptr);

}  // namespace orvane::service
