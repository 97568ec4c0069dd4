/*
 * Small signed 8-bit I/Q recordings are written to a temporary directory, run through
 * _analyze_single_signature_file and checked by their signature numbers and log lines. The awkward
 * inputs, namely absent, empty, very short and unreadable files, must still give a usable
 * signature. The recording plan tests touch no files and check how text entries turn into slots, a
 * rate and a sample count. The last test skips files too: it collects signatures of synthetic
 * models in a map, compares them pairwise and converts the map into the two template forms used
 * for matching.
 */
#include "scan/signature_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "scan/reference_files.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

// Interleaved signed bytes of a tone at offset_hz (amplitude in raw steps).
std::vector<std::int8_t> tone_bytes(std::size_t samples, double offset_hz, double rate_hz,
                                    double amplitude) {
    // The amplitude must stay within 127, because each rounded part is cast to a signed byte.
    std::vector<std::int8_t> out;
    out.reserve(samples * 2);
    for (std::size_t k = 0; k < samples; ++k) {
        // The phase is computed from k each time instead of being accumulated, so rounding errors
        // do not build up over long tones. At 0.2 MHz and 4 MS/s a cycle takes 20 samples: with
        // amplitude 60, k = 0 gives (60, 0) and k = 5 gives (0, 60).
        const double ph = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(k) / rate_hz;
        out.push_back(static_cast<std::int8_t>(std::lround(amplitude * std::cos(ph))));
        out.push_back(static_cast<std::int8_t>(std::lround(amplitude * std::sin(ph))));
    }
    return out;
}

void write_bytes(const std::filesystem::path& p, const std::vector<std::int8_t>& bytes) {
    // Binary mode keeps a byte of value 10 from being translated as a line ending on some
    // platforms. The stream closes at the end of the function, so the data is in the file before
    // the caller analyses it.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

SignatureSlot slot_for(const std::filesystem::path& file, double freq_mhz, double bw_mhz = 4.0) {
    SignatureSlot s;
    s.file = file.string();
    s.name = "Slot";
    s.freq_mhz = freq_mhz;
    // The cast drops any fraction of a hertz; 19.0 and 39.0, the frequencies used with this
    // helper, convert exactly.
    s.freq = static_cast<std::int64_t>(freq_mhz * 1e6);
    s.bw_mhz = bw_mhz;
    return s;
}

TEST(RecordSlotPlan, EntriesBecomeTwoSlotsWithTheirNamesFilesRateAndCount) {
    RecordTabEntries e;
    // Untouched entries must already form a valid plan: 20,000,000 samples at 4 MS/s is a
    // recording of 5 seconds.
    auto plan = record_slot_plan(e);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sample_rate_hz, 4'000'000);
    EXPECT_EQ(plan->total_samples, 20'000'000);
    ASSERT_EQ(plan->slots.size(), 2u);
    EXPECT_EQ(plan->slots[0].file, "capture_19mhz.bin");
    EXPECT_EQ(plan->slots[0].name, "Capture 1 (19 MHz)");
    EXPECT_EQ(plan->slots[0].freq, 19'000'000);
    EXPECT_EQ(plan->slots[1].file, "capture_39mhz.bin");
    EXPECT_EQ(plan->slots[1].name, "Capture 2 (39 MHz)");

    // The second frequency differs from the first just by its surrounding spaces, so the entries
    // must be trimmed before they count as equal. The bandwidth in MHz becomes the rate, and
    // 2,500,000 samples/s over 0.3 s gives 750,000 samples.
    e.freq1_mhz = "433.92";
    e.freq2_mhz = " 433.92 ";
    e.bw_mhz = "2.5";
    e.duration_sec = "0.3";
    e.custom2 = "  /data/rec/remote.bin ";
    plan = record_slot_plan(e);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sample_rate_hz, 2'500'000);
    EXPECT_EQ(plan->total_samples, 750'000);
    EXPECT_EQ(plan->slots[0].freq, 433'920'000);
    EXPECT_DOUBLE_EQ(plan->slots[0].bw_mhz, 2.5);
    // Equal frequencies get numbered default names; a custom path replaces one.
    EXPECT_EQ(plan->slots[0].file, "capture_433.92mhz_1.bin");
    EXPECT_FALSE(plan->slots[0].is_custom);
    EXPECT_EQ(plan->slots[1].file, "/data/rec/remote.bin");
    EXPECT_TRUE(plan->slots[1].is_custom);
    // The name shows the last component of the custom path, not the whole path.
    EXPECT_EQ(plan->slots[1].name, "Custom 2 (remote.bin @ 433.92 MHz)");
}

