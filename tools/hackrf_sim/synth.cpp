/*
 * Turns the scene's components and noise density into int8 I/Q samples or into the dB values of
 * sweep lines. CaptureSynth's constructor makes one or more phase-accumulator oscillators per
 * component in band, and generate sums them with DC and noise, carrying their state from call to
 * call. SweepSynth runs no FFT: it adds noise and carrier power straight into bins, and
 * line_values builds each line afresh in the scratch buffer lin_, so one object must not serve two
 * threads at once. Both read the same constant lookup tables, and their randomness comes from the
 * seeds given, so equal inputs repeat.
 */
#include "synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

namespace hackrf_sim {

namespace {

// Table sizes must stay powers of two: the top 14 bits of a 32-bit phase index the sine tables,
// and a mask picks the noise entries.
constexpr int kSinBits = 14;
constexpr std::uint32_t kSinSize = 1u << kSinBits;
constexpr int kNoiseBits = 16;
constexpr std::uint32_t kNoiseSize = 1u << kNoiseBits;
constexpr double kTwo32 = 4294967296.0;
// Hann window: a tone at a bin centre reads 1/4 of its power (coherent gain
// 1/2); noise reads 3/8 of (density × bin width), the equivalent noise
// bandwidth being 1.5 bins.
constexpr double kHannToneGain = 0.25;
constexpr double kHannEnbwBins = 1.5;

struct Tables {
    std::array<float, kSinSize> cos_t{};
    std::array<float, kSinSize> sin_t{};
    std::array<float, kNoiseSize> gauss{};  // unit variance
    std::array<float, kNoiseSize> expo{};   // mean 1: |X|² of one FFT of noise
    Tables() {
        for (std::uint32_t i = 0; i < kSinSize; ++i) {
            const double a = 2.0 * std::numbers::pi * i / kSinSize;
            cos_t[i] = static_cast<float>(std::cos(a));
            sin_t[i] = static_cast<float>(std::sin(a));
        }
        Rng r(0x5eedULL);
        for (std::uint32_t i = 0; i < kNoiseSize; i += 2) {
            // Adding 1 keeps u1 above 0, so the logarithm stays finite. Each pass is a Box-Muller
            // transform, two uniform values giving two independent normal ones, hence the step of
            // 2.
            const double u1 = (static_cast<double>(r.next() >> 11) + 1.0) / 9007199254740993.0;
            const double u2 = r.uniform();
            const double m = std::sqrt(-2.0 * std::log(u1));
            gauss[i] = static_cast<float>(m * std::cos(2.0 * std::numbers::pi * u2));
            gauss[i + 1] = static_cast<float>(m * std::sin(2.0 * std::numbers::pi * u2));
        }
        for (std::uint32_t i = 0; i < kNoiseSize; ++i) {
            const double u = (static_cast<double>(r.next() >> 11) + 1.0) / 9007199254740993.0;
            expo[i] = static_cast<float>(-std::log(u));
        }
    }
};

const Tables& tables() {
    // Built once, on the first call; the synthesiser constructors call this so that the first
    // block or line does not bear the cost.
    static const Tables t;
    return t;
}

// Cycles per sample as a fraction of 2^32, so phase wraps by integer overflow. Negative
// frequencies work too: -5 MHz at a 20 MHz rate gives 0.75, the same as a quarter turn back. A
// tiny negative input can round to exactly 1.0, which the mask turns into 0.
std::uint32_t phase_inc(double freq_hz, double rate_hz) {
    const double cycles = freq_hz / rate_hz;
    const double frac = cycles - std::floor(cycles);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(frac * kTwo32) & 0xffffffffULL);
}

// Hann window response, power, normalised to 1 at the centre; delta in bins.
double hann_kernel(double delta) {
    const double d = std::fabs(delta);
    // The formula below becomes 0/0 at 0 and at 1 bin, so both limits are returned directly.
    if (d < 1e-9)
        return 1.0;
    if (std::fabs(d - 1.0) < 1e-9)
        return 0.25;
    const double x = std::numbers::pi * d;
    const double v = std::sin(x) / x / (1.0 - d * d);
    return v * v;
}

}  // namespace

