/*
 * Checks how AutoHardwareResources reports a host's CPU, RAM and GPU, chooses where FFT magnitudes
 * run, and reacts to memory pressure. A FakeHostEnv stands in for the host: tests fill its files,
 * programs, GPUs and clock, build the object on it, then compare labels, numbers and recorded
 * calls. GPU probing happens in the constructor, so devices and programs must be set up before the
 * object exists, while memory readings follow later edits of the fake files. FFT results are
 * compared with fft_mag_rows_cpu for exact equality, so a switch from GPU to CPU must not change a
 * single value.
 */
#include "compute/hardware_resources.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compute/fake_host_env.h"
#include "compute/fft_cpu.h"

namespace orvane::compute {
namespace {

using testing::FakeGpu;
using testing::FakeHostEnv;

// Two processors with different model names: the parser must return the first one, so "Something
// Else" appearing in a result means a later entry overwrote it.
constexpr const char* CPUINFO_X86 =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz\n"
    "processor\t: 1\n"
    "model name\t: Something Else\n";
// ARM kernels list no model name: the architecture name is used instead.
constexpr const char* CPUINFO_ARM = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n";
constexpr const char* MEMINFO_16G =
    "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:    8159240 kB\n";

// Baseline host with readable CPU and memory files and no GPU or probe program. The caller keeps
// the shared pointer, so it can alter the host after an AutoHardwareResources has been built on
// it. Tests that set no CPU count rely on the fake's own default, which shows up as 8 cores.
std::shared_ptr<FakeHostEnv> basic_env() {
    auto env = std::make_shared<FakeHostEnv>();
    env->files["/proc/cpuinfo"] = CPUINFO_X86;
    env->files["/proc/meminfo"] = MEMINFO_16G;
    return env;
}

// Builds a meminfo text for a chosen load: meminfo(1000000, 100000) means 90 % in use. MemFree
// stays at 1 kB, so code that used it instead of MemAvailable would report nearly 100 %.
std::string meminfo(long long total_kb, long long avail_kb) {
    return "MemTotal: " + std::to_string(total_kb) +
           " kB\nMemFree: 1 kB\nMemAvailable: " + std::to_string(avail_kb) + " kB\n";
}

// The fixed seed makes the block repeatable within a build, so the GPU path and the CPU reference
// get the same input. The braces matter too: they guarantee that the real part is drawn before the
// imaginary part.
std::vector<std::complex<float>> noise_block(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<std::complex<float>> v(count);
    for (auto& x : v)
        x = {g(rng), g(rng)};
    return v;
}

TEST(ComputeMode, NormalisedOnCreationAndConfigure) {
    struct Case {
        const char* in;
        const char* expected;
    };
    // Outer white space and letter case are ignored, but inner spaces are not removed: "g pu"
    // matches no mode and becomes "auto", as do "fast" and the empty string.
    const Case cases[] = {{"  GPU ", "gpu"}, {"fast", "auto"}, {"", "auto"},
                          {"CPU\n", "cpu"},  {"auto", "auto"}, {"g pu", "auto"}};
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_compute_mode(c.in), c.expected) << '"' << c.in << '"';
        AutoHardwareResources hw(basic_env(), c.in, 0);
        EXPECT_EQ(hw.compute_mode(), c.expected) << '"' << c.in << '"';
        // The same input goes through configure() on an object created in the default mode, so
        // both ways of setting the mode must normalise alike.
        AutoHardwareResources hw2(basic_env());
        hw2.configure(c.in, 0);
        EXPECT_EQ(hw2.compute_mode(), c.expected) << '"' << c.in << '"';
    }
}

TEST(HostFacts, CpuModelFromCpuinfoElseMachineElseDefault) {
    EXPECT_EQ(parse_cpu_model(CPUINFO_X86), "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");
    // The key is matched without regard to case, an empty value is skipped in favour of the next
    // match, and the value is trimmed.
    EXPECT_EQ(parse_cpu_model("Model Name :   \nMODEL NAME: Zen 4 \n"), "Zen 4");
    EXPECT_EQ(parse_cpu_model(CPUINFO_ARM), "");

    // A new object is built after each change to the host. With no model name the machine string
    // is used, and when that is empty too, the fixed text "Auto CPU".
    auto env = basic_env();
    env->files["/proc/cpuinfo"] = CPUINFO_ARM;
    env->machine = "aarch64";
    EXPECT_EQ(AutoHardwareResources(env).cpu_model(), "aarch64");
    env->files.erase("/proc/cpuinfo");
    env->machine = "";
    EXPECT_EQ(AutoHardwareResources(env).cpu_model(), "Auto CPU");
}

