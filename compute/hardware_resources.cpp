#include "compute/hardware_resources.h"

#include "compute/fft_cpu.h"

namespace orvane::compute {

AutoHardwareResources& AutoHardwareResources::get_global() {
    static AutoHardwareResources instance;
    return instance;
}

void AutoHardwareResources::fft_mag_2d(const std::complex<float>* segs, std::size_t rows,
                                       std::size_t n, float* out, float inv_win_norm) {
    fft_mag_rows_cpu(segs, rows, n, out, inv_win_norm);
}

void AutoHardwareResources::fft_mag_2d(const float* segs_real, std::size_t rows, std::size_t n,
                                       float* out, float inv_win_norm) {
    fft_mag_rows_cpu(segs_real, rows, n, out, inv_win_norm);
}

}  // namespace orvane::compute
