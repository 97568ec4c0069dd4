/*
 * Checks the CPU spectrum functions against a slow reference transform, and then the plan cache,
 * planning hook and wisdom file around them. The parameterised tests send random rows of many
 * lengths through the magnitude and power functions and compare every bin with a double precision
 * DFT. The cache and planning tests use an impulse, whose flat spectrum reveals a bad result
 * without a reference. Planner flags and the planning hook are shared by all callers, so tests
 * that change them put them back.
 */
#include "compute/fft_cpu.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace orvane::compute {
namespace {

// |X[(k - n/2) mod n]| * scale by the textbook DFT in double precision.
std::vector<double> reference_shifted_mag(const std::vector<std::complex<double>>& x,
                                          double scale) {
    const std::size_t n = x.size();
    // Holds exp(-2 pi i j / n) for j below n, so the double loop further down only looks factors
    // up.
    std::vector<std::complex<double>> twiddle(n);
    for (std::size_t j = 0; j < n; ++j) {
        twiddle[j] = std::polar(
            1.0, -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
    }
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        // n is added before n / 2 is taken off, so the unsigned value cannot wrap. For n = 5, k =
        // 0 reads bin 3, k = 2 reads bin 0 and k = 4 reads bin 2.
        const std::size_t m = (k + n - n / 2) % n;
        std::complex<double> acc = 0.0;
        // m*t reduced mod n keeps every angle exact for large n.
        for (std::size_t t = 0; t < n; ++t)
            acc += x[t] * twiddle[(m * t) % n];
        out[k] = std::abs(acc) * scale;
    }
    return out;
}

struct FftCase {
    std::size_t n;
    std::size_t rows;
    bool aligned;  // rows start on FFTW's alignment (no input copy) or one sample off
};

class FftMagRows : public ::testing::TestWithParam<FftCase> {};

// A buffer whose first sample is FFTW-aligned or deliberately one sample off.
template <class T>
struct TestBuffer {
    // `data` points into this vector, so a copy of the struct would still point at the memory of
    // the original.
    std::vector<T, std::allocator<T>> storage;
    T* data;
    // The 16 spare samples let `data` step forward to the wanted alignment and still have `count`
    // samples behind it.
    TestBuffer(std::size_t count, bool aligned) : storage(count + 16) {
        data = storage.data();
        while ((fftwf_alignment_of(reinterpret_cast<float*>(data)) == 0) != aligned)
            ++data;
    }
};

TEST_P(FftMagRows, ComplexRowsMatchDoublePrecisionDft) {
    const FftCase c = GetParam();
    // The seed depends only on the case, so a failing size sees the same samples on each run.
    std::mt19937 rng(static_cast<unsigned>(c.n * 31 + c.rows));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    TestBuffer<std::complex<float>> in(c.rows * c.n, c.aligned);
    for (std::size_t i = 0; i < c.rows * c.n; ++i)
        in.data[i] = {u(rng), u(rng)};
    const float scale = 0.37f;
    // A magnitude is never negative, so a bin left unwritten shows up as -1.
    std::vector<float> out(c.rows * c.n, -1.0f);
    fft_mag_rows_cpu(in.data, c.rows, c.n, out.data(), scale);

    for (std::size_t r = 0; r < c.rows; ++r) {
        std::vector<std::complex<double>> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            x[i] = in.data[r * c.n + i];
        const auto ref = reference_shifted_mag(x, scale);
        const double peak = *std::max_element(ref.begin(), ref.end());
        for (std::size_t k = 0; k < c.n; ++k) {
            // The tolerance follows the peak of the row, because rounding errors from strong bins
            // spread into weak ones. A peak of 10 allows 1.01e-4; the constant part covers rows
            // that are nearly zero.
            ASSERT_NEAR(out[r * c.n + k], ref[k], 1e-5 * peak + 1e-6)
                << "n=" << c.n << " row=" << r << " k=" << k;
        }
    }
}

TEST_P(FftMagRows, RealRowsMatchDoublePrecisionDft) {
    const FftCase c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.n * 17 + c.rows));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    TestBuffer<float> in(c.rows * c.n, c.aligned);
    for (std::size_t i = 0; i < c.rows * c.n; ++i)
        in.data[i] = u(rng);
    const std::vector<float> before(in.data, in.data + c.rows * c.n);
    std::vector<float> out(c.rows * c.n, -1.0f);
    fft_mag_rows_cpu(in.data, c.rows, c.n, out.data(), 2.0f);

    for (std::size_t r = 0; r < c.rows; ++r) {
        std::vector<std::complex<double>> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            x[i] = in.data[r * c.n + i];
        // All n bins are compared, so the half of a real signal's spectrum that mirrors the other
        // half is checked too.
        const auto ref = reference_shifted_mag(x, 2.0);
        const double peak = *std::max_element(ref.begin(), ref.end());
        for (std::size_t k = 0; k < c.n; ++k) {
            ASSERT_NEAR(out[r * c.n + k], ref[k], 1e-5 * peak + 1e-6)
                << "n=" << c.n << " row=" << r << " k=" << k;
        }
    }
    // The caller's block is read in place when aligned: it must stay intact.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), in.data));
}

