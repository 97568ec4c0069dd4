/*
 * Answers questions about a Linux host with system calls, file reads and child processes, and
 * passes GPU probes on to their openers. A source that fails becomes an empty answer (0, an empty
 * string or nullopt), which the caller has to check for. The one implementation keeps no state of
 * its own, so its calls need no order, and a single shared instance serves every caller.
 */
#include "compute/host_env.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "compute/gpu_dlopen.h"
#include "platform/process.h"

namespace orvane::compute {

namespace {

// /proc/cpuinfo of a large host is a few hundred kB; anything past this is
// not a text these readers need.
constexpr std::size_t MAX_TEXT_FILE_BYTES = 4 << 20;
constexpr std::size_t MAX_PROBE_OUTPUT_BYTES = 1 << 20;

class SystemHostEnv final : public HostEnv {
  public:
    std::optional<std::string> read_text_file(const std::string& path) override {
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return std::nullopt;
        std::string text;
        char buf[8192];
        // The last read is usually short and sets the fail bit, but gcount still counts its bytes,
        // so the tail is kept; the next read yields 0 and ends the loop. The cap is tested before
        // each read: 4 MiB is 512 full buffers, and a longer text is cut there, not refused.
        while (text.size() < MAX_TEXT_FILE_BYTES && f.read(buf, sizeof buf).gcount() > 0) {
            text.append(buf, static_cast<std::size_t>(f.gcount()));
        }
        // Only bad() means a real read error; the eof and fail bits are set after any normal read
        // to the end.
        if (f.bad())
            return std::nullopt;
        return text;
    }

    int logical_cpu_count() override {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 0;
    }

    long long phys_pages() override {
        const long n = ::sysconf(_SC_PHYS_PAGES);
        return n > 0 ? n : 0;
    }

    long long page_size() override {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? n : 0;
    }

    std::string machine_name() override {
        struct utsname u {};
        if (::uname(&u) != 0)
            return {};
        return u.machine;
    }

    double peak_rss_kb() override {
        struct rusage ru {};
        if (::getrusage(RUSAGE_SELF, &ru) != 0)
            return 0.0;
        return static_cast<double>(ru.ru_maxrss);  // kB on Linux
    }

    std::optional<std::string> find_program(const std::string& name) override {
        return platform::find_on_path(name);
    }

    std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                           double timeout_sec) override {
        platform::RunRequest req;
        req.argv = argv;
        req.timeout_sec = timeout_sec;
        req.stderr_mode = platform::StderrMode::Discard;
        req.max_output_bytes = MAX_PROBE_OUTPUT_BYTES;
        const platform::RunResult r = platform::run_capture(req);
        // Output of a probe that timed out or exited with an error is dropped whole, so parsers
        // never see a partial text.
        if (!r.started() || r.output.timed_out || !r.output.status.ok())
            return std::nullopt;
        return r.output.out;
    }

    double monotonic_sec() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    void print_line(const std::string& line) override { std::cout << line << std::endl; }

    std::shared_ptr<GpuFftBackend> open_primary_gpu() override { return open_cuda_cufft_backend(); }
    std::shared_ptr<GpuFftBackend> open_secondary_gpu() override {
        return open_hip_hipfft_backend();
    }
    std::optional<OpenClDevice> probe_opencl() override { return probe_opencl_gpu(); }
};

}  // namespace

std::shared_ptr<HostEnv> system_host_env() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const std::shared_ptr<HostEnv> env = std::make_shared<SystemHostEnv>();
    return env;
}

}  // namespace orvane::compute