TEST(HostFacts, TotalRamFromMeminfoElsePagesElseZero) {
    auto env = basic_env();
    EXPECT_NEAR(AutoHardwareResources(env).total_ram_gb(), 16318480.0 / (1024.0 * 1024.0), 1e-9);
    env->files["/proc/meminfo"] = "MemTotal: 1024 kB\n";  // tiny hosts report at least 0.25
    EXPECT_DOUBLE_EQ(AutoHardwareResources(env).total_ram_gb(), 0.25);
    env->files.erase("/proc/meminfo");
    // 524288 pages of 4096 bytes are 2 GiB. Page figures count only once meminfo is gone.
    env->pages = 2 * 262144;
    env->page_bytes = 4096;
    EXPECT_DOUBLE_EQ(AutoHardwareResources(env).total_ram_gb(), 2.0);
    // An unknown total stays 0 and is not raised to the 0.25 minimum, so callers can tell
    // "unknown" from "tiny".
    env->pages = 0;
    EXPECT_DOUBLE_EQ(AutoHardwareResources(env).total_ram_gb(), 0.0);
}

TEST(HostFacts, CpuCountDefaultsToOne) {
    auto env = basic_env();
    // A host that reports no CPU count still yields one core, which keeps worker counts above
    // zero.
    env->cpus = 0;
    EXPECT_EQ(AutoHardwareResources(env).total_cpu_cores(), 1);
}

TEST(RecommendedWorkers, DesktopLeavesOneCoreOverrideCaps) {
    struct Case {
        int cores;
        int override_cores;
        bool headless;
        int expected;
    };
    // Without an override, desktop use leaves one core free but never drops below one worker: 8
    // gives 7, and 1 gives 1. A positive override replaces that reserve and is capped at the real
    // count, so 16 on 8 cores gives 8 even on a desktop. A negative override counts as none.
    const Case cases[] = {{1, 0, false, 1}, {1, 0, true, 1},   {8, 0, false, 7},
                          {8, 0, true, 8},  {8, 16, false, 8}, {8, 16, true, 8},
                          {8, 3, false, 3}, {8, 3, true, 3},   {8, -4, false, 7}};
    for (const Case& c : cases) {
        auto env = basic_env();
        env->cpus = c.cores;
        AutoHardwareResources hw(env, "auto", c.override_cores);
        EXPECT_EQ(hw.recommended_workers(c.headless), c.expected)
            << c.cores << " cores, override " << c.override_cores << ", headless " << c.headless;
    }
    AutoHardwareResources hw(basic_env());
    hw.configure("auto", 3);
    EXPECT_EQ(hw.recommended_workers(false), 3);
    // A negative value clears the earlier override of 3 and is stored as 0, so the count returns
    // to 8 - 1 = 7.
    hw.configure("auto", -1);
    EXPECT_EQ(hw.cpu_cores_override(), 0);
    EXPECT_EQ(hw.recommended_workers(false), 7);
}

