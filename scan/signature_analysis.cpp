/*
 * Turns recorded I/Q files into signatures and compares them with each other. A slot, from the
 * record plan or the fixed pair, names a file; its samples are loaded or generated, then reduced
 * to statistics, a plot spectrum, a normalized signature and a 1 MHz template. A map of such
 * signatures then feeds the comparison matrix and the two template lists used for matching. A
 * missing or unreadable file still yields a full signature from generated samples, so callers have
 * to look at missing and read_error to tell it from a recording.
 */
#include "scan/signature_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "base/numeric.h"
#include "base/text.h"
#include "compute/hardware_resources.h"
#include "dsp/engine.h"
#include "radio/iq_recording.h"
#include "scan/reference_files.h"

namespace orvane::scan {

namespace {

using dsp::cfloat;

// The log text in signature_log_lines spells out 1000 bins at 1 kHz each, which is 1 MHz divided
// by this count, so the two must change together.
constexpr int TEMPLATE_BINS = 1000;
constexpr double DEFAULT_BW_MHZ = 4.0;

}  // namespace

std::optional<RecordSlotPlan> record_slot_plan(const RecordTabEntries& e) {
    // The record tab's own plan, so that the analysis reads exactly the files
    // the recording writes.
    const radio::RecordInputs in{e.freq1_mhz, e.freq2_mhz, e.bw_mhz, e.duration_sec,
                                 e.custom1,   e.custom2,   false};
    auto prepared = radio::prepare_commands(in);
    if (!prepared)
        return std::nullopt;
    RecordSlotPlan plan;
    // One sample rate and one sample count serve all slots, both read from the first replay task.
    // This relies on a successful plan holding at least one task.
    plan.sample_rate_hz = prepared->replay_tasks[0].sample_rate_hz;
    plan.total_samples = prepared->replay_tasks[0].samples;
    for (const radio::RecordSlot& s : prepared->slots)
        plan.slots.push_back({s.file, s.name, s.freq, s.freq_mhz, s.bw_mhz, s.is_custom});
    return plan;
}

std::vector<SignatureSlot> fallback_signature_slots() {
    // Each slot gives its frequency twice, in Hz and in MHz, and the two must agree: the analysis
    // uses the MHz value unless it is 0.
    return {
        {"capture_19mhz.bin", "Capture 1 (19 MHz)", 19'000'000, 19.0, DEFAULT_BW_MHZ, false},
        {"capture_39mhz.bin", "Capture 2 (39 MHz)", 39'000'000, 39.0, DEFAULT_BW_MHZ, false},
    };
}

std::vector<cfloat> synthetic_test_model(int idx, double bw_mhz) {
    const double fs = bw_mhz * 1e6;
    // Slot 0 gets tones at 350, 415 and 260 kHz; every other index gets -450, -385 and -540 kHz.
    // The differing spacing from centre keeps the first two models distinct, while indexes above 1
    // differ from index 1 only in their noise.
    const double f = idx == 0 ? 0.35e6 : -0.45e6;
    // The seed depends only on the index, so a slot gets the same model on each run with the same
    // standard library.
    std::mt19937_64 gen(static_cast<std::uint64_t>(1000 + idx));
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t n = SYNTHETIC_MODEL_SAMPLES;
    std::vector<double> noise_re(n);
    // All real-part noise is drawn before any imaginary part. Drawing the two in turn inside the
    // loop below would give different samples from the same seed.
    for (double& x : noise_re)
        x = normal(gen);
    std::vector<cfloat> out(n);
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / fs;
        // The tones add up to an amplitude of at most 55, which leaves room for the noise within
        // the 8-bit range that the later division by 128 assumes.
        const std::complex<double> s = 28.0 * std::polar(1.0, two_pi * f * t) +
                                       15.0 * std::polar(1.0, two_pi * (f + 65e3) * t) +
                                       12.0 * std::polar(1.0, two_pi * (f - 90e3) * t);
        const double y = normal(gen);
        out[k] = cfloat(static_cast<float>(s.real() + 4.0 * noise_re[k]),
                        static_cast<float>(s.imag() + 4.0 * y));
    }
    return out;
}

