// DC removal in place against its baseline from the same run:
//   DcRemoval / CopyOnce : removing the offset of a recording against reading
//                          it once and writing a copy (what `cat f > copy`
//                          does), on the same file size.
// The size in MB is the benchmark's argument; ORVANE_DC_BENCH_MB overrides
// the default 64 (400 is a 20 MHz × 10 s recording).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "radio/iq_recording.h"
#include "temp_dir.h"

namespace orvane::radio {
namespace {

std::int64_t bench_mb() {
    const char* v = std::getenv("ORVANE_DC_BENCH_MB");
    return v != nullptr ? std::max<std::int64_t>(1, std::atoll(v)) : 64;
}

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

void DcRemoval(benchmark::State& state) {
    Recording rec(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = _remove_dc_offset_from_file(rec.path);
        if (!r)
            state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rec.bytes));
}

void CopyOnce(benchmark::State& state) {
    Recording rec(static_cast<std::size_t>(state.range(0)));
    const std::string copy = rec.path + ".copy";
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        const int in = ::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t n = 0;
        while ((n = ::read(in, buf.data(), buf.size())) > 0)
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
                state.SkipWithError("short write");
        // The removal makes its changes durable; so does the baseline.
        ::fsync(out);
        ::close(in);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rec.bytes));
}

BENCHMARK(CopyOnce)->Arg(bench_mb())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DcRemoval)->Arg(bench_mb())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::radio

BENCHMARK_MAIN();
