#pragma once
// Sample synthesis of the scene, for captures (int8 I/Q at the tuned
// frequency) and for sweep lines (per-bin power as hackrf_sweep's Hann-window
// FFT would show it). Both derive from the same components and noise density,
// so a carrier reads the same level in a capture and in a sweep.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene.h"

namespace hackrf_sim {

// Small, fast, deterministic.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1DULL;
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

  private:
    std::uint64_t s_;
};

std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b);

struct CaptureParams {
    double center_hz = 100e6;
    double rate_hz = 20e6;
    Gains gains;
    bool dc_offset = true;
    bool noise = true;
};

// Generates the capture block by block, keeping oscillator state between
// blocks, so a long recording needs no more memory than one block.
class CaptureSynth {
  public:
    CaptureSynth(const Scene& scene, const CaptureParams& p, std::uint64_t seed);
    // Writes 2·samples bytes: I then Q, signed 8-bit, clipped at the int8 limits.
    void generate(std::int8_t* out, std::size_t samples);

  private:
    struct Osc {
        std::uint32_t phase = 0;
        std::uint32_t inc = 0;
        float amp = 0.0f;  // in int8 units
        // FM
        std::uint32_t mod_phase = 0;
        std::uint32_t mod_inc = 0;
        float dev_inc = 0.0f;  // peak phase-increment deviation
        // pulsed
        std::int64_t period = 0;
        std::int64_t on = 0;
        std::int64_t offset = 0;
    };
    std::vector<Osc> oscs_;
    float noise_sigma_ = 0.0f;  // per component, int8 units
    float dc_i_ = 0.0f;
    float dc_q_ = 0.0f;
    std::int64_t t_ = 0;
    Rng rng_;
};

// The fftSize hackrf_sweep derives from -w: 20e6 / w, raised until
// (fftSize + 4) % 8 == 0.
int sweep_fft_size(std::uint32_t bin_width_hz);

class SweepSynth {
  public:
    SweepSynth(const Scene& scene, const Gains& g, int fft_size, std::uint64_t seed);
    // The fftSize/4 values in dB of the 5 MHz line starting at hz_low, for the
    // given tuning (its index decides the noise and the pulsed carriers).
    void line_values(double hz_low, std::uint64_t tuning, float* out);
    int bins_per_line() const { return fft_size_ / 4; }
    double bin_hz() const { return 20e6 / fft_size_; }

  private:
    void add_tone(double freq_hz, double power, double lo, float* lin, int nb) const;
    void add_flat(double freq_hz, double width_hz, double power, double lo, float* lin,
                  int nb) const;

    std::vector<Component> comps_;
    int fft_size_;
    double noise_mean_;  // per bin, linear
    std::uint64_t seed_;
    std::vector<float> lin_;
};

// "%.2f" of a dB value, as printf prints it ("-inf" included), appended.
void append_db(std::vector<char>& out, float v);

}  // namespace hackrf_sim
