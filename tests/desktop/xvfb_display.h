#pragma once
// A private virtual X server for one test process: Xvfb picks a free display
// number itself (-displayfd), the fixture waits until it accepts clients,
// points DISPLAY at it and stops it at the end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace orvane::test {

class XvfbServer {
  public:
    // Empty with `error` filled when no server could be started.
    static std::unique_ptr<XvfbServer> start(std::string& error) {
        platform::ProcessOptions opts;
        opts.stderr_mode = platform::StderrMode::Discard;
        platform::SpawnFault fault{};
        auto child = platform::ChildProcess::start(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, opts,
            fault, error);
        if (!child)
            return nullptr;
        platform::LineReader reader(child->stdout_fd());
        std::string number;
        if (reader.read_line(number, 15.0) != platform::LineReader::Status::Line ||
            number.empty()) {
            error = "Xvfb did not report its display number";
            return nullptr;
        }
        std::unique_ptr<XvfbServer> server(new XvfbServer(std::move(*child), ":" + number));
        if (!server->wait_accepting(15.0)) {
            error = "Xvfb " + server->name_ + " does not accept clients";
            return nullptr;
        }
        return server;
    }

    const std::string& name() const { return name_; }
    int pid() const { return process_ ? process_->pid() : -1; }

    // Ends the server at once, as a display that goes away.
    void kill_now() {
        if (process_)
            process_->terminate(0.0);
        process_.reset();
    }

    ~XvfbServer() {
        if (process_)
            process_->terminate(2.0);
    }

  private:
    XvfbServer(platform::ChildProcess p, std::string name)
        : process_(std::move(p)), name_(std::move(name)) {}

    // A client is accepted once the server's local socket takes a connection.
    // Xlib is not needed for that, and its macros (None, Status, ...) would
    // reach every file a unity build puts after this header.
    bool wait_accepting(double timeout_sec) const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int>(timeout_sec * 1000));
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                                                 sizeof(addr)) == 0;
            if (fd >= 0)
                ::close(fd);
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::optional<platform::ChildProcess> process_;
    std::string name_;
};

// One server for the whole test process, DISPLAY pointing at it.
class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string error;
        server_ = XvfbServer::start(error);
        ASSERT_TRUE(server_) << error;
        ::setenv("DISPLAY", server_->name().c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        ::unsetenv("DISPLAY");
    }

  private:
    std::unique_ptr<XvfbServer> server_;
};

}  // namespace orvane::test
