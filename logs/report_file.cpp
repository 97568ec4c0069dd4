#include "logs/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace orvane::logs {

namespace {

namespace fs = std::filesystem;

// A failed write must not mask the reason with the cleanup's own errno.
Status fail_and_remove(const std::string& path, const std::string& tmp, int err, int fd) {
    if (fd >= 0)
        ::close(fd);
    ::unlink(tmp.c_str());
    return Status::fail(fmt::format("{}: {}", path, std::strerror(err)));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Status write_report_file(const std::string& path, std::string_view bytes, bool owner_only) {
    const fs::path target(path);
    if (target.filename().empty())
        return Status::fail(fmt::format("{}: {}", path, std::strerror(EISDIR)));
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    // The name starts with a dot so a file browser open on the folder does not
    // show it; O_EXCL with a random part keeps us off anyone else's file.
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = (dir / fmt::format(".{}.{:08x}.part", target.filename().string(), rd())).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    owner_only ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return Status::fail(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    if (fd < 0)
        return Status::fail(fmt::format("{}: {}", path, std::strerror(EEXIST)));

    if (!write_all(fd, bytes) || ::fsync(fd) != 0)
        return fail_and_remove(path, tmp, errno, fd);
    if (::close(fd) != 0)
        return fail_and_remove(path, tmp, errno, -1);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail_and_remove(path, tmp, errno, -1);
    return Status::ok();
}

std::string with_default_extension(const std::string& path, std::string_view extension) {
    const fs::path p(path);
    if (p.filename().empty() || p.has_extension())
        return path;
    return path + std::string(extension);
}

}  // namespace orvane::logs