// One row per GPU situation: what the probe sees and the labels it yields.
TEST(GpuLabels, ProbeSituationsGiveTheirLabels) {
    // The setup function edits the fake host before the object is built. The bound field says
    // whether FFT calls will go to a GPU, which is separate from a device merely being named.
    struct Case {
        const char* what;
        std::function<void(FakeHostEnv&)> setup;
        const char* mode;
        const char* backend;
        const char* name;
        double vram_gb;
        const char* short_label;
        bool bound;
    };
    // Rows follow the order of preference: primary backend, secondary, OpenCL, nvidia-smi, then
    // lspci. The size appears in the label with one decimal, so 7.75 reads 7.8, and is left out
    // when it is 0.
    const Case cases[] = {
        {"nothing", [](FakeHostEnv&) {}, "auto", "CPU", "None (CPU Fallback)", 0.0,
         "GPU: Auto (CPU)", false},
        {"forced cpu with a working GPU",
         [](FakeHostEnv& e) { e.primary = std::make_shared<FakeGpu>("CUDA/cuFFT", "A100", 40.0); },
         "cpu", "CPU (Forced --cpu)", "Disabled via --cpu", 0.0, "Compute: CPU Only (--cpu)",
         false},
        {"primary without a device name",
         [](FakeHostEnv& e) { e.primary = std::make_shared<FakeGpu>("CUDA/cuFFT", "", 7.75); },
         "auto", "CUDA/cuFFT", "CUDA GPU", 7.75, "GPU: CUDA GPU 7.8 GB [CUDA/cuFFT]", true},
        {"primary in gpu mode, long name",
         [](FakeHostEnv& e) {
             // gpu_name() keeps this name whole, while the short label cuts it to 28 characters,
             // ending in "Lapt".
             e.primary = std::make_shared<FakeGpu>("CUDA/cuFFT",
                                                   "NVIDIA GeForce RTX 4090 Laptop GPU", 16.0);
         },
         "gpu", "CUDA/cuFFT", "NVIDIA GeForce RTX 4090 Laptop GPU", 16.0,
         "GPU (--gpu): NVIDIA GeForce RTX 4090 Lapt 16.0 GB [CUDA/cuFFT]", true},
        {"primary open throws, secondary ROCm",
         [](FakeHostEnv& e) {
             // An exception while opening the primary backend must not leave the constructor; the
             // probe goes on to the secondary one.
             e.primary_throws = true;
             e.secondary = std::make_shared<FakeGpu>("ROCm/hipFFT", "AMD Radeon RX 7900 XTX", 24.0);
         },
         "auto", "ROCm/hipFFT", "AMD Radeon RX 7900 XTX", 24.0,
         "GPU: AMD Radeon RX 7900 XTX 24.0 GB [ROCm/hipFFT]", true},
        {"OpenCL device only",
         [](FakeHostEnv& e) {
             // OpenCL supplies a trimmed name and a memory size but binds no FFT backend, so
             // transforms still run on the CPU.
             e.opencl = OpenClDevice{"  gfx1030 \n", 16.0};
         },
         "auto", "OpenCL", "gfx1030", 16.0, "GPU: gfx1030 16.0 GB [OpenCL]", false},
        {"nvidia-smi only",
         [](FakeHostEnv& e) {
             e.on_path["nvidia-smi"] = "/usr/bin/nvidia-smi";
             // The first listed card is used. Its name is trimmed and its memory converted from
             // MiB: 10240 / 1024 = 10.0 GB.
             e.outputs["/usr/bin/nvidia-smi"] =
                 "NVIDIA GeForce RTX 3080 , 10240\nTesla T4, 15360\n";
         },
         "auto", "NVIDIA (CPU FFT)", "NVIDIA GeForce RTX 3080", 10.0,
         "GPU: NVIDIA GeForce RTX 3080 10.0 GB [NVIDIA (CPU FFT)]", false},
        {"nvidia-smi without a memory figure",
         [](FakeHostEnv& e) {
             e.on_path["nvidia-smi"] = "/usr/bin/nvidia-smi";
             // A memory field that is not a number leaves the size at 0 but keeps the card's name.
             e.outputs["/usr/bin/nvidia-smi"] = "Tesla T4, [N/A]\n";
         },
         "auto", "NVIDIA (CPU FFT)", "Tesla T4", 0.0, "GPU: Tesla T4 [NVIDIA (CPU FFT)]", false},
        {"nvidia-smi silent, lspci lists a VGA controller",
         [](FakeHostEnv& e) {
             e.on_path["nvidia-smi"] = "/usr/bin/nvidia-smi";
             // Blank output counts as no answer, so the probe moves on to lspci.
             e.outputs["/usr/bin/nvidia-smi"] = "  \n";
             e.on_path["lspci"] = "/usr/bin/lspci";
             // The host bridge is not a display device, and the display controller has an empty
             // description, so both are passed over. The VGA description is cut to 48 characters
             // for the name and to 28 for the short label.
             e.outputs["/usr/bin/lspci"] =
                 "00:00.0 Host bridge: Intel Corporation 8th Gen Core Host Bridge (rev 07)\n"
                 "00:01.0 Display controller:   \n"
                 "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 "
                 "(Desktop 9 Series) (rev 02)\n";
         },
         "auto", "Detected (CPU FFT)", "Intel Corporation UHD Graphics 630 (Desktop 9 Se", 0.0,
         "GPU: Intel Corporation UHD Graphi [Detected (CPU FFT)]", false},
        {"lspci without any display line",
         [](FakeHostEnv& e) {
             e.on_path["lspci"] = "/usr/bin/lspci";
             e.outputs["/usr/bin/lspci"] = "00:1f.3 Audio device: Intel Corporation Cannon Lake\n";
         },
         "auto", "CPU", "None (CPU Fallback)", 0.0, "GPU: Auto (CPU)", false},
    };
    for (const Case& c : cases) {
        auto env = basic_env();
        c.setup(*env);
        AutoHardwareResources hw(env, c.mode, 0);
        EXPECT_EQ(hw.gpu_backend(), c.backend) << c.what;
        EXPECT_EQ(hw.gpu_name(), c.name) << c.what;
        EXPECT_DOUBLE_EQ(hw.gpu_vram_gb(), c.vram_gb) << c.what;
        EXPECT_EQ(hw.gpu_short_label(), c.short_label) << c.what;
        EXPECT_EQ(hw.gpu_fft_bound(), c.bound) << c.what;
    }
}

