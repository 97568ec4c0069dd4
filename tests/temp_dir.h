/*
 * Creates a randomly named directory under the system's temporary path and deletes it when the
 * object goes out of scope.
 */
#pragma once
// A private temporary directory for one test, removed with everything in it.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace orvane::test {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("orvane-test-" + std::to_string(rd()));
            // Returns false if the name already exists, so another test's directory is not
            // adopted; a new name is tried instead.
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory");
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Two copies would both remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace orvane::test
