// The program's desktop mode as a user meets it: no display, a display that
// refuses, a display that goes away, a window closed from another Tk process,
// and a screenshot of the window.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tcl_interp.h"
#include "platform/process.h"
#include "temp_dir.h"
#include "xvfb_display.h"  // last: it brings in Xlib

namespace orvane::test {
namespace {

const std::string kProgram = std::string(ORVANE_BINARY_DIR) + "/orvane-client-v3.bin";

// Sets (or, with nullopt, removes) one environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// True once a top-level window with this title is shown on the display.
bool window_shown(const std::string& display_name, const std::string& title) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d)
        return false;
    bool found = false;
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attrs;
            if (XFetchName(d, children[i], &name) && name) {
                found = title == name && XGetWindowAttributes(d, children[i], &attrs) &&
                        attrs.map_state == IsViewable;
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(d);
    return found;
}

bool wait_for(const std::function<bool()>& done, double timeout_sec) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(timeout_sec * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

platform::ChildProcess start_program() {
    platform::ProcessOptions opts;
    opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
    platform::SpawnFault fault{};
    std::string error;
    auto p = platform::ChildProcess::start({kProgram, "--silent"}, opts, fault, error);
    if (!p)
        throw std::runtime_error(error);
    return std::move(*p);
}

std::string read_rest(platform::ChildProcess& p) {
    platform::LineReader reader(p.stdout_fd());
    std::string out, line;
    while (reader.read_line(line, 5.0) == platform::LineReader::Status::Line)
        out += line + "\n";
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

TEST(DesktopProgram, WithoutADisplayOneLineAndFailure) {
    struct Case {
        std::optional<std::string> display;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "no display name and no $DISPLAY environment variable"},
        {":1999", "couldn't connect to display"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("DISPLAY", c.display);
        platform::RunRequest req;
        req.argv = {kProgram, "--silent"};
        req.timeout_sec = 30.0;
        req.stderr_mode = platform::StderrMode::MergeIntoStdout;
        const auto run = platform::run_capture(req);
        ASSERT_TRUE(run.started()) << run.error;
        EXPECT_EQ(run.output.status.exit_code, 1) << run.output.out;
        EXPECT_EQ(run.output.status.term_signal, 0);
        const auto lines = lines_of(run.output.out);
        ASSERT_EQ(lines.size(), 1u) << run.output.out;
        EXPECT_EQ(lines[0].rfind("[!] Cannot open the desktop window (", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("--headless/--service"), std::string::npos);
    }
}

TEST(DesktopProgram, WithoutAnyUsableFontOneLineNotAHang) {
    // A font configuration that offers no font at all: the toolkit can open
    // the display but draw no text.
    TempDir dir;
    const auto conf = dir.path() / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>"
                        << (dir.path() / "cache").string() << "</cachedir></fontconfig>\n";
    ScopedEnv fonts("FONTCONFIG_FILE", conf.string());
    platform::RunRequest req;
    req.argv = {kProgram, "--silent"};
    req.timeout_sec = 30.0;
    req.stderr_mode = platform::StderrMode::MergeIntoStdout;
    const auto run = platform::run_capture(req);
    ASSERT_TRUE(run.started()) << run.error;
    EXPECT_FALSE(run.output.timed_out);
    EXPECT_EQ(run.output.status.exit_code, 1) << run.output.out;
    const auto lines = lines_of(run.output.out);
    ASSERT_EQ(lines.size(), 1u) << run.output.out;
    EXPECT_EQ(lines[0].rfind("[!] Cannot open the desktop window (no usable font: ", 0), 0u)
        << lines[0];
}

TEST(DesktopProgram, ADisplayThatGoesAwayEndsItWithOneLine) {
    std::string error;
    auto server = XvfbServer::start(error);
    ASSERT_TRUE(server) << error;
    TempDir dir;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::optional<platform::ChildProcess> program;
    {
        ScopedEnv env("DISPLAY", server->name());
        program.emplace(start_program());
    }
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(wait_for([&] { return window_shown(server->name(), "Orvane-Client V3"); }, 30.0));
    // A capture file of a run in progress must not outlive the program.
    std::ofstream(dir.path() / "hackrf_unified_step.bin") << "iq";

    server->kill_now();
    const auto status = program->wait_for(15.0);
    ASSERT_TRUE(status) << "the program hangs after losing its display";
    EXPECT_EQ(status->term_signal, 0);
    EXPECT_EQ(status->exit_code, 1);
    const auto lines = lines_of(read_rest(*program));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[!] Lost the connection to the X display", 0), 0u) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "hackrf_unified_step.bin"));
}

// The test's own Tk interpreter on the shared display talks to the program
// with `send`, as users' automation does.
class ScriptedDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        program.emplace(start_program());
        std::filesystem::current_path(old_cwd);
        auto created = desktop::TclInterp::create("orvane-driver");
        ASSERT_TRUE(created) << created.error();
        tcl = std::move(created).value();
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display);
        ASSERT_TRUE(wait_for(
            [&] {
                auto names = tcl->call({"winfo", "interps"});
                return names && names.value().find("orvane-client-v3") != std::string::npos &&
                       window_shown(display, "Orvane-Client V3");
            },
            30.0));
    }
    void TearDown() override {
        if (program && program->running())
            program->terminate(2.0);
    }

    Result<std::string> send(const std::string& script) {
        return tcl->call({"send", "orvane-client-v3", script});
    }

    TempDir dir;
    std::filesystem::path old_cwd;
    std::optional<platform::ChildProcess> program;
    std::unique_ptr<desktop::TclInterp> tcl;
};

TEST_F(ScriptedDesktop, ClosingFromAnotherTkProcessShutsDownCleanly) {
    auto title = send("wm title .");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(title.value(), "Orvane-Client V3");
    std::ofstream(dir.path() / "hackrf_sa_frame.bin") << "iq";
    // The window manager's close request, delivered without waiting for an
    // answer the closing program can no longer give.
    ASSERT_TRUE(
        tcl->call({"send", "-async", "orvane-client-v3", "eval [wm protocol . WM_DELETE_WINDOW]"}));
    tcl->call({"update"});
    const auto status = program->wait_for(15.0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 0);
    EXPECT_EQ(status->term_signal, 0);
    EXPECT_EQ(read_rest(*program), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "hackrf_sa_frame.bin"));
}

TEST_F(ScriptedDesktop, ScreenshotsOfTheWindow) {
    const auto found = platform::find_on_path("import");
    if (!found)
        GTEST_SKIP() << "imagemagick's import is not installed";
    const std::filesystem::path shots = std::filesystem::path(ORVANE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    for (const std::string tab : {"1", "4"}) {
        ASSERT_TRUE(send(".nb select .nb.tab" + tab + "; update"));
        const auto file = shots / ("desktop_tab" + tab + ".png");
        std::filesystem::remove(file);
        platform::RunRequest req;
        req.argv = {"import", "-window", "root", "-crop", "1280x960+0+0", file.string()};
        req.timeout_sec = 30.0;
        const auto run = platform::run_capture(req);
        ASSERT_TRUE(run.started()) << run.error;
        EXPECT_EQ(run.output.status.exit_code, 0) << run.output.err;
        EXPECT_GT(std::filesystem::file_size(file), 1000u);
    }
    tcl->call({"send", "-async", "orvane-client-v3", "eval [wm protocol . WM_DELETE_WINDOW]"});
    tcl->call({"update"});
    EXPECT_TRUE(program->wait_for(15.0));
}

}  // namespace
}  // namespace orvane::test