TEST(GpuLabels, ProbeProgramsRunWithTheirArgumentsAndTimeLimit) {
    auto env = basic_env();
    env->on_path["nvidia-smi"] = "/opt/bin/nvidia-smi";
    env->on_path["lspci"] = "/usr/bin/lspci";
    AutoHardwareResources hw(env);
    // No output is set for nvidia-smi, so the probe also runs lspci and two runs are recorded. The
    // assertion stops the test before runs[0] and runs[1] could be read out of range.
    ASSERT_EQ(env->runs.size(), 2u);
    EXPECT_EQ(env->runs[0],
              (std::vector<std::string>{"/opt/bin/nvidia-smi", "--query-gpu=name,memory.total",
                                        "--format=csv,noheader,nounits"}));
    EXPECT_EQ(env->runs[1], (std::vector<std::string>{"/usr/bin/lspci"}));
    EXPECT_DOUBLE_EQ(env->last_timeout_sec, 2.0);
}

TEST(GpuLabels, CpuModeNeverProbes) {
    auto env = basic_env();
    env->on_path["nvidia-smi"] = "/usr/bin/nvidia-smi";
    AutoHardwareResources hw(env, "cpu", 0);
    // The counters are added up, so a single attempt on any of the three backends makes the sum
    // nonzero.
    EXPECT_EQ(env->primary_opens + env->secondary_opens + env->opencl_probes, 0);
    EXPECT_TRUE(env->runs.empty());
}

TEST(SummaryLine, ShowsRamCoresModelAndGpu) {
    auto env = basic_env();
    AutoHardwareResources hw(env);
    // The total of about 15.56 GB is rounded to 15.6, and the CPU model is cut to 36 characters,
    // which turns "3.70GHz" into "3.7".
    EXPECT_EQ(hw.summary_line(),
              "RAM 15.6 GB Auto (Unlimited) | CPU 8 cores (Intel(R) Core(TM) i7-8700K CPU @ 3.7) "
              "| GPU: Auto (CPU)");
    // With no total available the line drops the RAM figure instead of printing 0.0 GB.
    env->files.erase("/proc/meminfo");
    env->cpus = 2;
    AutoHardwareResources no_ram(env, "cpu", 0);
    EXPECT_EQ(no_ram.summary_line(),
              "RAM Auto (Unlimited) | CPU 2 cores (Intel(R) Core(TM) i7-8700K CPU @ 3.7) | "
              "Compute: CPU Only (--cpu)");
}

