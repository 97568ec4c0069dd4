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
#include "xvfb_display.h"
// Xlib's macros (None, Status, ...) must come after every header of ours,
// and Status must go: LineReader::Status is ours. The file stays out of unity
// builds so the macros reach no other file.
#include <X11/Xlib.h>
#undef Status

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

platform::ChildProcess start_program(const std::vector<std::string>& switches = {}) {
    platform::ProcessOptions opts;
    opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
    platform::SpawnFault fault{};
    std::string error;
    std::vector<std::string> argv = {kProgram, "--silent"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    auto p = platform::ChildProcess::start(argv, opts, fault, error);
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
        {
            // The simulated radio, unpaced, for anything that records.
            const char* path = std::getenv("PATH");
            ScopedEnv sim_path("PATH", std::string(ORVANE_BINARY_DIR) + "/sim-bin:" +
                                           (path != nullptr ? path : ""));
            ScopedEnv sim_speed("HACKRF_SIM_SPEED", "0");
            program.emplace(start_program(switches()));
        }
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

    // The program's command line after "--silent".
    virtual std::vector<std::string> switches() const { return {}; }

    Result<std::string> send(const std::string& script) {
        return tcl->call({"send", "orvane-client-v3", script});
    }

    // Asks the window to close as its window manager would and waits for the
    // program to end.
    void close_window() {
        tcl->call({"send", "-async", "orvane-client-v3", "eval [wm protocol . WM_DELETE_WINDOW]"});
        tcl->call({"update"});
        const auto status = program->wait_for(15.0);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->exit_code, 0);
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

// Tabs 1, 3 and 5 with real data: two short recordings made on the simulator
// from tab 1 (DC removal on), their analysis on tab 3, which also draws the
// graphs of tab 5; tab 4 as it opens. The shots go to the build folder's
// "screenshots" for a person to look at.
TEST_F(ScriptedDesktop, ScreenshotsOfTheWindow) {
    const auto found = platform::find_on_path("import");
    if (!found)
        GTEST_SKIP() << "imagemagick's import is not installed";
    const std::filesystem::path shots = std::filesystem::path(ORVANE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    auto shoot = [&](const std::string& tab) {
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
    };
    auto text_of = [&](const std::string& widget) {
        const auto t = send(widget + " get 1.0 end");
        return t ? t.value() : std::string();
    };

    // The simulated 433.92 MHz tone sits 220 kHz off the second centre, clear
    // of the DC spike the removal and the template take out.
    ASSERT_TRUE(send("set orvane_rec_freq1 98; set orvane_rec_freq2 433.7; "
                     "set orvane_rec_duration 0.25; set orvane_rec_dc_removal 1"));
    ASSERT_TRUE(send(".nb select .nb.tab1; .nb.tab1.actions.start invoke"));
    const std::string rec_log = ".nb.tab1.log.box.text";
    ASSERT_TRUE(wait_for(
        [&] { return text_of(rec_log).find("[✓] Capture sequence completed.") != std::string::npos; },
        120.0))
        << text_of(rec_log);
    // 0.25 s at 4 MHz: a million pairs each.
    for (const char* name : {"capture_98mhz.bin", "capture_433.7mhz.bin"})
        EXPECT_EQ(std::filesystem::file_size(dir.path() / name), 2000000u) << name;
    shoot("1");

    ASSERT_TRUE(send(".nb select .nb.tab3; .nb.tab3.buttons.analyze invoke"));
    const std::string results = ".nb.tab3.results.log.text";
    ASSERT_TRUE(wait_for(
        [&] {
            const auto busy = send(".nb.tab3.buttons.analyze instate disabled");
            return busy && busy.value() == "0" &&
                   text_of(results).find(" vs ") != std::string::npos;
        },
        180.0))
        << text_of(results);
    EXPECT_EQ(text_of(results).find("synthetic"), std::string::npos) << text_of(results);
    shoot("3");
    shoot("5");
    shoot("4");
    close_window();
}

// The recording switches fill tab 1; a spur mask file that cannot be read
// fails the last pre-fill step, which the user does not hear about: the
// window opens all the same.
class PrefilledDesktop : public ScriptedDesktop {
  protected:
    std::vector<std::string> switches() const override {
        std::ofstream(dir.path() / "broken_mask.json") << "{not json";
        return {"--bin1",      "/data/rec one.bin", "--bin1-freq", "433.92",
                "--bin2",      "/data/rec2.iq",     "--bin2-freq", "868.30",
                "--input-bw",  "10.0",              "--no-rf-diag",
                "--spur-mask", (dir.path() / "broken_mask.json").string()};
    }
};

TEST_F(PrefilledDesktop, TabOneShowsTheRecordingSwitches) {
    const std::string params = ".nb.tab1.params.";
    const std::string custom = ".nb.tab1.custom.";
    const std::vector<std::pair<std::string, std::string>> shown = {
        {custom + "path1", "/data/rec one.bin"}, {params + "freq1", "433.92"},
        {custom + "path2", "/data/rec2.iq"},     {params + "freq2", "868.3"},
        {params + "bw", "10"},
    };
    for (const auto& [entry, text] : shown) {
        const auto got = send(entry + " get");
        ASSERT_TRUE(got) << entry << ": " << got.error();
        EXPECT_EQ(got.value(), text) << entry;
    }
    const auto rf_diag = send("set orvane_scan_rf_diag");
    ASSERT_TRUE(rf_diag) << rf_diag.error();
    EXPECT_EQ(rf_diag.value(), "0");
    close_window();
    EXPECT_EQ(read_rest(*program), "");
}

}  // namespace
}  // namespace orvane::test