// The power sums add |X|^2 of every row onto what the accumulator already
// holds, in the shifted layout of the magnitudes.
TEST_P(FftMagRows, PowerSumsAddEveryRowsSquaredMagnitude) {
    const FftCase c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.n * 13 + c.rows));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    TestBuffer<std::complex<float>> in(c.rows * c.n, c.aligned);
    for (std::size_t i = 0; i < c.rows * c.n; ++i)
        in.data[i] = {u(rng), u(rng)};
    // The accumulator starts with a different value in each bin, so overwriting it, or adding to
    // the wrong bin, would show.
    std::vector<double> acc(c.n);
    for (std::size_t k = 0; k < c.n; ++k)
        acc[k] = 0.5 * static_cast<double>(k);
    ASSERT_TRUE(fft_power_sum_rows_cpu(in.data, c.rows, c.n, acc.data()));

    std::vector<double> expected(c.n);
    for (std::size_t k = 0; k < c.n; ++k)
        expected[k] = 0.5 * static_cast<double>(k);
    double peak = 0.0;
    for (std::size_t r = 0; r < c.rows; ++r) {
        std::vector<std::complex<double>> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            x[i] = in.data[r * c.n + i];
        const auto mag = reference_shifted_mag(x, 1.0);
        for (std::size_t k = 0; k < c.n; ++k) {
            expected[k] += mag[k] * mag[k];
            peak = std::max(peak, mag[k] * mag[k]);
        }
    }
    // Squaring about doubles a relative error, (1 + e)^2 being close to 1 + 2e, so the factor is
    // twice that of the magnitude tests.
    for (std::size_t k = 0; k < c.n; ++k)
        ASSERT_NEAR(acc[k], expected[k], 2e-5 * peak + 1e-6) << "n=" << c.n << " k=" << k;
}

// Lengths 1 and 2 are the smallest transforms, and odd lengths test the uneven split of the shift.
// With n = 17, the second complex row starts 17 * 8 = 136 bytes in, which is no multiple of 16, so
// even an aligned block can hold rows that are not.
INSTANTIATE_TEST_SUITE_P(OddAndEvenSizes, FftMagRows,
                         ::testing::Values(FftCase{1, 1, true}, FftCase{2, 1, true},
                                           FftCase{3, 2, false}, FftCase{4, 1, true},
                                           FftCase{5, 3, true}, FftCase{16, 2, false},
                                           FftCase{17, 3, true}, FftCase{100, 2, true},
                                           FftCase{101, 2, false}, FftCase{1000, 1, false},
                                           FftCase{4000, 1, true}));

TEST(FftMagRows, AllOnesOfFourPutsDcAtIndexTwo) {
    const std::vector<std::complex<float>> in(4, {1.0f, 0.0f});
    std::vector<float> out(4, -1.0f);
    fft_mag_rows_cpu(in.data(), 1, 4, out.data(), 0.25f);
    // The four ones add up to 4 in bin 0, and 4 * 0.25 = 1 lands at index 4 / 2 = 2. The values
    // are exact in float, so plain equality works.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}));

    const std::vector<float> in_real(4, 1.0f);
    std::vector<float> out_real(4, -1.0f);
    fft_mag_rows_cpu(in_real.data(), 1, 4, out_real.data(), 0.25f);
    EXPECT_EQ(out_real, (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}));
}

