#pragma once
// The radio scene the simulator receives: carriers on the air, the receiver's
// own spurs, its noise and DC offset, and how all of them follow the gains.
//
// Levels are dBFS of the complex signal (a full-scale sinusoid, amplitude 127
// of the int8 I/Q, is about 0 dBFS) at the reference gains LNA 16 dB, VGA 20 dB,
// amplifier off. At other gains: carriers and noise move 1 dB per dB of LNA and
// VGA and by +14 dB with the amplifier; second harmonics, made inside the
// receiver, move 2 dB per dB; internal spurs stay where they are.
#include <cstdint>
#include <string>
#include <vector>

namespace hackrf_sim {

enum class CarrierKind { Tone, Fm, MultiTone, Pulsed };

struct Carrier {
    std::string name;
    double freq_mhz = 100.0;
    double level_db = -40.0;  // total power while on
    double width_khz = 0.0;   // occupied width (FM: Carson width; multi-tone: span)
    CarrierKind kind = CarrierKind::Tone;
    int tones = 4;             // multi-tone
    double fm_rate_khz = 1.0;  // FM modulating tone
    double period_ms = 1.0;    // pulsed
    double duty = 0.25;        // pulsed: fraction of the period that is on
};

struct Spur {
    double freq_mhz = 0.0;
    double level_db = -60.0;  // fixed: independent of gains and antenna
};

struct Scene {
    std::uint64_t seed = 1;
    bool antenna = true;  // false: a 50-ohm load, only spurs and noise remain
    // Noise density at the reference gains, dBFS per Hz; it follows the gains.
    double noise_dbfs_hz = -113.0;
    // The converter's own floor, dBFS per Hz, independent of the gains.
    double adc_noise_dbfs_hz = -130.0;
    double dc_offset_db = -35.0;           // at the tuned frequency, fixed
    double harmonic_min_level_db = -35.0;  // carriers this strong (at the gains) make a harmonic
    double harmonic_rel_db = -30.0;  // harmonic level relative to its carrier, reference gains
    std::vector<Carrier> carriers;
    std::vector<Spur> spurs;
};

struct Gains {
    int lna_db = 16;
    int vga_db = 20;
    bool amp = false;
    // dB relative to the reference gains.
    double offset_db() const { return (lna_db - 16) + (vga_db - 20) + (amp ? 14.0 : 0.0); }
};

// One spectral component as the receiver sees it at given gains.
struct Component {
    double freq_hz;   // absolute
    double level_db;  // dBFS while on
    double width_hz;  // 0: a pure tone
    CarrierKind kind;
    int tones;
    double fm_rate_hz;
    double period_sec;
    double duty;
};

// Everything of the scene at these gains: carriers (unless the antenna is
// off), their second harmonics, the spurs.
std::vector<Component> components_at(const Scene& scene, const Gains& g);
// Noise density at these gains, linear (full-scale power per Hz).
double noise_density_at(const Scene& scene, const Gains& g);

Scene default_scene();
// Parses the JSON scene (format in README.md); throws std::runtime_error with
// a readable message on a malformed file.
Scene load_scene_file(const std::string& path);
Scene parse_scene_json(const std::string& text);

}  // namespace hackrf_sim
