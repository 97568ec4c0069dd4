/*
 * Checks the spectrum archives by letting NumPy read them back and comparing the raw bytes of the
 * values. expected_probe builds the text that test::numpy_probe should return for a given
 * spectrum, with hex_of supplying the bytes. Other tests look at the .npy header directly, at the
 * dump file names, and at what remains in the directory after replacing, failing or concurrent
 * writes.
 */
#include "logs/npz_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "file_text.h"
#include "npz_probe.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

// Prints the bytes in memory order, high digit first, so on a little-endian machine 1.0f gives
// "0000803f". Comparing bytes tells -0.0 from 0.0, which == would not.
template <typename T>
std::string hex_of(const T* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned bytes keep the index within 0 to 15; a negative char shifted right would index
    // before the table.
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

// The frequencies are scalars with the empty shape (), stored as 8-byte doubles, while the
// spectrum is a one-dimensional array of 4-byte floats. The trailing comma in "(n,)" is how Python
// prints a one-element tuple.
std::string expected_probe(double f_start_hz, double f_stop_hz, const std::vector<float>& psd) {
    return "f_start_hz <f8 () " + hex_of(&f_start_hz, 1) + "\n" + "f_stop_hz <f8 () " +
           hex_of(&f_stop_hz, 1) + "\n" + "psd_db <f4 (" + std::to_string(psd.size()) + ",) " +
           hex_of(psd.data(), psd.size()) + "\n[8]\n";  // 8: deflated
}

using test::names_in;

TEST(NpzWriterTest, NumpyReadsBackTheExactValues) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "swp20_p1_420MHz.npz").string();
    std::vector<float> psd;
    for (int i = 0; i < 4000; ++i)
        psd.push_back(-90.0f + 0.001f * static_cast<float>(i));
    // These values are easily lost on the way: a sign on zero, an infinity and the smallest
    // denormal.
    psd[7] = -0.0f;
    psd[8] = std::numeric_limits<float>::infinity();
    psd[9] = std::numeric_limits<float>::denorm_min();
    // The extra 0.1 Hz shows that the frequency stays a double; floats near 420e6 are 32 apart.
    ASSERT_TRUE(write_spectrum_npz(path, 420e6 + 0.1, 440e6, psd));
    EXPECT_EQ(test::numpy_probe(path), expected_probe(420e6 + 0.1, 440e6, psd));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"swp20_p1_420MHz.npz"});
}

TEST(NpzWriterTest, EmptyAndOneValueArrays) {
    test::TempDir tmp;
    // Both rounds use one path, so the second also replaces the archive of the first.
    for (const std::vector<float>& psd : {std::vector<float>{}, std::vector<float>{-42.5f}}) {
        const std::string path = (tmp.path() / "x.npz").string();
        ASSERT_TRUE(write_spectrum_npz(path, 1e6, 21e6, psd));
        EXPECT_EQ(test::numpy_probe(path), expected_probe(1e6, 21e6, psd));
    }
}

TEST(NpzWriterTest, NpyHeaderIsVersionOnePaddedTo64Bytes) {
    for (std::size_t n : {0u, 1u, 9u, 123456u}) {
        const std::vector<float> v(n, 1.0f);
        const std::string npy = npy_f4_vector(v);
        ASSERT_GE(npy.size(), 10u);
        // The length is given because the version ends in a zero byte, at which a plain C string
        // would stop.
        EXPECT_EQ(npy.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        // The header length is a little-endian 16-bit number after the 8 bytes of magic and
        // version. A length of 118, for example, puts the data at 10 + 118 = 128, a multiple of
        // 64.
        const std::size_t hlen =
            static_cast<unsigned char>(npy[8]) + 256u * static_cast<unsigned char>(npy[9]);
        EXPECT_EQ((10 + hlen) % 64, 0u) << n;
        EXPECT_EQ(npy[10 + hlen - 1], '\n');
        EXPECT_EQ(npy.size(), 10 + hlen + 4 * n);
    }
}

TEST(NpzWriterTest, LaterFrameReplacesTheFileWhole) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "swp20_p2_100MHz.npz").string();
    ASSERT_TRUE(write_spectrum_npz(path, 100e6, 120e6, std::vector<float>(1000, -80.0f)));
    // The second spectrum is much shorter than the first, so leftover bytes of the old archive
    // would show.
    const std::vector<float> second(10, -20.0f);
    ASSERT_TRUE(write_spectrum_npz(path, 100e6, 120e6, second));
    EXPECT_EQ(test::numpy_probe(path), expected_probe(100e6, 120e6, second));
    EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