TEST(FftPowerSums, ShiftedAccumulationOfOneSpectrum) {
    // Unshifted bins 0..4 of n = 5: bin 0 (zero frequency) lands at index 2,
    // bins 3 and 4 (negative frequencies) at indices 0 and 1.
    const std::vector<std::complex<float>> dft = {{1, 0}, {0, 2}, {3, 0}, {0, -4}, {5, 5}};
    std::vector<double> acc = {1, 1, 1, 1, 1};
    accumulate_shifted_power(dft.data(), dft.size(), acc.data());
    // Index 0 takes bin 3, 1 + 16 = 17, and index 1 takes bin 4, 1 + 25 + 25 = 51. Indices 2 to 4
    // take bins 0 to 2: 1 + 1, 1 + 4 and 1 + 9.
    EXPECT_EQ(acc, (std::vector<double>{17, 51, 2, 5, 10}));
}

TEST(FftMagRows, ToneLandsOnItsShiftedBinForOddSize) {
    // n = 9: the zero frequency sits at index 4, bin +2 at index 6, bin -3 at 1.
    const std::size_t n = 9;
    std::vector<std::complex<float>> in(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double a = 2.0 * std::numbers::pi * 2.0 * static_cast<double>(t) / n;
        const double b = -2.0 * std::numbers::pi * 3.0 * static_cast<double>(t) / n;
        in[t] = std::complex<float>(std::polar(1.0, a) + std::polar(0.5, b));
    }
    std::vector<float> out(n);
    fft_mag_rows_cpu(in.data(), 1, n, out.data(), 1.0f);
    for (std::size_t k = 0; k < n; ++k) {
        // A tone of amplitude a that fits a bin exactly adds up to a * n there, so 1.0 gives 9 and
        // 0.5 gives 4.5. The indices are 2 + 4 = 6 and -3 + 4 = 1.
        const float expected = k == 6 ? 9.0f : k == 1 ? 4.5f : 0.0f;
        EXPECT_NEAR(out[k], expected, 1e-4f) << "k=" << k;
    }
}

