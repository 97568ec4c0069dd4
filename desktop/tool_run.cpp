#include "desktop/tool_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::desktop {

AdoptedToolRun::AdoptedToolRun(RadioProcesses& procs, RadioActivity activity,
                               const std::vector<std::string>& argv)
    : procs_(procs), activity_(activity) {
    auto child = platform::ChildProcess::start(
        argv, {platform::StderrMode::MergeIntoStdout, true}, fault_, error_);
    if (!child)
        return;
    fd_ = ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        fault_ = platform::SpawnFault::Failed;
        error_ = std::strerror(errno);
        child->terminate(0.0);
        return;
    }
    reader_ = std::make_unique<platform::LineReader>(fd_);
    procs_.adopt(activity_, std::move(*child));
}

AdoptedToolRun::~AdoptedToolRun() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<platform::ExitStatus> AdoptedToolRun::finish() {
    if (!started())
        return std::nullopt;
    auto child = procs_.take(activity_);
    if (!child)
        return std::nullopt;
    // The output has ended, so the tool is on its way out; a tool that
    // closed its output and lingers gets the usual terminate.
    if (auto st = child->wait_for(5.0))
        return st;
    return child->terminate(1.0);
}

}  // namespace orvane::desktop