AnalyzedSignature analyze_signature_samples(std::span<const cfloat> iq, const SignatureSlot& slot) {
    using E = dsp::Orvane20MHzEngine;
    AnalyzedSignature sig;
    sig.file = slot.file;
    sig.name = slot.name;
    sig.freq_mhz = slot.freq_mhz != 0.0 ? slot.freq_mhz : static_cast<double>(slot.freq) / 1e6;
    sig.bw_mhz = slot.bw_mhz > 0.0 ? slot.bw_mhz : DEFAULT_BW_MHZ;
    const std::size_t n = iq.size();
    // Empty input returns with only the names, frequency and bandwidth filled in. The averages
    // below divide by the sample count, and the spectrum needs at least one point.
    if (n == 0)
        return sig;

    std::complex<double> sum(0.0, 0.0);
    double power_sum = 0.0;
    double peak = 0.0;
    for (const cfloat& s : iq) {
        const std::complex<double> d(static_cast<double>(s.real()), static_cast<double>(s.imag()));
        sum += d;
        power_sum += std::norm(d);
        peak = std::max(peak, std::abs(d));
    }
    const double count = static_cast<double>(n);
    const std::complex<double> mu = sum / count;
    // The deviation needs a second pass because it is measured from the complex mean. Power keeps
    // any constant offset and the deviation removes it: samples that are all 3+4i give a power of
    // 25, a peak of 5 and a deviation of 0.
    double dev_sum = 0.0;
    for (const cfloat& s : iq)
        dev_sum += std::norm(
            std::complex<double>(static_cast<double>(s.real()), static_cast<double>(s.imag())) - mu);
    sig.power = power_sum / count;
    sig.peak_amp = peak;
    sig.std = std::sqrt(dev_sum / count);
    const std::size_t preview = std::min(n, IQ_PREVIEW_SAMPLES);
    sig.iq_amp_preview.resize(preview);
    for (std::size_t k = 0; k < preview; ++k)
        sig.iq_amp_preview[k] = std::abs(iq[k]);

    // The plot spectrum is unwindowed on purpose: it shows the recording as it
    // is, and only its shape matters for the graphs.
    const std::size_t K = std::min(PLOT_FFT_MAX_POINTS, n);
    std::vector<float> mag(K);
    // One row of K points goes in, so the plot and the centroid describe only the start of a long
    // recording.
    compute::AutoHardwareResources::get_global().fft_mag_2d(iq.data(), 1, K, mag.data(), 1.0f);
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        weighted += static_cast<double>(k) * static_cast<double>(mag[k]);
        total += static_cast<double>(mag[k]);
    }
    // The centroid is the bin index averaged by magnitude: 1 at bin 2 and 3 at bin 6 give (2 + 18)
    // / 4 = 5. An all-zero spectrum gives 0 instead of a division by zero.
    sig.centroid = total != 0.0 ? weighted / total : 0.0;
    // The division rounds down, so the plot can hold more points than the constant says. With K at
    // 2.5 times that constant the step is 2, which leaves 1.25 times as many points.
    const std::size_t step = std::max<std::size_t>(1, K / PLOT_FFT_SHOWN_POINTS);
    sig.fft_db.reserve(K / step + 1);
    // The small term added to the magnitude turns an empty bin into -240 dB instead of minus
    // infinity.
    for (std::size_t k = 0; k < K; k += step)
        sig.fft_db.push_back(
            static_cast<float>(20.0 * std::log10(static_cast<double>(mag[k]) + 1e-12)));

    sig.norm_template = dsp::_compute_normalized_signature(iq, NORMALIZED_SIGNATURE_POINTS);

    // The input span is read-only, so the scaling works on a copy. Dividing by 128 brings 8-bit
    // sample values into the range from -1 up to just below 1; the statistics and the plot above
    // stay in raw units.
    std::vector<cfloat> normalized(iq.begin(), iq.end());
    for (cfloat& s : normalized)
        s /= 128.0f;
    // The bandwidth comes from the signature, where an unset one has already been replaced by the
    // default.
    const dsp::TemplateExtraction t =
        E::extract_1mhz_template_from_iq(normalized, sig.bw_mhz, TEMPLATE_BINS, "Blackman", true);
    sig.template_1mhz_db = t.template_1mhz_db;
    sig.template_1mhz_peak_off = t.peak_offset_mhz;
    sig.template_1mhz_snr = t.snr_db;
    return sig;
}