TEST(Configure, GpuRequestWithoutBackendWarnsWithDetectedName) {
    auto env = basic_env();
    env->on_path["nvidia-smi"] = "/usr/bin/nvidia-smi";
    env->outputs["/usr/bin/nvidia-smi"] = "Tesla T4, 15360\n";
    AutoHardwareResources hw(env);  // created in auto mode, as at start-up
    hw.configure("gpu", 0);
    // The warning comes from configure() alone: creation in auto mode found no backend either but
    // printed nothing.
    ASSERT_EQ(env->printed.size(), 1u);
    const std::string& line = env->printed[0];
    // Calling rfind with position 0 tests for a prefix, since a match can then start only at the
    // first character.
    EXPECT_EQ(line.rfind("[!] --gpu requested, but no ", 0), 0u) << line;
    EXPECT_NE(line.find("GPU compute backend is available"), std::string::npos) << line;
    EXPECT_NE(line.find("(detected: Tesla T4)"), std::string::npos) << line;
    EXPECT_NE(line.find("falling back to CPU."), std::string::npos) << line;
    EXPECT_EQ(hw.gpu_short_label(), "GPU (--gpu): Tesla T4 15.0 GB [NVIDIA (CPU FFT)]");
    // Probed once at creation and again by configure, since nothing was bound.
    EXPECT_EQ(env->runs.size(), 2u);
}

TEST(Configure, NothingFoundGpuRequestFallsBackToCpuLabel) {
    auto env = basic_env();
    AutoHardwareResources hw(env);
    hw.configure("gpu", 0);
    ASSERT_EQ(env->printed.size(), 1u);
    // The placeholder name is printed in the warning as it stands, while the short label switches
    // to a text of its own because there is no device to name.
    EXPECT_NE(env->printed[0].find("(detected: None (CPU Fallback))"), std::string::npos);
    EXPECT_EQ(hw.gpu_short_label(), "Compute: GPU Requested -> CPU Fallback");
}

TEST(Configure, BoundBackendIsKeptAndCpuModeUnbindsIt) {
    auto env = basic_env();
    auto gpu = std::make_shared<FakeGpu>("CUDA/cuFFT", "RTX A2000", 6.0);
    env->primary = gpu;
    AutoHardwareResources hw(env);
    hw.configure("gpu", 0);
    EXPECT_TRUE(env->printed.empty());
    EXPECT_EQ(env->primary_opens, 1);  // already bound: no second probe
    EXPECT_EQ(hw.gpu_short_label(), "GPU (--gpu): RTX A2000 6.0 GB [CUDA/cuFFT]");

    hw.configure("cpu", 0);
    EXPECT_FALSE(hw.gpu_fft_bound());
    EXPECT_EQ(hw.gpu_backend(), "CPU (Forced --cpu)");
    EXPECT_EQ(hw.gpu_name(), "Disabled via --cpu");
    EXPECT_DOUBLE_EQ(hw.gpu_vram_gb(), 0.0);
    EXPECT_EQ(hw.gpu_short_label(), "Compute: CPU Only (--cpu)");
    // The GPU object still exists in the fake host, so a call count of 0 shows that CPU mode
    // really bypasses it.
    const auto in = noise_block(64, 1);
    std::vector<float> out(64);
    hw.fft_mag_2d(in.data(), 1, 64, out.data());
    EXPECT_EQ(gpu->calls.load(), 0);

    // Leaving CPU mode probes again, and the forced-CPU labels are replaced by those of the device
    // found.
    hw.configure("auto", 0);  // binds again
    EXPECT_TRUE(hw.gpu_fft_bound());
    EXPECT_EQ(hw.gpu_backend(), "CUDA/cuFFT");
}

TEST(FftMag2d, BoundGpuServesTheCall) {
    auto env = basic_env();
    auto gpu = std::make_shared<FakeGpu>("CUDA/cuFFT", "RTX A2000", 6.0);
    env->primary = gpu;
    AutoHardwareResources hw(env);
    const auto in = noise_block(3 * 128, 2);
    std::vector<float> out(3 * 128), expected(3 * 128);
    hw.fft_mag_2d(in.data(), 3, 128, out.data(), 0.5f);
    fft_mag_rows_cpu(in.data(), 3, 128, expected.data(), 0.5f);
    // The output alone cannot show who did the work, because the CPU gives the same numbers; the
    // call count proves that the GPU was used.
    EXPECT_EQ(gpu->calls.load(), 1);
    EXPECT_EQ(out, expected);
}

