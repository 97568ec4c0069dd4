/*
 * Lets code that asks its host for files, programs, time and GPUs run on values a test has set.
 * FakeHostEnv answers HostEnv calls from public fields, and counts or logs program runs, printed
 * lines and device opens. A FakeGpu can be put in its primary or secondary slot and computes with
 * the CPU transform once its planned failures are used up. The fields of FakeHostEnv have no lock,
 * so calls from several threads need care.
 */
#pragma once
// Test doubles for the host seams: fixture texts, a settable clock, canned
// probe-program output and scripted GPU backends.
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/fft_cpu.h"
#include "compute/gpu_backend.h"
#include "compute/host_env.h"

namespace orvane::compute::testing {

// A GPU backend that computes on the CPU (so its results are checkable) and
// fails its first `fail_calls` calls, writing NaN into the output first so a
// caller that keeps a failed result is caught.
class FakeGpu : public GpuFftBackend {
  public:
    // The failures are counted over both fft_mag_2d overloads together: with fail_calls = 2, the
    // calls numbered 0 and 1 fail and call 2 gives a real result. A failing call returns false, or
    // throws if throw_on_fail is set.
    FakeGpu(std::string label, std::string name, double mem_gb, int fail_calls = 0,
            bool throw_on_fail = false)
        : label_(std::move(label)),
          name_(std::move(name)),
          mem_gb_(mem_gb),
          fail_calls_(fail_calls),
          throw_on_fail_(throw_on_fail) {}

    std::string label() const override { return label_; }
    std::string device_name() const override { return name_; }
    double memory_gb() const override { return mem_gb_; }

    bool fft_mag_2d(const std::complex<float>* in, std::size_t rows, std::size_t n, float* out,
                    float scale) override {
        // The count covers the whole output block, so no row keeps a usable value after a failure.
        if (fail_now(out, rows * n))
            return false;
        fft_mag_rows_cpu(in, rows, n, out, scale);
        return true;
    }
    bool fft_mag_2d(const float* in, std::size_t rows, std::size_t n, float* out,
                    float scale) override {
        if (fail_now(out, rows * n))
            return false;
        fft_mag_rows_cpu(in, rows, n, out, scale);
        return true;
    }

    // Includes the failed calls, so a test can tell how often a caller tried this device.
    std::atomic<int> calls{0};

  private:
    bool fail_now(float* out, std::size_t count) {
        // fetch_add returns the number before the increment, so each call gets its own, and
        // exactly the first fail_calls_ fail even when threads call at once.
        const int call = calls.fetch_add(1);
        if (call >= fail_calls_)
            return false;
        // This comes before the throw as well, so both kinds of failure leave a spoiled output.
        for (std::size_t i = 0; i < count; ++i)
            out[i] = std::numeric_limits<float>::quiet_NaN();
        if (throw_on_fail_)
            throw std::runtime_error("device lost");
        return true;
    }

    std::string label_;
    std::string name_;
    double mem_gb_;
    int fail_calls_;
    bool throw_on_fail_;
};

class FakeHostEnv : public HostEnv {
  public:
    std::map<std::string, std::string> files;
    int cpus = 8;
    long long pages = 0;
    long long page_bytes = 0;
    std::string machine = "x86_64";
    double peak_kb = 0.0;
    std::map<std::string, std::string> on_path;                 // name -> full path
    // An entry holding nullopt gives the same answer as no entry at all: a run that failed.
    std::map<std::string, std::optional<std::string>> outputs;  // full path -> stdout
    std::vector<std::vector<std::string>> runs;
    // Time stands still until a test changes this value.
    double now_sec = 1000.0;
    std::vector<std::string> printed;
    // Both backends are null by default, which open_primary_gpu() and open_secondary_gpu() then
    // return.
    std::shared_ptr<GpuFftBackend> primary;
    std::shared_ptr<GpuFftBackend> secondary;
    bool primary_throws = false;
    std::optional<OpenClDevice> opencl;
    int primary_opens = 0;
    int secondary_opens = 0;
    int opencl_probes = 0;

    std::optional<std::string> read_text_file(const std::string& path) override {
        // A file that is present but empty gives an empty string, and only an absent path gives
        // nullopt.
        auto it = files.find(path);
        if (it == files.end())
            return std::nullopt;
        return it->second;
    }
    int logical_cpu_count() override { return cpus; }
    long long phys_pages() override { return pages; }
    long long page_size() override { return page_bytes; }
    std::string machine_name() override { return machine; }
    double peak_rss_kb() override { return peak_kb; }
    std::optional<std::string> find_program(const std::string& name) override {
        auto it = on_path.find(name);
        if (it == on_path.end())
            return std::nullopt;
        return it->second;
    }
    std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                           double timeout_sec) override {
        // Logged before the lookup, so runs that fail are recorded too.
        runs.push_back(argv);
        last_timeout_sec = timeout_sec;
        // The key is the full path in argv[0], not the bare name; at() throws on an empty argv
        // instead of reading past its end.
        auto it = outputs.find(argv.at(0));
        if (it == outputs.end())
            return std::nullopt;
        return it->second;
    }
    double monotonic_sec() override { return now_sec; }
    void print_line(const std::string& line) override { printed.push_back(line); }
    std::shared_ptr<GpuFftBackend> open_primary_gpu() override {
        // Counted before a possible throw, so failed attempts show up as well.
        ++primary_opens;
        if (primary_throws)
            throw std::runtime_error("driver mismatch");
        return primary;
    }
    std::shared_ptr<GpuFftBackend> open_secondary_gpu() override {
        ++secondary_opens;
        return secondary;
    }
    std::optional<OpenClDevice> probe_opencl() override {
        ++opencl_probes;
        return opencl;
    }

    // Keeps the timeout of the latest run_program() only.
    double last_timeout_sec = 0.0;
};

}  // namespace orvane::compute::testing
