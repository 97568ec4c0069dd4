/*
 * Exercises the host layer on the machine the tests run on instead of a fake: files under /proc,
 * child programs, the GPU backends and the process-wide resources object. Values that differ
 * between machines are checked by bounds such as greater than zero, and exact values are kept for
 * what the code itself fixes, such as component names and their order. A GPU backend that opens
 * must agree with the CPU transform on the same input, and one that does not open is skipped, so a
 * host without a GPU can still pass.
 */
#include "compute/host_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "compute/fft_cpu.h"
#include "compute/gpu_dlopen.h"
#include "compute/hardware_resources.h"

namespace orvane::compute {
namespace {

TEST(SystemHostEnv, ReadsProcFilesAndCountsCpus) {
    auto env = system_host_env();
    const auto meminfo = env->read_text_file("/proc/meminfo");
    ASSERT_TRUE(meminfo.has_value());
    EXPECT_GT(parse_meminfo(*meminfo).mem_total_kb, 0);
    EXPECT_GT(parse_vmrss_kb(env->read_text_file("/proc/self/status").value_or("")), 0.0);
    EXPECT_FALSE(env->read_text_file("/nonexistent/orvane").has_value());
    EXPECT_GE(env->logical_cpu_count(), 1);
    EXPECT_GT(env->phys_pages(), 0);
    EXPECT_GT(env->page_size(), 0);
    EXPECT_FALSE(env->machine_name().empty());
    EXPECT_GT(env->peak_rss_kb(), 0.0);
    const double t0 = env->monotonic_sec();
    EXPECT_GE(env->monotonic_sec(), t0);
}

TEST(SystemHostEnv, RunsProgramsWithoutShellAndTimeLimit) {
    auto env = system_host_env();
    const auto sh = env->find_program("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_FALSE(env->find_program("orvane-no-such-program-xyz").has_value());

    // Standard error is discarded, standard output returned.
    EXPECT_EQ(env->run_program({*sh, "-c", "echo out; echo err >&2"}, 2.0), "out\n");
    // A failing program gives no answer, nor does one cut off at the limit.
    EXPECT_FALSE(env->run_program({*sh, "-c", "echo partial; exit 3"}, 2.0).has_value());
    // The exec turns the shell into sleep, so the 5 s wait belongs to the very process that was
    // started. The limit of 0.2 s ends it, and the "early" already printed is dropped with it.
    EXPECT_FALSE(env->run_program({*sh, "-c", "echo early; exec sleep 5"}, 0.2).has_value());
    // Arguments reach the program verbatim, shell characters included.
    EXPECT_EQ(env->run_program({*sh, "-c", "printf %s \"$0\"", "a;b $HOME"}, 2.0), "a;b $HOME");
}

// On a host with a GPU runtime these check the real device against the CPU;
// without one they check that the probes fall through cleanly.
TEST(GpuBackends, RealBackendsAgreeWithCpuOrAreAbsent) {
    const std::size_t rows = 2, n = 1000;
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    std::vector<std::complex<float>> in(rows * n);
    for (auto& v : in)
        v = {g(rng), g(rng)};
    std::vector<float> expected(rows * n);
    fft_mag_rows_cpu(in.data(), rows, n, expected.data(), 1.0f);

    for (auto backend : {open_cuda_cufft_backend(), open_hip_hipfft_backend()}) {
        if (!backend)
            continue;
        SCOPED_TRACE(backend->label());
        EXPECT_GE(backend->memory_gb(), 0.0);
        std::vector<float> out(rows * n);
        ASSERT_TRUE(backend->fft_mag_2d(in.data(), rows, n, out.data(), 1.0f));
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The tolerance grows with the magnitude: 1e-4 where 0 is expected, 1.1e-3 where 10
            // is. The first miss ends the test, not up to 2000 failures in a row.
            ASSERT_NEAR(out[i], expected[i], 1e-4f * (1.0f + expected[i]));
        }
    }
    if (auto dev = probe_opencl_gpu()) {
        EXPECT_GE(dev->global_mem_gb, 0.0);
    }
}

TEST(GpuBackends, ComponentRowsInOrderWithConsistentDetail) {
    const auto rows = gpu_component_infos();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "cuFFT");
    EXPECT_EQ(rows[1].name, "hipFFT");
    EXPECT_EQ(rows[2].name, "OpenCL");
    for (const auto& r : rows) {
        EXPECT_EQ(r.available, r.detail != "NOT FOUND") << r.name;
        EXPECT_FALSE(r.detail.empty()) << r.name;
    }
}

TEST(GlobalInstance, IsOneObjectOnTheRealHost) {
    AutoHardwareResources& hw = AutoHardwareResources::get_global();
    EXPECT_EQ(&hw, &AutoHardwareResources::get_global());
    EXPECT_EQ(hw.compute_mode(), "auto");
    EXPECT_GE(hw.total_cpu_cores(), 1);
    EXPECT_GT(hw.total_ram_gb(), 0.0);
    EXPECT_EQ(hw.summary_line().rfind("RAM ", 0), 0u);
    const std::vector<std::complex<float>> ones(4, {1.0f, 0.0f});
    std::vector<float> out(4);
    // Four ones add up to 4 at zero frequency, and the scale of 0.25 makes that 1. It is found at
    // index 2 of 4, so a row has zero frequency in its middle, not at its start.
    hw.fft_mag_2d(ones.data(), 1, 4, out.data(), 0.25f);
    EXPECT_NEAR(out[2], 1.0f, 1e-6f);
}

}  // namespace
}  // namespace orvane::compute