// For a fixed a, different b give different results, and argument order matters. Neighbouring
// tunings or frequencies thus start unrelated random streams.
std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

CaptureSynth::CaptureSynth(const Scene& scene, const CaptureParams& p, std::uint64_t seed)
    : rng_(seed) {
    tables();
    const double half = p.rate_hz / 2.0;
    // Start phases and pulse offsets use their own generator, so adding a carrier leaves the noise
    // sequence of rng_ unchanged.
    Rng setup(mix_seed(seed, 17));
    auto add_osc = [&](double off_hz, double power, const Component& c, double dev_hz) {
        // Without this test, 12 MHz off centre at a 20 MHz rate would alias to -8 MHz. A
        // multi-tone carrier across the band edge loses only its outside tones.
        if (std::fabs(off_hz) >= half)
            return;
        Osc o;
        o.inc = phase_inc(off_hz, p.rate_hz);
        o.phase = static_cast<std::uint32_t>(setup.next());
        o.amp = static_cast<float>(128.0 * std::sqrt(power));
        if (dev_hz > 0) {
            o.mod_inc = phase_inc(c.fm_rate_hz, p.rate_hz);
            o.dev_inc = static_cast<float>(dev_hz / p.rate_hz * kTwo32);
        }
        if (c.kind == CarrierKind::Pulsed) {
            // 1 ms at 20 MHz with duty 0.2 gives 20000 samples, 4000 of them on. The clamps keep
            // at least one sample on; period 0 marks an oscillator that is not pulsed.
            o.period = std::max<std::int64_t>(2, std::llround(c.period_sec * p.rate_hz));
            o.on = std::clamp<std::int64_t>(std::llround(c.duty * static_cast<double>(o.period)), 1,
                                            o.period);
            o.offset =
                static_cast<std::int64_t>(setup.next() % static_cast<std::uint64_t>(o.period));
        }
        oscs_.push_back(o);
    };
    for (const auto& c : components_at(scene, p.gains)) {
        const double power = std::pow(10.0, c.level_db / 10.0);
        const double off = c.freq_hz - p.center_hz;
        if (c.kind == CarrierKind::MultiTone && c.width_hz > 0) {
            const double spacing = c.width_hz / c.tones;
            for (int j = 0; j < c.tones; ++j) {
                // Tones sit mid-slot and share the power evenly: 4 tones over 8 MHz lie at -3, -1,
                // 1 and 3 MHz from the centre.
                add_osc(off - c.width_hz / 2 + (j + 0.5) * spacing, power / c.tones, c, 0.0);
            }
        } else if (c.width_hz > 0 && c.kind != CarrierKind::Tone) {
            // Carson: width = 2 (deviation + modulating frequency).
            const double dev = std::max(0.0, c.width_hz / 2.0 - c.fm_rate_hz);
            add_osc(off, power, c, dev > 0 ? dev : 1.0);
        } else {
            add_osc(off, power, c, 0.0);
        }
    }
    if (p.noise) {
        const double n_power = noise_density_at(scene, p.gains) * p.rate_hz;
        noise_sigma_ = static_cast<float>(128.0 * std::sqrt(n_power / 2.0));
    }
    if (p.dc_offset) {
        // An amplitude, hence the division by 20. The factors 0.8 and -0.6 have squares that sum
        // to 1, so the split keeps the level.
        const double a = 128.0 * std::pow(10.0, scene.dc_offset_db / 20.0);
        dc_i_ = static_cast<float>(a * 0.8);
        dc_q_ = static_cast<float>(a * -0.6);
    }
}