TEST(FftMagRows, ConcurrentCallersGetIdenticalResults) {
    const std::size_t n = 20000;
    const std::size_t rows = 2;
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    std::vector<std::complex<float>> in(rows * n);
    for (auto& v : in)
        v = {g(rng), g(rng)};
    std::vector<float> expected(rows * n);
    // The threads' results are compared with this one for exact equality, so each caller must go
    // through the same arithmetic; another plan for the same length could differ in the last bits.
    fft_mag_rows_cpu(in.data(), rows, n, expected.data(), 0.5f);

    constexpr int THREADS = 6;
    std::vector<std::vector<float>> results(THREADS, std::vector<float>(rows * n));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread writes only its own results[t] and shares the input for reading, so the test
        // needs no lock.
        threads.emplace_back([&, t] {
            // Interleave another size so threads also switch plans mid-run.
            std::vector<float> other(3 * 999);
            std::vector<std::complex<float>> other_in(3 * 999, {1.0f, 0.0f});
            for (int rep = 0; rep < 5; ++rep) {
                fft_mag_rows_cpu(in.data(), rows, n, results[t].data(), 0.5f);
                fft_mag_rows_cpu(other_in.data(), 3, 999, other.data(), 1.0f);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(results[t], expected) << "thread " << t;
}

// Restores the planner flags a test changes.
struct PlannerFlagsGuard {
    // Member initialisers run before the constructor body, so this holds the flags from before the
    // change.
    unsigned saved = fft_planner_flags();
    explicit PlannerFlagsGuard(unsigned flags) { set_fft_planner_flags(flags); }
    ~PlannerFlagsGuard() { set_fft_planner_flags(saved); }
};

// An impulse at sample 0 gives the same magnitude in every bin, so the shift plays no part in the
// check. Length 0 is turned away because in[0] would not exist.
bool flat_impulse_response(std::size_t n, float level) {
    if (n == 0)
        return false;
    std::vector<std::complex<float>> in(n, {0.0f, 0.0f});
    in[0] = {level, 0.0f};  // impulse: flat spectrum of magnitude `level`
    std::vector<float> out(n);
    fft_mag_rows_cpu(in.data(), 1, n, out.data(), 1.0f);
    return std::all_of(out.begin(), out.end(),
                       [&](float v) { return std::fabs(v - level) < 1e-5f; });
}

TEST(FftPlanCache, StaysBoundedWhilePlansInUseAreEvicted) {
    PlannerFlagsGuard estimate(FFTW_ESTIMATE);  // planning speed is not under test here
    // A worker keeps running one length while the main thread pushes more
    // lengths through the cache than it holds, evicting the worker's plan.
    std::atomic<bool> stop{false};
    std::atomic<int> worker_errors{0};
    std::thread worker([&] {
        while (!stop.load()) {
            if (!flat_impulse_response(512, 3.0f))
                ++worker_errors;
        }
    });
    // Each loop asks for eight more lengths than the cache may hold, so plans have to be dropped
    // while the worker is still running its own.
    for (std::size_t n = 200; n < 200 + MAX_CACHED_FFT_PLANS + 8; ++n) {
        ASSERT_TRUE(flat_impulse_response(n, 2.0f)) << "n=" << n;
    }
    for (std::size_t n = 300; n < 300 + MAX_CACHED_FFT_PLANS + 8; ++n) {
        ASSERT_TRUE(flat_impulse_response(n, 2.0f)) << "n=" << n;
    }
    stop = true;
    worker.join();
    EXPECT_EQ(worker_errors.load(), 0);
    EXPECT_LE(cached_fft_plan_count(), MAX_CACHED_FFT_PLANS);
}

// Removes a planning hook a test installs.
struct PlanningHookGuard {
    explicit PlanningHookGuard(std::function<void(std::size_t)> hook) {
        set_fft_planning_hook(std::move(hook));
    }
    // The hooks capture locals of their test by reference, so a guard has to be declared after
    // those locals in order to go first.
    ~PlanningHookGuard() { set_fft_planning_hook({}); }
};

// One thread is held in the middle of planning a new length; callers of a
// length planned before (each on a thread of its own, as the DSP workers
// start) still get their spectra meanwhile.
TEST(FftPlanConcurrency, PlannedLengthsNeverWaitForAnotherLengthsPlanning) {
    PlannerFlagsGuard estimate(FFTW_ESTIMATE);
    const std::size_t ready[] = {640, 1280};
    // These lengths are planned before the hook is installed, so the callers below should find
    // their plans ready.
    prepare_fft_plans(ready);

    std::mutex m;
    std::condition_variable cv;
    bool planning = false;
    bool release = false;
    // Other lengths pass straight through, so only the thread that plans 777 can be held here.
    PlanningHookGuard hold([&](std::size_t n) {
        if (n != 777)
            return;
        std::unique_lock lock(m);
        planning = true;
        cv.notify_all();
        // Bounded, so a failing test still ends.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    std::thread planner([] { EXPECT_TRUE(flat_impulse_response(777, 1.0f)); });
    {
        std::unique_lock lock(m);
        // Once this holds, the planner is known to stand inside the hook, and the callers start
        // while planning is really under way.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return planning; }));
    }

    std::vector<std::future<bool>> callers;
    for (int t = 0; t < 4; ++t) {
        // The async policy forces a thread for each caller; a deferred call would not start until
        // get().
        callers.push_back(std::async(std::launch::async, [&, t] {
            return flat_impulse_response(ready[t % 2], 2.0f);
        }));
    }
    for (auto& c : callers) {
        // A blocked first caller is noticed after 3 s, well before the hook's own 10 s limit could
        // free it and hide the delay.
        const bool done = c.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(done) << "a caller of a planned length waited for the planner";
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& c : callers)
        EXPECT_TRUE(c.get());
    // The planner uses the hook and the locals behind it, so it has to end before they are
    // destroyed.
    planner.join();
}

// A length FFTW will not plan (wisdom-only planning, no wisdom for it) gives
// zeros, not whatever the output held; the power sums say so and add nothing.
TEST(FftNoPlan, OutputIsZeroedAndPowerSumsRefuse) {
    // FFTW gathers wisdom for the whole process, so a length planned elsewhere might still get a
    // plan under these flags.
    PlannerFlagsGuard wisdom_only(FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
    constexpr std::size_t n = 1237;  // planned by no other test
    constexpr std::size_t rows = 2;
    const std::vector<std::complex<float>> in(rows * n, {1.0f, 0.5f});
    // The fill value of 7 makes sure that the zeros counted below were written by the call.
    std::vector<float> out(rows * n, 7.0f);
    fft_mag_rows_cpu(in.data(), rows, n, out.data(), 1.0f);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), static_cast<long>(rows * n));

    const std::vector<float> in_real(rows * n, 1.0f);
    std::vector<float> out_real(rows * n, 7.0f);
    fft_mag_rows_cpu(in_real.data(), rows, n, out_real.data(), 1.0f);
    EXPECT_EQ(std::count(out_real.begin(), out_real.end(), 0.0f), static_cast<long>(rows * n));

    // A refused sum must leave earlier contributions alone, so the accumulator is expected to keep
    // its 3s.
    std::vector<double> acc(n, 3.0);
    EXPECT_FALSE(fft_power_sum_rows_cpu(in.data(), rows, n, acc.data()));
    EXPECT_EQ(std::count(acc.begin(), acc.end(), 3.0), static_cast<long>(n));
}

// Prepared lengths are planned once, ahead; the spectra of the run plan nothing.
TEST(FftPlanConcurrency, PreparedLengthsArePlannedOnceAhead) {
    PlannerFlagsGuard estimate(FFTW_ESTIMATE);
    std::atomic<int> planned{0};
    PlanningHookGuard count([&](std::size_t) { ++planned; });
    const std::size_t lengths[] = {1500, 2500, 1500, 0};
    prepare_fft_plans(lengths);
    EXPECT_EQ(planned.load(), 2);  // the repeat and the empty length plan nothing
    std::vector<std::thread> workers;
    std::atomic<int> errors{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Two threads run each length. The planning count still stands at 2 afterwards, so a
            // plan made on the main thread serves other threads too.
            if (!flat_impulse_response(t % 2 ? 1500 : 2500, 1.5f))
                ++errors;
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(planned.load(), 2);
}

TEST(FftWisdomCache, WritesWisdomFileAtomically) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvane-wisdom-test-" + std::to_string(::getpid()));
    // The test does not create this directory itself, so the file can only appear if the parent
    // directories are made along with it.
    const auto path = dir / "sub" / "fftwf.wisdom";
    const unsigned old_flags = fft_planner_flags();
    set_fft_planner_flags(FFTW_MEASURE);
    enable_fft_wisdom_cache(path.string());
    std::vector<std::complex<float>> in(1234, {1.0f, 0.0f});
    std::vector<float> out(1234);
    fft_mag_rows_cpu(in.data(), 1, 1234, out.data(), 1.0f);
    enable_fft_wisdom_cache("");
    set_fft_planner_flags(old_flags);

    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        (void)e;
        ++entries;
    }
    // The directory must hold the wisdom file and nothing else, so any temporary file used while
    // writing has to be renamed or removed.
    EXPECT_EQ(entries, 1u) << "temporary file left behind";
    std::filesystem::remove_all(dir);
}

TEST(FftWisdomCache, DefaultPathFollowsXdgCacheHome) {
    const char* old = std::getenv("XDG_CACHE_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg", 1);
    EXPECT_EQ(default_fft_wisdom_path(), "/var/tmp/xdg/orvane-client-v3/fftwf.wisdom");
    // `old` tells an unset variable from an empty one, so the environment goes back to exactly
    // what it was.
    if (old) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

}  // namespace
}  // namespace orvane::compute
