// DC removal in place against baselines from the same run, on the same file:
//   CatCopy   : `cat file > copy`, the real tool, its output redirected to the
//               copy by the spawn itself (no shell); the copy is removed
//               between runs, outside the timing.
//   CopyOnce  : the same copy done here with read/write, then fsync'ed.
//   DcRemoval : _remove_dc_offset_from_file, which reads the file twice (the
//               means, then the subtraction), writes it once and syncs it;
//               against CopyOnce (the same durability) and CatCopy (none).
//   DcAdjust  : the subtraction's arithmetic alone on 1 MiB in memory, one
//               case per routine this processor runs, against the portable one,
//               for means of the usual kind (a whole-number shift of every byte).
// The file sizes in MB come from ORVANE_DC_BENCH_MB, a comma-separated list
// (default "64"; 400 is a 20 MHz x 10 s recording). Run with
// --benchmark_repetitions=3: the summary at the end gives the medians of the
// repetitions, the ratios between them, the removal's peak resident memory
// above what the process held before it, and the load average.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "radio/iq_recording.h"
#include "temp_dir.h"

extern char** environ;

namespace orvane::radio {
namespace {

std::vector<std::int64_t> bench_sizes_mb() {
    const char* v = std::getenv("ORVANE_DC_BENCH_MB");
    std::vector<std::int64_t> out;
    std::stringstream list(v != nullptr ? v : "64");
    std::string item;
    while (std::getline(list, item, ','))
        out.push_back(std::max<std::int64_t>(1, std::atoll(item.c_str())));
    if (out.empty())
        out.push_back(64);
    return out;
}

// One recording per size for the whole run, removed with its folder at exit.
// The removal leaves it the same size, and its cost does not depend on the
// byte values, so every case can reuse it.
struct Recording {
    test::TempDir dir;
    std::string path;
    std::size_t bytes;
    explicit Recording(std::size_t mb) : path((dir.path() / "rec.bin").string()), bytes(mb << 20) {
        std::mt19937 rng(3);
        std::vector<char> block(1 << 20);
        for (auto& b : block)
            b = static_cast<char>(static_cast<int>(rng() % 61) - 25);
        std::ofstream f(path, std::ios::binary);
        for (std::size_t done = 0; done < bytes; done += block.size())
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
};

Recording& recording(std::int64_t mb) {
    static std::map<std::int64_t, std::unique_ptr<Recording>> made;
    auto& r = made[mb];
    if (!r)
        r = std::make_unique<Recording>(static_cast<std::size_t>(mb));
    return *r;
}

// Seconds of each run (of each repetition for DcAdjust), by case.
std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}
std::map<std::string, double>& peak_rss_mb() {
    static std::map<std::string, double> s;
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A /proc/self/status field in kB; -1 when it cannot be read.
long status_kb(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Lets VmHWM start again from the current resident size.
bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return static_cast<bool>(f.flush());
}

std::string key(const char* name, std::int64_t mb) {
    return std::string(name) + "/" + std::to_string(mb) + "MB";
}

// `cat src`, standard output opened on dst by the spawn; waits for it.
bool run_cat(const std::string& src, const std::string& dst, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dst.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = "cat";
    std::string arg = src;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot start cat";
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "waitpid failed";
            return false;
        }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cat failed";
        return false;
    }
    return true;
}

void CatCopy(benchmark::State& state) {
    Recording& rec = recording(state.range(0));
    const std::string copy = rec.path + ".copy";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        if (!run_cat(rec.path, copy, error))
            state.SkipWithError(error.c_str());
        const double sec = seconds_since(t0);
        state.SetIterationTime(sec);
        samples()[key("CatCopy", state.range(0))].push_back(sec);
        state.PauseTiming();
        std::filesystem::remove(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rec.bytes));
}

void CopyOnce(benchmark::State& state) {
    Recording& rec = recording(state.range(0));
    const std::string copy = rec.path + ".copy";
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int in = ::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t n = 0;
        while ((n = ::read(in, buf.data(), buf.size())) > 0)
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
                state.SkipWithError("short write");
        ::fsync(out);
        ::close(in);
        ::close(out);
        const double sec = seconds_since(t0);
        state.SetIterationTime(sec);
        samples()[key("CopyOnce", state.range(0))].push_back(sec);
        state.PauseTiming();
        std::filesystem::remove(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rec.bytes));
}

