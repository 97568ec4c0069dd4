// Recording slots, replay tasks and in-place DC removal, without a radio.
#include "radio/iq_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "temp_dir.h"

namespace orvane::radio {
namespace iq_recording_test {

// The stream buffer iterators take each byte as it is, where formatted reading would skip
// whitespace values such as 0x20. A file that cannot be opened gives an empty vector, so callers
// compare the size or the whole content.
std::vector<std::int8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return {raw.begin(), raw.end()};
}

// Opening for output truncates, so a test may write the same name again and the file then holds
// only the new bytes. The stream is flushed and closed on return, before any removal opens the
// file.
void write_bytes(const std::filesystem::path& p, const std::vector<std::int8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PrepareCommands, DefaultsGiveTheDocumentedCommandLinesAndNames) {
    RecordInputs in;
    // The flag shows up as "-p 1" in the recording command below; the replay command is built with
    // false and carries "-p 0".
    in.bias = true;
    auto plan = prepare_commands(in);
    ASSERT_TRUE(plan) << plan.error();
    const RecordSlot& s1 = plan->slots[0];
    EXPECT_EQ(s1.name, "Capture 1 (19 MHz)");
    EXPECT_EQ(s1.file, "capture_19mhz.bin");
    EXPECT_EQ(s1.freq, 19000000);
    EXPECT_FALSE(s1.is_custom);
    // The sample count is the rate times the duration: 20000000 samples at 4000000 per second are
    // 5 seconds.
    EXPECT_EQ(s1.cmd.argv,
              (std::vector<std::string>{"hackrf_transfer", "-r", "capture_19mhz.bin", "-a", "1",
                                        "-p", "1", "-f", "19000000", "-g", "20", "-s", "4000000",
                                        "-n", "20000000"}));
    EXPECT_EQ(plan->slots[1].file, "capture_39mhz.bin");
    EXPECT_EQ(plan->slots[1].name, "Capture 2 (39 MHz)");

    // A replay task carries the file, rate and sample count of its recording slot, so the replay
    // plays exactly what the recording wrote.
    const ReplayTask& t2 = plan->replay_tasks[1];
    EXPECT_EQ(t2.file, "capture_39mhz.bin");
    EXPECT_EQ(t2.freq_hz, 39000000);
    EXPECT_EQ(t2.sample_rate_hz, 4000000);
    EXPECT_EQ(t2.samples, 20000000);
    // Replay takes the frequency in MHz and puts it on the command line in Hz. It differs from the
    // recording line in "-t" for "-r" and in "-x 47" for "-g 20".
    EXPECT_EQ(replay_cmd(t2.file, t2.freq_mhz, false, t2.sample_rate_hz, t2.samples).argv,
              (std::vector<std::string>{"hackrf_transfer", "-t", "capture_39mhz.bin", "-a", "1",
                                        "-p", "0", "-f", "39000000", "-x", "47", "-s", "4000000",
                                        "-n", "20000000"}));
}

TEST(PrepareCommands, EqualFrequenciesFractionsAndCustomSlots) {
    RecordInputs in;
    in.freq1_mhz = "19";
    // The padded " 19.0 " must count as the same frequency as "19". Both slots would otherwise be
    // named capture_19mhz.bin and the second recording would overwrite the first, so equal
    // frequencies get the suffixes _1 and _2.
    in.freq2_mhz = " 19.0 ";
    auto same = prepare_commands(in);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->slots[0].file, "capture_19mhz_1.bin");
    EXPECT_EQ(same->slots[1].file, "capture_19mhz_2.bin");