TEST(FftMag2d, AllOnesOfFourWithDefaultScaleAndQuarterScale) {
    AutoHardwareResources hw(basic_env());
    const std::vector<std::complex<float>> in(4, {1.0f, 0.0f});
    std::vector<float> out(4);
    hw.fft_mag_2d(in.data(), 1, 4, out.data(), 0.25f);
    // Four ones sum to 4 in the zero-frequency bin, and the other bins cancel out. The spectrum is
    // centred, so that bin sits at index n / 2 = 2, and the scale of 0.25 makes it 1.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}));
    hw.fft_mag_2d(in.data(), 1, 4, out.data());
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 4.0f, 0.0f}));
}

TEST(FftMag2d, FailingGpuFallsBackForThisAndLaterCalls) {
    struct Case {
        const char* mode;
        bool throws;
        bool real_input;
        const char* short_label;
    };
    // The rows cover a failure with and without an exception, and both input types, complex and
    // real. The label after the failure depends on the mode that was requested.
    const Case cases[] = {{"auto", false, false, "GPU: Auto (CPU)"},
                          {"gpu", true, false, "Compute: GPU Requested -> CPU Fallback"},
                          {"auto", false, true, "GPU: Auto (CPU)"}};
    for (const Case& c : cases) {
        auto env = basic_env();
        auto gpu = std::make_shared<FakeGpu>("CUDA/cuFFT", "GTX 1650", 4.0, 1, c.throws);
        env->primary = gpu;
        AutoHardwareResources hw(env, c.mode, 0);
        // Being bound at this point shows that the later CPU state comes from the failed call and
        // not from the probe.
        ASSERT_TRUE(hw.gpu_fft_bound());
        const std::size_t rows = 2, n = 100;
        const auto block = noise_block(rows * n, 3);
        std::vector<float> real_block(rows * n);
        for (std::size_t i = 0; i < real_block.size(); ++i)
            real_block[i] = block[i].real();
        std::vector<float> out(rows * n), expected(rows * n);
        if (c.real_input) {
            hw.fft_mag_2d(real_block.data(), rows, n, out.data(), 0.1f);
            fft_mag_rows_cpu(real_block.data(), rows, n, expected.data(), 0.1f);
        } else {
            hw.fft_mag_2d(block.data(), rows, n, out.data(), 0.1f);
            fft_mag_rows_cpu(block.data(), rows, n, expected.data(), 0.1f);
        }
        // The failing call itself must deliver the full CPU result, including the scale of 0.1, so
        // the caller never notices the switch.
        EXPECT_EQ(out, expected) << c.mode;
        EXPECT_FALSE(hw.gpu_fft_bound());
        EXPECT_EQ(hw.gpu_backend(), "CPU");
        EXPECT_EQ(hw.gpu_name(), "GTX 1650");  // the name stays
        EXPECT_EQ(hw.gpu_short_label(), c.short_label);
        hw.fft_mag_2d(block.data(), rows, n, out.data(), 0.1f);
        EXPECT_EQ(gpu->calls.load(), 1) << "the GPU is not tried again";
    }
}

