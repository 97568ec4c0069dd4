#pragma once
// What the tests that run the whole program share: the simulated radio first
// on PATH, unpaced, an FFTW wisdom cache of the test's own, and reading back
// the files a run leaves.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_text.h"

namespace orvane::test {

// Files of `dir` whose name starts with `prefix`; none when `dir` is missing.
inline std::vector<std::filesystem::path> files_with_prefix(const std::filesystem::path& dir,
                                                            const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path());
    }
    return out;
}

// The program's command line: its path, then `args`.
inline std::vector<std::string> program_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane-client-v3.bin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// While it lives, programs started by the test find the simulator as
// hackrf_transfer and hackrf_sweep, unpaced, and keep their FFT plans in
// `cache_dir`; the environment is restored afterwards.
class SimulatorOnPath {
  public:
    explicit SimulatorOnPath(const std::filesystem::path& cache_dir) {
        const char* p = std::getenv("PATH");
        saved_path_ = p != nullptr ? p : "";
        const std::string sim = std::string(ORVANE_BINARY_DIR) + "/sim-bin";
        ::setenv("PATH", (sim + ":" + saved_path_).c_str(), 1);
        ::setenv("HACKRF_SIM_SPEED", "0", 1);
        ::setenv("XDG_CACHE_HOME", cache_dir.c_str(), 1);
    }
    ~SimulatorOnPath() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("HACKRF_SIM_SPEED");
        ::unsetenv("XDG_CACHE_HOME");
    }
    SimulatorOnPath(const SimulatorOnPath&) = delete;
    SimulatorOnPath& operator=(const SimulatorOnPath&) = delete;

  private:
    std::string saved_path_;
};

// True when an uploaded batch carries the simulator's 433.92 MHz carrier.
inline bool has_carrier(const nlohmann::json& batch) {
    if (!batch.contains("signals"))
        return false;
    for (const auto& s : batch["signals"])
        if (std::abs(s["freq_mhz"].get<double>() - 433.92) < 0.05)
            return true;
    return false;
}

}  // namespace orvane::test