TEST(RecordSlotPlan, EntriesThatAreNotPositiveNumbersAreRefused) {
    // Some of these get past a simple check: "inf" is greater than zero, "nan" fails every ordered
    // comparison, and "19 MHz" begins with a valid number, so the whole text has to be parsed.
    for (const char* bad : {"", "abc", "0", "-5", "nan", "inf", "19 MHz"}) {
        for (int field = 0; field < 4; ++field) {
            // Fresh default entries for each round leave exactly one field bad, so a refusal can
            // be put down to that field.
            RecordTabEntries e;
            std::string* f[] = {&e.freq1_mhz, &e.freq2_mhz, &e.bw_mhz, &e.duration_sec};
            *f[field] = bad;
            EXPECT_FALSE(record_slot_plan(e)) << "field " << field << " = '" << bad << "'";
        }
    }
}

TEST(SignatureAnalysis, MissingRecordingsBecomeTheSyntheticModelsAtTheirOwnOffsets) {
    test::TempDir dir;
    // Neither file is ever created, which is what sends the analysis to its synthetic models.
    const SignatureSlot slots[2] = {slot_for(dir.path() / "gone1.bin", 19.0),
                                    slot_for(dir.path() / "gone2.bin", 39.0)};
    // Offsets in MHz from the centre. The slot index picks the model, so the two slots must peak
    // on opposite sides.
    const double expected_off[2] = {0.35, -0.45};
    for (int idx = 0; idx < 2; ++idx) {
        const SlotAnalysis a = _analyze_single_signature_file(idx, slots[idx]);
        EXPECT_TRUE(a.missing);
        // The key numbers slots from 1 while the index starts at 0, so index 0 gives "slot1::"
        // followed by the path.
        EXPECT_EQ(a.key, "slot" + std::to_string(idx + 1) + "::" + slots[idx].file);
        EXPECT_NEAR(a.signature.template_1mhz_peak_off, expected_off[idx], 0.01);
        EXPECT_GT(a.signature.template_1mhz_snr, 20.0);
        EXPECT_EQ(a.signature.template_1mhz_db.size(), 1000u);
        // Three tones of 28, 15 and 12 steps in noise of 4·(x + jy).
        EXPECT_NEAR(a.signature.power, 28.0 * 28 + 15 * 15 + 12 * 12 + 32, 20.0);
        // The size is asserted before the lines are indexed; a failed ASSERT leaves the test
        // instead of reading past the end.
        const std::vector<std::string> lines = signature_log_lines(a);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], "Analyzing Input Source: " + slots[idx].file + " (Slot)");
        EXPECT_EQ(lines[2], "[!] Warning: File '" + slots[idx].file +
                                "' not found locally. Generated synthetic test model.");
    }
    // The models are seeded: the same slot gives the same model every time.
    EXPECT_EQ(synthetic_test_model(0, 4.0), synthetic_test_model(0, 4.0));
    // The slot index must influence the model, or two absent recordings would look like the same
    // signal.
    EXPECT_NE(synthetic_test_model(0, 4.0), synthetic_test_model(1, 4.0));
}

TEST(SignatureAnalysis, StatisticsAndLogLinesOfASmallKnownRecording) {
    test::TempDir dir;
    // (3, 4) and (-3, -4) alternating: mean 0, |s| = 5 everywhere.
    std::vector<std::int8_t> bytes;
    // An even number of samples lets the two signs cancel exactly, which gives the zero mean that
    // the standard deviation below relies on.
    for (int k = 0; k < 3000; ++k) {
        const std::int8_t sign = k % 2 == 0 ? 1 : -1;
        bytes.push_back(static_cast<std::int8_t>(3 * sign));
        bytes.push_back(static_cast<std::int8_t>(4 * sign));
    }
    bytes.push_back(100);  // an odd final byte is no sample
    write_bytes(dir.path() / "known.bin", bytes);
    SignatureSlot slot = slot_for(dir.path() / "known.bin", 19.0, 2.0);
    slot.name = "Capture 1 (19 MHz)";
    const SlotAnalysis a = _analyze_single_signature_file(0, slot);
    const AnalyzedSignature& s = a.signature;
    EXPECT_FALSE(a.missing);
    // Power is the mean of 3² + 4² = 25. With a mean of zero the standard deviation is the square
    // root of that power, 5, the same as the peak amplitude.
    EXPECT_DOUBLE_EQ(s.power, 25.0);
    EXPECT_DOUBLE_EQ(s.peak_amp, 5.0);
    EXPECT_NEAR(s.std, 5.0, 1e-9);
    // The preview stops at 2000 samples although the recording holds 3000.
    ASSERT_EQ(s.iq_amp_preview.size(), 2000u);
    for (float v : s.iq_amp_preview)
        ASSERT_FLOAT_EQ(v, 5.0f);
    // 3000 samples: one plot bin each; all the energy is at the Nyquist
    // frequency, which the shift puts at bin 0.
    EXPECT_EQ(s.fft_db.size(), 3000u);
    EXPECT_NEAR(s.centroid, 0.0, 0.5);
    EXPECT_DOUBLE_EQ(s.freq_mhz, 19.0);
    EXPECT_DOUBLE_EQ(s.bw_mhz, 2.0);

    const std::vector<std::string> lines = signature_log_lines(a);
    // A blank line, the source line and four result lines. No warning is inserted, so the results
    // start at index 2, where an absent file would have its warning.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], " * Recording BW: 2 MHz | Avg Energy: 25.0000");
    EXPECT_EQ(lines[3], " * Peak Amplitude: 5.00 | Std Dev: 5.0000");
    EXPECT_EQ(lines[4], " * Spectral Centroid (FFT bin): 0.00");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the printed offset itself is left open.
    EXPECT_EQ(lines[5].rfind(" * Extracted 1 MHz Template: 1000 bins (1 kHz/bin) | Peak Offset: ", 0),
              0u)
        << lines[5];
}