TEST(FftMag2d, ConcurrentCallersSurviveTheFallback) {
    auto env = basic_env();
    auto gpu = std::make_shared<FakeGpu>("ROCm/hipFFT", "Radeon Pro W6800", 32.0, 3);
    env->secondary = gpu;
    AutoHardwareResources hw(env);
    const std::size_t rows = 4, n = 4000;
    const auto block = noise_block(rows * n, 4);
    std::vector<float> expected(rows * n);
    // The reference is computed before the threads start and is only read afterwards, so they can
    // share it without a lock.
    fft_mag_rows_cpu(block.data(), rows, n, expected.data(), 1.0f);

    constexpr int THREADS = 6;
    constexpr int CALLS = 10;
    // Each thread writes just its own element, and the main thread reads them after joining, so
    // the counts need no lock. The input is shared read-only, and each thread has its own output
    // buffer.
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> out(rows * n);
            for (int i = 0; i < CALLS; ++i) {
                hw.fft_mag_2d(block.data(), rows, n, out.data(), 1.0f);
                if (out != expected)
                    ++mismatches[t];
                (void)hw.gpu_short_label();  // label readers race the switch too
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_FALSE(hw.gpu_fft_bound());
    EXPECT_EQ(hw.gpu_backend(), "CPU");
    EXPECT_LE(gpu->calls.load(), THREADS) << "each thread reaches the GPU at most once";
}

TEST(MemoryStats, RssFromStatusElsePeakElseZero) {
    auto env = basic_env();
    // VmPeak comes first with a larger figure, so a loose match would be noticed. 204800 kB / 1024
    // = 200 MB; once VmRSS is missing, the peak of 102400 kB gives 100 MB.
    env->files["/proc/self/status"] = "Name:\torvane\nVmPeak:\t  999999 kB\nVmRSS:\t  204800 kB\n";
    env->peak_kb = 102400.0;
    AutoHardwareResources hw(env);
    EXPECT_DOUBLE_EQ(hw.get_rss_mb(), 200.0);
    env->files["/proc/self/status"] = "Name:\torvane\n";
    EXPECT_DOUBLE_EQ(hw.get_rss_mb(), 100.0);
    env->peak_kb = 0.0;
    EXPECT_DOUBLE_EQ(hw.get_rss_mb(), 0.0);
}

TEST(MemoryStats, SystemRamFromMeminfoWithFallbacks) {
    auto env = basic_env();
    AutoHardwareResources hw(env);
    const SystemRamStats s = hw.get_system_ram_stats();
    EXPECT_NEAR(s.total_gb, 16318480.0 / 1048576.0, 1e-9);
    EXPECT_NEAR(s.avail_gb, 8159240.0 / 1048576.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.used_pct, 50.0);

    env->files["/proc/meminfo"] = "MemTotal: 1000 kB\n";  // no MemAvailable: all in use
    EXPECT_DOUBLE_EQ(hw.get_system_ram_stats().used_pct, 100.0);
    EXPECT_DOUBLE_EQ(hw.get_system_ram_stats().avail_gb, 0.0);

    // Unclamped, 5000 available out of 1000 would give -400 % in use.
    env->files["/proc/meminfo"] = meminfo(1000, 5000);  // more available than total: clamped
    EXPECT_DOUBLE_EQ(hw.get_system_ram_stats().used_pct, 0.0);

    // A total of 0 is treated as unusable: the result takes total_ram_gb() and reports 0 % in use,
    // so no percentage is worked out from a zero total.
    env->files["/proc/meminfo"] = "MemTotal: 0 kB\nMemAvailable: 0 kB\n";
    const SystemRamStats fallback = hw.get_system_ram_stats();
    EXPECT_DOUBLE_EQ(fallback.total_gb, hw.total_ram_gb());
    EXPECT_DOUBLE_EQ(fallback.avail_gb, 0.0);
    EXPECT_DOUBLE_EQ(fallback.used_pct, 0.0);
}

TEST(MemoryStats, StatusLevelsAtTheirThresholds) {
    struct Case {
        long long avail_kb;  // of 1,000,000 kB
        const char* level;
    };
    // Both limits are inclusive: 150000 kB available means 85 % in use and is already SOFT, and
    // 80000 kB means 92 % and is HIGH. One kB more, 80001, stays just below 92 % and remains SOFT.
    const Case cases[] = {{151000, "OK"},  {150000, "SOFT"}, {80001, "SOFT"},
                          {80000, "HIGH"}, {0, "HIGH"},      {1000000, "OK"}};
    auto env = basic_env();
    env->files["/proc/self/status"] = "VmRSS: 51200 kB\n";
    AutoHardwareResources hw(env);
    for (const Case& c : cases) {
        env->files["/proc/meminfo"] = meminfo(1000000, c.avail_kb);
        const ResourceStatus st = hw.status();
        EXPECT_EQ(st.level, c.level) << "sys_pct " << st.sys_pct;
        EXPECT_DOUBLE_EQ(st.rss_mb, 50.0);
        EXPECT_NEAR(st.sys_pct, 100.0 * static_cast<double>(1000000 - c.avail_kb) / 1e6, 1e-9);
    }
}

TEST(Relief, ThrottledByMonotonicClock) {
    auto env = basic_env();
    env->files["/proc/meminfo"] = meminfo(1000000, 100000);  // 90 %: SOFT
    env->now_sec = 3.0;  // a clock near its origin must not hold back the first relief
    AutoHardwareResources hw(env);
    std::vector<std::string> calls;
    auto cb = [&](const std::string& level) { calls.push_back(level); };

    ReliefResult r = hw.check_and_relieve(cb);
    EXPECT_TRUE(r.relieved);
    EXPECT_EQ(r.status.level, "SOFT");
    // Relief ran at 3 s, so at 8 s the call is refused. The refusal must not restart the wait: at
    // 13 s the default 10 s have passed since the relief, although just 5 s since the refused
    // call.
    env->now_sec += 5.0;
    EXPECT_FALSE(hw.check_and_relieve(cb).relieved);
    env->now_sec += 5.0;                                    // exactly the interval since the relief
    env->files["/proc/meminfo"] = meminfo(1000000, 50000);  // 95 %: HIGH
    r = hw.check_and_relieve(cb);
    EXPECT_TRUE(r.relieved);
    EXPECT_EQ(calls, (std::vector<std::string>{"SOFT", "HIGH"}));

    env->now_sec += 1.0;
    EXPECT_TRUE(hw.check_and_relieve(cb, 0.5).relieved) << "shorter interval honoured";
}

TEST(Relief, NothingAtOkAndCallbackErrorsAreSwallowed) {
    auto env = basic_env();
    AutoHardwareResources hw(env);
    int calls = 0;
    const ReliefResult ok = hw.check_and_relieve([&](const std::string&) { ++calls; });
    EXPECT_FALSE(ok.relieved);
    EXPECT_EQ(ok.status.level, "OK");
    EXPECT_EQ(calls, 0);

    // 99 % in use is HIGH. The callback's exception is absorbed, and the pass still counts as
    // relieved.
    env->files["/proc/meminfo"] = meminfo(1000000, 10000);
    const ReliefResult r = hw.check_and_relieve([&](const std::string&) {
        ++calls;
        throw std::runtime_error("cache busy");
    });
    EXPECT_TRUE(r.relieved);
    EXPECT_EQ(calls, 1);
    // Moves past the default interval; otherwise the throttle would refuse the call and the null
    // callback would go untested.
    env->now_sec += 60.0;
    EXPECT_TRUE(hw.check_and_relieve(nullptr).relieved) << "no callback is fine";
}

TEST(Relief, MallocTrimIsFoundOnGlibc) {
    // Debian's C library has malloc_trim; a second call reuses the lookup.
    EXPECT_TRUE(_try_malloc_trim());
    // malloc_trim returns 0 when it could release nothing, which is likely right after a first
    // trim. A version that passed that value on could fail here.
    EXPECT_TRUE(_try_malloc_trim());
}

TEST(Parsers, MeminfoAndVmRss) {
    const MeminfoKb m = parse_meminfo(MEMINFO_16G);
    EXPECT_EQ(m.mem_total_kb, 16318480);
    EXPECT_EQ(m.mem_available_kb, 8159240);
    // Keys must match in full, so MemTotalX does not count as MemTotal. A missing value is -1,
    // which keeps it apart from a real 0 kB.
    const MeminfoKb missing = parse_meminfo("MemFree: 5 kB\nMemTotalX: 7 kB\n");
    EXPECT_EQ(missing.mem_total_kb, -1);
    EXPECT_EQ(missing.mem_available_kb, -1);
    EXPECT_DOUBLE_EQ(parse_vmrss_kb("VmHWM:\t 10 kB\nVmRSS:\t 2048 kB\n"), 2048.0);
    // A line that is present but holds no number gives -1, not 0.
    EXPECT_DOUBLE_EQ(parse_vmrss_kb("VmRSS:\t garbage\n"), -1.0);
}

}  // namespace
}  // namespace orvane::compute