void CaptureSynth::generate(std::int8_t* out, std::size_t samples) {
    const Tables& tb = tables();
    constexpr int shift = 32 - kSinBits;
    for (std::size_t s = 0; s < samples; ++s, ++t_) {
        float i = dc_i_;
        float q = dc_q_;
        if (noise_sigma_ > 0) {
            const std::uint64_t r = rng_.next();
            i += noise_sigma_ * tb.gauss[r & (kNoiseSize - 1)];
            q += noise_sigma_ * tb.gauss[(r >> 16) & (kNoiseSize - 1)];
        }
        for (auto& o : oscs_) {
            std::uint32_t inc = o.inc;
            if (o.mod_inc) {
                o.mod_phase += o.mod_inc;
                // The signed step comes first because converting a negative float to unsigned is
                // undefined; as unsigned it then wraps and lowers inc.
                inc += static_cast<std::uint32_t>(
                    static_cast<std::int32_t>(o.dev_inc * tb.sin_t[o.mod_phase >> shift]));
            }
            // Phase advances before the pulse test, so a pulsed carrier stays phase-continuous
            // through its off time.
            o.phase += inc;
            if (o.period && (t_ + o.offset) % o.period >= o.on)
                continue;
            i += o.amp * tb.cos_t[o.phase >> shift];
            q += o.amp * tb.sin_t[o.phase >> shift];
        }
        // Clamping must precede the cast, since converting an out-of-range float to int8 is
        // undefined.
        const float ci = std::clamp(std::nearbyint(i), -128.0f, 127.0f);
        const float cq = std::clamp(std::nearbyint(q), -128.0f, 127.0f);
        out[2 * s] = static_cast<std::int8_t>(ci);
        out[2 * s + 1] = static_cast<std::int8_t>(cq);
    }
}

// bin_width_hz must not be 0. For 100000 the quotient 200 is raised to 204, which makes 51 bins
// per line; the result is a multiple of 4, so fft_size / 4 is exact.
int sweep_fft_size(std::uint32_t bin_width_hz) {
    int n = static_cast<int>(20000000u / bin_width_hz);
    while ((n + 4) % 8)
        ++n;
    return n;
}

SweepSynth::SweepSynth(const Scene& scene, const Gains& g, int fft_size, std::uint64_t seed)
    : comps_(components_at(scene, g)),
      fft_size_(fft_size),
      noise_mean_(noise_density_at(scene, g) * (20e6 / fft_size) * kHannEnbwBins * kHannToneGain),
      seed_(seed),
      lin_(static_cast<std::size_t>(fft_size / 4 + 1)) {
    tables();
}

void SweepSynth::add_tone(double freq_hz, double power, double lo, float* lin, int nb) const {
    const double bw = bin_hz();
    const double pos = (freq_hz - lo) / bw - 0.5;  // in bins, from bin 0's centre
    // Covers 18 bins, from 8 below floor(pos) to 9 above. Those left out are at least 9 bins away,
    // where the kernel is under 2e-7. A tone just outside the line still leaks into its edge bins.
    const int k0 = static_cast<int>(std::floor(pos)) - 8;
    for (int k = std::max(0, k0); k <= std::min(nb - 1, k0 + 17); ++k) {
        lin[k] += static_cast<float>(power * kHannToneGain * hann_kernel(pos - k));
    }
}

void SweepSynth::add_flat(double freq_hz, double width_hz, double power, double lo, float* lin,
                          int nb) const {
    const double bw = bin_hz();
    const double density = power / width_hz;
    const double a = freq_hz - width_hz / 2;
    const double b = freq_hz + width_hz / 2;
    const int k_first = std::max(0, static_cast<int>(std::floor((a - lo) / bw)) - 2);
    const int k_last = std::min(nb - 1, static_cast<int>(std::floor((b - lo) / bw)) + 2);
    for (int k = k_first; k <= k_last; ++k) {
        const double c = lo + (k + 0.5) * bw;
        // Each bin collects from 1.5 bin widths around its centre, the same noise bandwidth as in
        // noise_mean_. That reach crosses into neighbouring bins, so the loop range is widened by
        // 2.
        const double ov = std::min(b, c + 0.75 * bw) - std::max(a, c - 0.75 * bw);
        if (ov > 0)
            lin[k] += static_cast<float>(density * ov * kHannToneGain);
    }
}