TEST(NpzWriterTest, FailureReportsAndLeavesNoTemporaryFile) {
    test::TempDir tmp;
    std::string err;
    EXPECT_FALSE(write_spectrum_npz((tmp.path() / "missing" / "a.npz").string(), 1, 2,
                                      std::vector<float>{1.0f}, &err));
    EXPECT_FALSE(err.empty());
    // The target is a directory with content: the rename fails.
    std::filesystem::create_directories(tmp.path() / "busy.npz" / "x");
    // Cleared so that the first message cannot pass for the second one.
    err.clear();
    EXPECT_FALSE(write_spectrum_npz((tmp.path() / "busy.npz").string(), 1, 2,
                                      std::vector<float>{1.0f}, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"busy.npz"});
}

TEST(NpzWriterTest, DumpFileNameTable) {
    // The start frequency is cut to whole MHz, not rounded: 2399.99 gives 2399 and 0.5 gives 0.
    const std::vector<std::tuple<std::int64_t, double, std::string>> cases = {
        {1, 420e6, "swp20_p1_420MHz.npz"},
        {12, 2399.99e6, "swp20_p12_2399MHz.npz"},
        {3, 0.5e6, "swp20_p3_0MHz.npz"},
        {100000, 5980e6, "swp20_p100000_5980MHz.npz"},
    };
    for (const auto& [pass, start_hz, name] : cases)
        EXPECT_EQ(sweep_dump_file_name(pass, start_hz), name);
}

TEST(NpzWriterTest, DesktopDumpFileNameTable) {
    // Here the limits are rounded to two decimals from their binary values. 1.005 is stored
    // slightly low and gives 1.00; 5980.125 and 6000.875 are exact ties and go to the even digit,
    // 5980.12 and 6000.88.
    const std::vector<std::tuple<std::string, std::int64_t, double, double, std::string>> cases = {
        {"iq20", 3, 2390e6, 2410e6, "iq20_p3_2390.00_2410.00MHz_142233.npz"},
        {"swp20", 1, 1.005e6, 21.0049e6, "swp20_p1_1.00_21.00MHz_142233.npz"},
        {"iq20", 12, 5980.125e6, 6000.875e6, "iq20_p12_5980.12_6000.88MHz_142233.npz"},
    };
    for (const auto& [tag, pass, lo, hi, name] : cases)
        EXPECT_EQ(desktop_dump_file_name(tag, pass, lo, hi, "142233"), name);
}

TEST(NpzWriterTest, ConcurrentWritersOfOneNameLeaveOneWholeArchive) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "iq20_p1_100.00_120.00MHz_000000.npz").string();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&path, &failures, t] {
            // Each thread writes its own level, -50 to -53, so an archive mixed from two writers
            // matches none of the expected texts.
            const std::vector<float> psd(2000, -50.0f - static_cast<float>(t));
            for (int i = 0; i < 5; ++i) {
                if (!write_spectrum_npz(path, 100e6, 120e6, psd))
                    ++failures;
            }
        });
    }
    // The threads hold references to path and failures, so they must end before the checks and
    // before those locals go away.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(tmp.path()).size(), 1u);
    const std::string probe = test::numpy_probe(path);
    bool whole = false;
    // Which thread finishes last is not fixed, so a match with one of the four levels is enough.
    for (int t = 0; t < 4; ++t)
        whole = whole ||
                probe == expected_probe(100e6, 120e6, std::vector<float>(2000, -50.0f - static_cast<float>(t)));
    // Cut short because 2000 floats make 16000 hex digits.
    EXPECT_TRUE(whole) << probe.substr(0, 300);
}

}  // namespace
}  // namespace orvane::logs