    // 4.1 has no exact double, and 4.1 * 1e6 lands just below 4100000, so cutting off the fraction
    // gives 4099999 Hz. The file and slot names still show 4.1.
    in.freq1_mhz = "4.1";
    in.freq2_mhz = "433.92";
    in.bw_mhz = "2.5";
    // 2.5 MHz for 0.3 s gives 2500000 * 0.3 = 750000 samples.
    in.duration_sec = "0.3";
    in.custom2 = "  /data/old/ref_b.iq  ";
    auto mixed = prepare_commands(in);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->slots[0].freq, 4099999);  // truncated, not rounded
    EXPECT_EQ(mixed->slots[0].file, "capture_4.1mhz.bin");
    EXPECT_EQ(mixed->slots[0].name, "Capture 1 (4.1 MHz)");
    EXPECT_EQ(mixed->replay_tasks[0].samples, 750000);
    EXPECT_EQ(mixed->replay_tasks[0].sample_rate_hz, 2500000);
    // A custom path replaces the generated file name once its outer blanks are trimmed. The
    // display name keeps only the last path component but still states the slot's frequency, and
    // the replay task must point to the same full path.
    const RecordSlot& c = mixed->slots[1];
    EXPECT_TRUE(c.is_custom);
    EXPECT_EQ(c.file, "/data/old/ref_b.iq");
    EXPECT_EQ(c.name, "Custom 2 (ref_b.iq @ 433.92 MHz)");
    EXPECT_EQ(mixed->replay_tasks[1].file, "/data/old/ref_b.iq");
    EXPECT_EQ(mixed->replay_tasks[1].name, c.name);
}

TEST(PrepareCommands, RefusesWhatIsNotAPositiveNumber) {
    // The list mixes text that is no number, numbers that are not positive, non-finite values and
    // a number with a unit behind it. 1e300 is finite and positive, yet it is refused as well.
    const std::string bad[] = {"", "abc", "0", "-5", "nan", "inf", "1e300", "12MHz"};
    for (const auto& text : bad) {
        for (int field = 0; field < 4; ++field) {
            // Fresh inputs on each pass leave the other three fields at their defaults, which the
            // first test shows to be accepted, so a refusal can only come from the field under
            // test.
            RecordInputs in;
            (field == 0   ? in.freq1_mhz
             : field == 1 ? in.freq2_mhz
             : field == 2 ? in.bw_mhz
                          : in.duration_sec) = text;
            auto plan = prepare_commands(in);
            EXPECT_FALSE(plan) << "field " << field << " = '" << text << "'";
            // EXPECT_FALSE does not leave the test, so the error is read only when there really is
            // no plan.
            if (!plan) {
                EXPECT_EQ(plan.error(), INVALID_INPUT_TEXT);
            }
        }
    }
}

TEST(MissingCaptureFiles, ListsEachPathOnItsOwnLine) {
    EXPECT_EQ(missing_capture_files_text({"a.bin", "/x/b.bin"}),
              "Cannot start replay. File(s) not found:\n- a.bin\n- /x/b.bin");
}