void SweepSynth::line_values(double hz_low, std::uint64_t tuning, float* out) {
    const Tables& tb = tables();
    const int nb = bins_per_line();
    const double bw = bin_hz();
    const double hz_high = hz_low + 5e6;
    // Seeded from the tuning and the line's start, so a line's values do not depend on which lines
    // were made before it.
    Rng rng(mix_seed(seed_, mix_seed(tuning, static_cast<std::uint64_t>(hz_low))));
    float* lin = lin_.data();
    const float nm = static_cast<float>(noise_mean_);
    for (int k = 0; k < nb; ++k) {
        lin[k] = nm * tb.expo[rng.next() & (kNoiseSize - 1)];
    }
    for (const auto& c : comps_) {
        const double margin = c.width_hz / 2 + 10 * bw;
        if (c.freq_hz + margin < hz_low || c.freq_hz - margin > hz_high)
            continue;
        if (c.kind == CarrierKind::Pulsed) {
            // Seeded by carrier frequency instead of hz_low, so all lines of one tuning agree on
            // whether the pulse is on. Duty 0.2 shows in about one tuning in five.
            Rng pr(mix_seed(seed_, mix_seed(tuning, static_cast<std::uint64_t>(c.freq_hz))));
            if (pr.uniform() >= c.duty)
                continue;
        }
        const double power = std::pow(10.0, c.level_db / 10.0);
        // Tones are drawn singly only when more than 2 bins apart: 52 tones over 16 MHz are 308
        // kHz apart, enough for 98 kHz bins, but with 1 MHz bins they merge into a flat block.
        if (c.kind == CarrierKind::MultiTone && c.width_hz > 0 && c.width_hz / c.tones > 2 * bw) {
            const double spacing = c.width_hz / c.tones;
            for (int j = 0; j < c.tones; ++j) {
                add_tone(c.freq_hz - c.width_hz / 2 + (j + 0.5) * spacing, power / c.tones, hz_low,
                         lin, nb);
            }
        } else if (c.width_hz > 2 * bw) {
            add_flat(c.freq_hz, c.width_hz, power, hz_low, lin, nb);
        } else {
            add_tone(c.freq_hz, power, hz_low, lin, nb);
        }
    }
    // Converted last, because noise and carriers add up as linear power.
    for (int k = 0; k < nb; ++k)
        out[k] = 10.0f * std::log10(lin[k]);
}

void append_db(std::vector<char>& out, float v) {
    if (!std::isfinite(v)) {
        const char* t = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
        out.insert(out.end(), t, t + std::char_traits<char>::length(t));
        return;
    }
    // Works in whole hundredths: -42.376 becomes -4238, then 42 and 38 after the sign is written.
    long r = std::lround(static_cast<double>(v) * 100.0);
    if (r < 0) {
        out.push_back('-');
        r = -r;
    } else if (v < 0) {
        out.push_back('-');  // printf keeps the sign of -0.001: "-0.00"
    }
    char buf[24];
    int at = sizeof buf;
    const long frac = r % 100;
    long whole = r / 100;
    buf[--at] = static_cast<char>('0' + frac % 10);
    buf[--at] = static_cast<char>('0' + frac / 10);
    buf[--at] = '.';
    // Digits fill the buffer from its end; do-while writes one even for 0, so 0.05 keeps its
    // leading zero.
    do {
        buf[--at] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0 && at > 0);
    out.insert(out.end(), buf + at, buf + sizeof buf);
}

}  // namespace hackrf_sim
