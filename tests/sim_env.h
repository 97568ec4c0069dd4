#pragma once
// Runs the HackRF simulator in place of the real tools for one test: its
// directory alone in front of PATH, no pacing, and any extra settings; all
// restored afterwards.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

inline const std::string kSimDir = std::string(ORVANE_BINARY_DIR) + "/sim-bin";

class ScopedEnv {
  public:
    ScopedEnv& set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
        return *this;
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline bool simulator_built() {
    return ::access((kSimDir + "/hackrf_sweep").c_str(), X_OK) == 0 &&
           ::access((kSimDir + "/hackrf_transfer").c_str(), X_OK) == 0;
}

// PATH = the simulator only, no pacing, built-in scene.
inline void use_simulator(ScopedEnv& env) {
    env.set("PATH", kSimDir).set("HACKRF_SIM_SPEED", "0");
    for (const char* v : {"HACKRF_SIM_SCENE", "HACKRF_SIM_50OHM", "HACKRF_SIM_CAPTURE",
                          "HACKRF_SIM_EXIT_CODE", "HACKRF_SIM_NO_BOARD", "HACKRF_SIM_SEED"}) {
        if (std::getenv(v))
            env.set(v, "");
        ::unsetenv(v);
    }
}

}  // namespace orvane::test