// The byte is v - mean, rounded and then held within -128..127. Ties go to the even neighbour: 1 -
// 0.5 = 0.5 gives 0, 2 - 0.5 = 1.5 gives 2 and -1 - 0.5 = -1.5 gives -2. At the ends, 127 + 10 =
// 137 stays 127 and -128 - 10 = -138 stays -128.
TEST(DcAdjustedByte, RoundsHalfToEvenAndClamps) {
    struct Case {
        int v;
        float mean;
        int want;
    };
    const Case cases[] = {
        {1, 0.5f, 0},     {2, 0.5f, 2},     {0, 0.5f, 0},      {-1, 0.5f, -2},
        {3, 3.0f, 0},     {5, 2.25f, 3},    {127, -10.0f, 127}, {-128, 10.0f, -128},
        {-128, -0.5f, -128}, {10, -0.5f, 10}, {-3, 0.4f, -3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dc_adjusted_byte(static_cast<std::int8_t>(c.v), c.mean), c.want)
            << c.v << " - " << c.mean;
}

TEST(DcRemoval, ConstantFileBecomesZeroAndOddLastByteStays) {
    test::TempDir dir;
    const auto p = dir.path() / "c.bin";
    std::vector<std::int8_t> bytes;
    // The 1001 I/Q pairs split into exactly 143 chunks of 7, which leaves the odd byte 99 alone
    // behind the last full chunk.
    for (int k = 0; k < 1001; ++k) {
        bytes.push_back(3);
        bytes.push_back(-2);
    }
    bytes.push_back(99);
    write_bytes(p, bytes);
    auto r = _remove_dc_offset_from_file(p.string(), 7);
    ASSERT_TRUE(r) << r.error();
    EXPECT_DOUBLE_EQ(r->mean_i, 3.0);
    EXPECT_DOUBLE_EQ(r->mean_q, -2.0);
    const auto after = read_bytes(p);
    ASSERT_EQ(after.size(), bytes.size());
    for (std::size_t k = 0; k + 1 < after.size(); ++k)
        ASSERT_EQ(after[k], 0) << "byte " << k;
    EXPECT_EQ(after.back(), 99);

    // A 3-byte file: one pair adjusted, the third byte untouched.
    const auto small = dir.path() / "s.bin";
    // A single pair is its own mean, so 5 - 5 and -7 + 7 both give 0. This call also uses the
    // default chunk size.
    write_bytes(small, {5, -7, 42});
    auto rs = _remove_dc_offset_from_file(small.string());
    ASSERT_TRUE(rs);
    EXPECT_DOUBLE_EQ(rs->mean_i, 5.0);
    EXPECT_DOUBLE_EQ(rs->mean_q, -7.0);
    EXPECT_EQ(read_bytes(small), (std::vector<std::int8_t>{0, 0, 42}));
}

// Neither file holds a whole pair, so there is nothing to average. The call must still succeed,
// report both means as 0 and leave the content as it was, without dividing by a pair count of
// zero.
TEST(DcRemoval, EmptyAndOneByteFilesAreLeftAlone) {
    test::TempDir dir;
    for (const auto& content : {std::vector<std::int8_t>{}, std::vector<std::int8_t>{-17}}) {
        const auto p = dir.path() / "e.bin";
        write_bytes(p, content);
        auto r = _remove_dc_offset_from_file(p.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mean_i, 0.0);
        EXPECT_EQ(r->mean_q, 0.0);
        EXPECT_EQ(read_bytes(p), content);
    }
}

TEST(DcRemoval, ChunkSizeDoesNotChangeTheResult) {
    test::TempDir dir;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-128, 127);
    // 20001 bytes are 10000 pairs and one spare byte. Chunks of 333 pairs end with a short one of
    // 10, and 500000 takes the whole file at once.
    std::vector<std::int8_t> bytes(20001);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<std::int8_t>(std::clamp(d(rng) / 3 + (k % 2 ? -9 : 14), -128, 127));
    std::vector<std::vector<std::int8_t>> results;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{500000}}) {
        const auto p = dir.path() / ("r" + std::to_string(chunk) + ".bin");
        write_bytes(p, bytes);
        auto r = _remove_dc_offset_from_file(p.string(), chunk);
        ASSERT_TRUE(r) << r.error();
        EXPECT_NEAR(r->mean_i, 14.0, 1.0);
        EXPECT_NEAR(r->mean_q, -9.0, 1.0);
        results.push_back(read_bytes(p));
    }
    // Equal results require means taken over the whole file. With a mean per chunk, the chunk size
    // of 1 would turn every pair into zeros.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(results[0].back(), bytes.back());
}

// numpy reads the file back the way an analysis script would: the I and Q
// means are within half a step of zero.
TEST(DcRemoval, NumpySeesNoOffsetAfterwards) {
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    test::TempDir dir;
    const auto p = dir.path() / "n.bin";
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 20.0);
    // The odd length makes 200000 pairs plus one byte that the removal skips, so the script has to
    // drop that byte too and reports 400000 values.
    std::vector<std::int8_t> bytes(400001);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const double v = noise(rng) + (k % 2 ? -37.3 : 21.6);
        bytes[k] = static_cast<std::int8_t>(std::clamp(std::lround(v), -128L, 127L));
    }
    write_bytes(p, bytes);
    auto r = _remove_dc_offset_from_file(p.string(), 4096);
    ASSERT_TRUE(r) << r.error();

    const std::string script =
        "import sys, numpy as np\n"
        "a = np.fromfile(sys.argv[1], dtype=np.int8)\n"
        "a = a[: a.size // 2 * 2].astype(np.float64)\n"
        "print('%.6f %.6f %d' % (a[0::2].mean(), a[1::2].mean(), a.size))\n";
    platform::RunRequest req;
    req.argv = {"/usr/bin/python3", "-c", script, p.string()};
    // The limit keeps a hanging interpreter from blocking the whole test run.
    req.timeout_sec = 60.0;
    const auto run = platform::run_capture(req);
    ASSERT_TRUE(run.started()) << run.error;
    // Only an absent numpy skips the test. Any other script failure falls through to the status
    // check below and fails with the interpreter's error text.
    if (run.output.status.exit_code != 0 &&
        run.output.err.find("No module named 'numpy'") != std::string::npos)
        GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
    ASSERT_TRUE(run.output.status.ok()) << run.output.err;
    double mi = 99, mq = 99;
    long n = 0;
    ASSERT_EQ(std::sscanf(run.output.out.c_str(), "%lf %lf %ld", &mi, &mq, &n), 3) << run.output.out;
    EXPECT_EQ(n, 400000);
    // Rounding moves each adjusted byte by at most half a step, so the remaining mean cannot be
    // expected to be nearer to zero than that.
    EXPECT_LE(std::abs(mi), 0.5);
    EXPECT_LE(std::abs(mq), 0.5);
    // Before the removal both were tens of steps away.
    EXPECT_NEAR(r->mean_i, 21.6, 0.5);
    EXPECT_NEAR(r->mean_q, -37.3, 0.5);
}