SlotAnalysis _analyze_single_signature_file(int idx, const SignatureSlot& slot) {
    SlotAnalysis a;
    // The slot number keeps two slots that name the same file apart; index 0 with
    // capture_19mhz.bin gives slot1::capture_19mhz.bin.
    a.key = fmt::format("slot{}::{}", idx + 1, slot.file);
    const double bw = slot.bw_mhz > 0.0 ? slot.bw_mhz : DEFAULT_BW_MHZ;
    std::vector<cfloat> iq;
    std::error_code ec;
    // With an error code the test does not throw, and a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(slot.file, ec)) {
        a.missing = true;
        iq = synthetic_test_model(idx, bw);
    } else {
        std::ifstream in(slot.file, std::ios::binary);
        std::vector<std::int8_t> bytes(SIGNATURE_READ_BYTES);
        if (!in) {
            a.read_error = "cannot open file";
            bytes.clear();
        } else {
            in.read(reinterpret_cast<char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
            // A file shorter than the buffer sets the end-of-file and fail flags but not bad, so
            // it is no error here; gcount then gives the length that was really read.
            if (in.bad()) {
                a.read_error = "read error";
                bytes.clear();
            } else {
                bytes.resize(static_cast<std::size_t>(in.gcount()));
            }
        }
        dsp::Orvane20MHzEngine::int8_to_iq(bytes, false, iq);
        // Cleared bytes from a failed read and an existing but empty file both end up here. The
        // noise is seeded afresh each time, so unlike the synthetic model its figures vary between
        // runs.
        if (iq.empty()) {
            std::random_device rd;
            std::mt19937_64 gen(rd());
            std::normal_distribution<float> normal(0.0f, 1.0f);
            iq.resize(NOISE_FALLBACK_SAMPLES);
            for (cfloat& s : iq) {
                // The real part is drawn in its own statement, which fixes the order of the two
                // draws.
                const float x = normal(gen);
                s = cfloat(x, normal(gen));
            }
        }
    }
    SignatureSlot used = slot;
    used.bw_mhz = bw;
    a.signature = analyze_signature_samples(iq, used);
    return a;
}

std::vector<std::string> signature_log_lines(const SlotAnalysis& a) {
    const AnalyzedSignature& s = a.signature;
    std::vector<std::string> lines;
    // The leading empty line separates this block from the one before it in the log.
    lines.emplace_back();
    lines.push_back(fmt::format("Analyzing Input Source: {} ({})", s.file, s.name));
    if (a.missing)
        lines.push_back(fmt::format(
            "[!] Warning: File '{}' not found locally. Generated synthetic test model.", s.file));
    if (!a.read_error.empty())
        lines.push_back(fmt::format("[!] Warning: File '{}' could not be read ({}). Analysed "
                                    "random noise instead.",
                                    s.file, a.read_error));
    lines.push_back(
        fmt::format(" * Recording BW: {} MHz | Avg Energy: {:.4f}", format_g(s.bw_mhz), s.power));
    lines.push_back(fmt::format(" * Peak Amplitude: {:.2f} | Std Dev: {:.4f}", s.peak_amp, s.std));
    lines.push_back(fmt::format(" * Spectral Centroid (FFT bin): {:.2f}", s.centroid));
    lines.push_back(fmt::format(
        " * Extracted 1 MHz Template: 1000 bins (1 kHz/bin) | Peak Offset: {:+.3f} MHz | "
        "Template Peak SNR: {:.1f} dB",
        s.template_1mhz_peak_off, s.template_1mhz_snr));
    return lines;
}

SignatureComparison compare_signatures(const SignatureMap& map) {
    SignatureComparison out;
    const std::size_t n = map.size();
    // Row and column i belong to the i-th signature in the map's iteration order, which is also
    // the order of the sources below.
    out.matrix.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        out.matrix[i][i] = 100.0;
    std::vector<dsp::HeadlessReferenceSource> sources;
    sources.reserve(n);
    for (const auto& [key, sig] : map) {
        dsp::HeadlessReferenceSource src;
        src.name = sig.name;
        src.template_1mhz_db = sig.template_1mhz_db;
        sources.push_back(std::move(src));
    }
    out.pairs = dsp::cross_compare_sources(sources);
    out.lines.emplace_back();
    out.lines.emplace_back("--- Cross-Comparison Matrix (1 MHz Peak-Centered Multi-Metric) ---");
    // The pairs come in the order i < j, row by row.
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j, ++p) {
            // The counter p walks the pair list in step with both loops, so that list must hold
            // n(n-1)/2 entries. For three signatures, pairs 0, 1 and 2 fill cells (0,1), (0,2) and
            // (1,2), each mirrored across the diagonal. With fewer than two signatures no pair is
            // read.
            const double pct = out.pairs[p].score.composite_pct;
            out.matrix[i][j] = pct;
            out.matrix[j][i] = pct;
            out.lines.push_back(comparison_line(out.pairs[p]));
        }
    }
    return out;
}

std::vector<dsp::ReferenceSource> reference_sources_of(const SignatureMap& map) {
    std::vector<dsp::ReferenceSource> out;
    // Signatures without a 1 MHz template are left out here, whereas legacy_templates_of keeps
    // every entry. The two lists can therefore differ in length and must not be paired by index.
    for (const auto& [key, sig] : map)
        if (!sig.template_1mhz_db.empty())
            out.push_back({sig.name, sig.freq_mhz, sig.template_1mhz_db});
    return out;
}

std::vector<dsp::LegacyTemplate> legacy_templates_of(const SignatureMap& map) {
    std::vector<dsp::LegacyTemplate> out;
    for (const auto& [key, sig] : map)
        out.push_back({sig.name, sig.freq_mhz, sig.norm_template});
    return out;
}

}  // namespace orvane::scan