TEST(SignatureAnalysis, AToneRecordingGivesItsTemplateSpectrumAndSignature) {
    test::TempDir dir;
    // 1,500,000 bytes: only the first 1,000,000 are read, and the stronger
    // tail would show in the peak amplitude if it were.
    std::vector<std::int8_t> bytes = tone_bytes(500'000, 0.2e6, 4e6, 60.0);
    // The head is 500,000 samples of two bytes, exactly the 1,000,000 bytes that are read, so the
    // tail begins at the first byte beyond the limit.
    const std::vector<std::int8_t> tail = tone_bytes(250'000, 0.2e6, 4e6, 120.0);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    write_bytes(dir.path() / "tone.bin", bytes);
    const SlotAnalysis a = _analyze_single_signature_file(1, slot_for(dir.path() / "tone.bin", 39.0));
    const AnalyzedSignature& s = a.signature;
    // The bound is about 85.9, well above the head's amplitude of 60 but below the tail's 120, so
    // reading into the tail would break it.
    EXPECT_LE(s.peak_amp, 60.0 * std::sqrt(2.0) + 1.0);
    // A complex tone has constant magnitude, so its power is 60² = 3600; the margin covers
    // rounding to whole steps.
    EXPECT_NEAR(s.power, 3600.0, 60.0);
    EXPECT_NEAR(s.template_1mhz_peak_off, 0.2, 0.005);
    // 65,536 plot bins shown every 32nd; the tone sits 0.2 / 4 of the band
    // above the centre.
    ASSERT_EQ(s.fft_db.size(), 2048u);
    const std::size_t peak = static_cast<std::size_t>(
        std::max_element(s.fft_db.begin(), s.fft_db.end()) - s.fft_db.begin());
    // The centre is bin 1024 and 0.05 of 2048 bins is 102.4, so the peak belongs near bin 1126.
    EXPECT_NEAR(static_cast<double>(peak), 1024.0 + 2048.0 * 0.05, 1.0);
    // The unwindowed leakage and the rounding noise spread over every bin pull
    // the centroid from the tone towards the middle, but not past half way.
    EXPECT_GT(s.centroid, 32768.0 + 65536.0 * 0.025);
    EXPECT_LT(s.centroid, 32768.0 + 65536.0 * 0.05 + 1.0);
    ASSERT_EQ(s.norm_template.size(), 4096u);
    // The normalised template must have zero mean and unit variance; as the mean is near zero, the
    // mean square stands for the variance.
    double m = 0.0;
    double sq = 0.0;
    for (float v : s.norm_template) {
        m += static_cast<double>(v);
        sq += static_cast<double>(v) * static_cast<double>(v);
    }
    EXPECT_NEAR(m / 4096.0, 0.0, 1e-4);
    EXPECT_NEAR(sq / 4096.0, 1.0, 1e-3);
}

TEST(SignatureAnalysis, AnEmptyRecordingIsAnalysedAsUnitNoise) {
    test::TempDir dir;
    // The file exists but holds no bytes, so it must be reported neither as missing nor as a read
    // error.
    write_bytes(dir.path() / "empty.bin", {});
    const SlotAnalysis a = _analyze_single_signature_file(0, slot_for(dir.path() / "empty.bin", 19.0));
    EXPECT_FALSE(a.missing);
    EXPECT_TRUE(a.read_error.empty());
    // x + jy with standard normal parts: mean |s|² of 2 over 100,000 samples.
    EXPECT_NEAR(a.signature.power, 2.0, 0.05);
    EXPECT_EQ(a.signature.iq_amp_preview.size(), 2000u);
}

TEST(SignatureAnalysis, ARecordingShorterThanTheSmallestSignatureStillAnalyses) {
    test::TempDir dir;
    // Ten samples are half a cycle of this tone, far fewer than the preview limit, so the preview
    // and the plot keep one entry per sample.
    write_bytes(dir.path() / "short.bin", tone_bytes(10, 0.2e6, 4e6, 50.0));
    const SlotAnalysis a = _analyze_single_signature_file(0, slot_for(dir.path() / "short.bin", 19.0));
    EXPECT_EQ(a.signature.iq_amp_preview.size(), 10u);
    EXPECT_EQ(a.signature.fft_db.size(), 10u);
    // Rounding moves each part by at most half a step, which changes the magnitude by about 0.7 at
    // most.
    EXPECT_NEAR(a.signature.peak_amp, 50.0, 1.0);
    // Zero-padded to the smallest signature; no template can be centred.
    EXPECT_EQ(a.signature.norm_template.size(), 64u);
    // The template keeps its full length even here, so code comparing templates bin by bin need
    // not handle a shorter one.
    EXPECT_EQ(a.signature.template_1mhz_db.size(), 1000u);
}

TEST(SignatureAnalysis, AnUnreadableRecordingSaysSoAndStillGivesASignature) {
    test::TempDir dir;
    // A directory passes an existence test but cannot be read as a recording, which separates the
    // read error from the missing case.
    std::filesystem::create_directory(dir.path() / "a_folder.bin");
    const SlotAnalysis a =
        _analyze_single_signature_file(0, slot_for(dir.path() / "a_folder.bin", 19.0));
    EXPECT_FALSE(a.missing);
    EXPECT_FALSE(a.read_error.empty());
    EXPECT_EQ(a.signature.template_1mhz_db.size(), 1000u);
    const std::vector<std::string> lines = signature_log_lines(a);
    EXPECT_EQ(lines[2].rfind("[!] Warning: File '", 0), 0u) << lines[2];
}

TEST(SignatureComparisonTest, MatrixIsSymmetricWithTheDiagonalAndOneLinePerPair) {
    SignatureMap map;
    // The first and third entries use the same model, so their offsets agree and their pair should
    // score highest.
    const double offsets[3] = {0.35, -0.45, 0.35};
    for (int i = 0; i < 3; ++i) {
        const std::vector<dsp::cfloat> iq = synthetic_test_model(i == 1 ? 1 : 0, 4.0);
        SignatureSlot slot;
        slot.name = "S" + std::to_string(i);
        // Distinct frequencies of 19, 20 and 21 MHz let the conversions at the end be checked for
        // order.
        slot.freq_mhz = 19.0 + i;
        map.emplace_back("slot" + std::to_string(i), analyze_signature_samples(iq, slot));
        EXPECT_NEAR(map.back().second.template_1mhz_peak_off, offsets[i], 0.01);
    }
    const SignatureComparison c = compare_signatures(map);
    ASSERT_EQ(c.matrix.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(c.matrix[i][i], 100.0);
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_DOUBLE_EQ(c.matrix[i][j], c.matrix[j][i]);
    }
    // The same model twice is a near-perfect match, different models less so.
    EXPECT_GT(c.matrix[0][2], 99.0);
    EXPECT_LT(c.matrix[0][1], c.matrix[0][2]);
    ASSERT_EQ(c.pairs.size(), 3u);
    ASSERT_EQ(c.lines.size(), 5u);
    EXPECT_EQ(c.lines[0], "");
    EXPECT_EQ(c.lines[1], "--- Cross-Comparison Matrix (1 MHz Peak-Centered Multi-Metric) ---");
    EXPECT_EQ(c.pairs[1].name1, "S0");
    EXPECT_EQ(c.pairs[1].name2, "S2");
    EXPECT_EQ(c.lines[3], comparison_line(c.pairs[1]));
    EXPECT_EQ(c.lines[3].rfind(" * S0 vs S2: Composite ", 0), 0u) << c.lines[3];

    // Both conversions keep the order of the map but take different data: the reference sources
    // carry the 1 MHz spectrum, the legacy templates the normalised signature.
    const auto refs = reference_sources_of(map);
    const auto legacy = legacy_templates_of(map);
    ASSERT_EQ(refs.size(), 3u);
    ASSERT_EQ(legacy.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(refs[i].name, map[i].second.name);
        EXPECT_DOUBLE_EQ(refs[i].freq_mhz, 19.0 + static_cast<double>(i));
        EXPECT_EQ(refs[i].template_1mhz_db, map[i].second.template_1mhz_db);
        EXPECT_EQ(legacy[i].signature, map[i].second.norm_template);
    }
}

}  // namespace
}  // namespace orvane::scan