// Means where single-precision subtraction and ties-to-even decide the
// result: exact halves, values a rounding step off a half (which the
// subtraction can round onto the half for large bytes), a subnormal, and means
// that push values past either end of the int8 range.
const std::vector<float> TRICKY_MEANS = {
    0.0f,         0.5f,         -0.5f,       1.5f,   -2.5f,   std::nextafter(0.5f, 1.0f),
    std::nextafter(-0.5f, -1.0f), std::nextafter(0.5f, 0.0f), 1e-40f, 0.37f,  -1.25f,
    127.9f,       -128.0f,      63.5f,       -100.49999f};

// dc_adjusted_byte is the reference, and every kernel that available_dc_kernels reports on this
// machine must match it byte for byte. A new kernel is covered as soon as it appears in that list.
TEST(DcKernels, EveryRoutineGivesTheBytesOfTheScalarStep) {
    // I and Q each run through all 256 values, shifted against each other;
    // the lengths leave tails for every vector width.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{2}, std::size_t{14},
                                    std::size_t{30}, std::size_t{62}}) {
        // 1536 bytes are 768 pairs, three rounds through the 256 values. 1536 is a multiple of 64,
        // so extra is also what is left over after 64-byte steps; with 62, steps of 32 and 16
        // bytes leave 30 and 14.
        std::vector<char> input(2 * 256 * 3 + extra);
        for (std::size_t k = 0; k < input.size(); ++k)
            input[k] = static_cast<char>(k % 2 ? (k / 2) * 7 + 3 : k / 2);
        for (const float mi : TRICKY_MEANS) {
            const float mq = -mi * 0.75f;
            std::vector<char> want = input;
            for (std::size_t k = 0; k < want.size(); ++k)
                want[k] = static_cast<char>(
                    dc_adjusted_byte(static_cast<std::int8_t>(want[k]), k % 2 ? mq : mi));
            for (const DcKernel kernel : available_dc_kernels()) {
                // In place, and from one block into another.
                std::vector<char> got = input;
                dc_adjust_bytes(got.data(), got.data(), got.size(), mi, mq, kernel);
                // Starting from zeros makes a byte the routine never wrote stand out wherever the
                // right result is not zero.
                std::vector<char> copied(input.size(), 0);
                dc_adjust_bytes(input.data(), copied.data(), input.size(), mi, mq, kernel);
                ASSERT_EQ(copied, got) << dc_kernel_name(kernel);
                // The bytes are compared one at a time so that a failure names the position, input
                // value and mean, which a whole-vector comparison would not.
                for (std::size_t k = 0; k < got.size(); ++k)
                    ASSERT_EQ(got[k], want[k])
                        << dc_kernel_name(kernel) << ": byte " << k << " value "
                        << static_cast<int>(static_cast<std::int8_t>(input[k])) << " mean "
                        << (k % 2 ? mq : mi) << " length " << input.size();
            }
        }
    }
}