void remove_dc(benchmark::State& state, const char* case_name) {
    Recording& rec = recording(state.range(0));
    const std::string name = key(case_name, state.range(0));
    for (auto _ : state) {
        const long rss_before_kb = status_kb("VmRSS");
        const bool peak_reset = reset_peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = _remove_dc_offset_from_file(rec.path);
        const double sec = seconds_since(t0);
        if (!r)
            state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
        state.SetIterationTime(sec);
        samples()[name].push_back(sec);
        const long hwm_kb = status_kb("VmHWM");
        if (peak_reset && hwm_kb >= 0 && rss_before_kb >= 0) {
            const double mb = static_cast<double>(hwm_kb - rss_before_kb) / 1024.0;
            peak_rss_mb()[name] = std::max(peak_rss_mb()[name], mb);
            state.counters["peak_rss_growth_mb"] = mb;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rec.bytes));
}

void DcRemoval(benchmark::State& state) { remove_dc(state, "DcRemoval"); }

void DcAdjust(benchmark::State& state) {
    const auto kernel = static_cast<DcKernel>(state.range(0));
    std::vector<char> buf(1 << 20);
    std::mt19937 rng(5);
    for (auto& b : buf)
        b = static_cast<char>(static_cast<int>(rng() % 256) - 128);
    const std::string name = std::string("DcAdjust/") + dc_kernel_name(kernel);
    double total_sec = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        dc_adjust_bytes(buf.data(), buf.data(), buf.size(), 0.37f, -1.2f, kernel);
        benchmark::ClobberMemory();
        const double sec = seconds_since(t0);
        state.SetIterationTime(sec);
        total_sec += sec;
    }
    // One sample per repetition: the mean time of a call.
    if (state.iterations() > 0)
        samples()[name].push_back(total_sec / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buf.size()));
    state.SetLabel(dc_kernel_name(kernel));
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void print_summary() {
    double load[3] = {-1, -1, -1};
    if (::getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1;
    std::printf("\nDC removal, medians of the runs (seconds), ratios within this run\n");
    for (const auto mb : bench_sizes_mb()) {
        const double cat = median(samples()[key("CatCopy", mb)]);
        const double copy = median(samples()[key("CopyOnce", mb)]);
        const double dc = median(samples()[key("DcRemoval", mb)]);
        std::printf("  %5lld MB: removal (synced) %.3f  |  copy+fsync %.3f  removal/copy %.2fx  |  "
                    "cat %.3f  removal/cat %.2fx  |  peak RSS growth %.1f MB (%zu runs)\n",
                    static_cast<long long>(mb), dc, copy, dc / copy, cat, dc / cat,
                    peak_rss_mb()[key("DcRemoval", mb)], samples()[key("DcRemoval", mb)].size());
    }
    const double portable = median(samples()["DcAdjust/portable"]);
    for (const auto kernel : available_dc_kernels()) {
        const std::string name = std::string("DcAdjust/") + dc_kernel_name(kernel);
        const double per_call = median(samples()[name]);
        std::printf("  subtraction of 1 MiB, %-8s %.3f ms, %.2fx the portable routine's time\n",
                    dc_kernel_name(kernel), per_call * 1e3, per_call / portable);
    }
    std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace
}  // namespace orvane::radio

int main(int argc, char** argv) {
    using namespace orvane::radio;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (const auto mb : bench_sizes_mb()) {
        // One run per repetition: at hundreds of MB a run takes seconds.
        for (auto [name, fn] :
             {std::pair{"CatCopy", &CatCopy}, std::pair{"DcRemoval", &DcRemoval},
              std::pair{"CopyOnce", &CopyOnce}})
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(mb)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    for (const auto kernel : available_dc_kernels())
        benchmark::RegisterBenchmark("DcAdjust", &DcAdjust)
            ->Arg(static_cast<std::int64_t>(kernel))
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