TEST(DcKernels, ByteSumsAreExactForAnyLength) {
    std::mt19937 rng(13);
    std::vector<char> data(100003);
    for (auto& b : data)
        b = static_cast<char>(static_cast<int>(rng() % 256) - 128);
    // The extremes, where an offset or lane overflow would show.
    std::vector<char> lows(4096, static_cast<char>(-128)), highs(4097, static_cast<char>(127));
    // At full length each channel of lows sums to 2048 * -128 = -262144 and each channel of highs
    // to 2048 * 127 = 260096, both far outside 16 bits.
    for (const auto* v : {&data, &lows, &highs}) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17},
                                    std::size_t{4096}, v->size()}) {
            if (n > v->size())
                continue;
            std::int64_t want_i = 0, want_q = 0;
            // Only whole pairs count: a length of 17 sums 8 pairs and ignores the last byte, and
            // lengths 0 and 1 give zero for both channels.
            for (std::size_t k = 0; k + 1 < n; k += 2) {
                want_i += static_cast<std::int8_t>((*v)[k]);
                want_q += static_cast<std::int8_t>((*v)[k + 1]);
            }
            const IqSums got = iq_byte_sums(v->data(), n);
            EXPECT_EQ(got.i, want_i) << "length " << n;
            EXPECT_EQ(got.q, want_q) << "length " << n;
        }
    }
}

TEST(DcRemoval, AFileLargerThanAMappingWindowGetsTheScalarResultEverywhere) {
    // Just over 9 MB with an odd last byte: the means span more than one
    // mapping window, and the subtraction spans chunks of two sizes.
    test::TempDir dir;
    std::mt19937 rng(17);
    // These are 9441281 bytes, or 4720640 pairs and one spare byte. In chunks of 333 pairs, the
    // last chunk holds only 32.
    std::vector<std::int8_t> bytes((9u << 20) + 4097);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<std::int8_t>(static_cast<int>(rng() % 200) - (k % 2 ? 110 : 90));
    std::int64_t sum_i = 0, sum_q = 0;
    const std::size_t pairs = bytes.size() / 2;
    for (std::size_t k = 0; k < 2 * pairs; k += 2) {
        sum_i += bytes[k];
        sum_q += bytes[k + 1];
    }
    // The sums are exact integers and the division is done in double; only the quotient is
    // narrowed to float. The reported means must equal these floats exactly, so a different order
    // of rounding would fail here.
    const auto mean_i = static_cast<float>(static_cast<double>(sum_i) / static_cast<double>(pairs));
    const auto mean_q = static_cast<float>(static_cast<double>(sum_q) / static_cast<double>(pairs));
    for (const std::size_t chunk : {std::size_t{333}, DC_REMOVAL_CHUNK_PAIRS}) {
        const auto p = dir.path() / "big.bin";
        // The removal rewrites the file in place, so each chunk size has to start again from the
        // original bytes.
        write_bytes(p, bytes);
        auto r = _remove_dc_offset_from_file(p.string(), chunk);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mean_i, static_cast<double>(mean_i));
        EXPECT_EQ(r->mean_q, static_cast<double>(mean_q));
        const auto after = read_bytes(p);
        ASSERT_EQ(after.size(), bytes.size());
        for (std::size_t k = 0; k < 2 * pairs; ++k)
            ASSERT_EQ(after[k], dc_adjusted_byte(bytes[k], k % 2 ? mean_q : mean_i))
                << "byte " << k << " chunk " << chunk;
        EXPECT_EQ(after.back(), bytes.back());
    }
}

TEST(DcRemoval, UnopenableFilesAreErrorsThatNameThem) {
    test::TempDir dir;
    const std::string missing = (dir.path() / "gone.bin").string();
    auto r1 = _remove_dc_offset_from_file(missing);
    ASSERT_FALSE(r1);
    // The whole text is compared: error number, system message and the path in quotes.
    EXPECT_EQ(r1.error(), "[Errno 2] No such file or directory: '" + missing + "'");
    // A directory cannot be opened for writing, even by root.
    auto r2 = _remove_dc_offset_from_file(dir.path().string());
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().find("Is a directory"), std::string::npos) << r2.error();
}

}  // namespace iq_recording_test
}  // namespace orvane::radio
