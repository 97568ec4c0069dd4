#pragma once
// The scanner tab driven in-process under the test's virtual X server, with
// the simulated radio first on PATH running at full speed, and the working
// directory, cache and temporary files all in the test's own folder (the
// engines' captures land where the test can see them). Runs on the test's
// thread only, which is also the GUI thread.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compute/fake_host_env.h"
#include "desktop/application.h"
#include "desktop/tab_scanner.h"
#include "gui_pump.h"
#include "temp_dir.h"

namespace orvane::test {

class ScannerFixture : public ::testing::Test {
  protected:
    using App = desktop::VazaDIZovuzudoVez;

    // Each file's window has its own name for `send`, so that one left
    // behind by a crashed run is told apart from another file's.
    explicit ScannerFixture(std::string interp_name) : interp_name_(std::move(interp_name)) {}

    void SetUp() override {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        const char* p = std::getenv("PATH");
        set_env("PATH", std::string(ORVANE_BINARY_DIR) + "/sim-bin:" + (p != nullptr ? p : ""));
        set_env("HACKRF_SIM_SPEED", "0");
        set_env("XDG_CACHE_HOME", dir.path().string());
        set_env("TMPDIR", dir.path().string());
        auto created = desktop::TclInterp::create(interp_name_);
        ASSERT_TRUE(created) << created.error();
        tcl = std::move(created).value();
        auto env = std::make_shared<compute::testing::FakeHostEnv>();
        env->cpus = 2;
        hw = std::make_unique<compute::AutoHardwareResources>(env, "cpu", 0);
    }
    void TearDown() override {
        app.reset();
        tcl.reset();
        // Newest first, so a variable set twice ends as it was before the test.
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        saved_env_.clear();
        std::filesystem::current_path(old_cwd);
    }

    // The window; an empty `log_dir` leaves the logs in the working directory.
    void make_app(const std::filesystem::path& log_dir = {}) {
        app = std::make_unique<App>(*tcl, std::vector<desktop::DependencyStatus>{}, "",
                                    desktop::DesktopSeams{{}, hw.get(), log_dir.string()});
        tcl->call({"update", "idletasks"});
    }

    // An environment variable for this test only: TearDown puts it back.
    void set_env(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old)
                                                     : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    std::string get(std::initializer_list<std::string_view> words) {
        auto r = tcl->call(words);
        EXPECT_TRUE(r) << r.error();
        return r ? r.value() : std::string();
    }
    std::string var(const char* name) { return tcl->get_var(name).value(); }
    void set(const char* name, const std::string& value) { tcl->set_var(name, value); }
    std::vector<std::string> list(const std::string& tcl_list) {
        std::vector<std::string> out;
        const int n = std::stoi(get({"llength", tcl_list}));
        for (int i = 0; i < n; ++i)
            out.push_back(get({"lindex", tcl_list, std::to_string(i)}));
        return out;
    }
    bool disabled(const std::string& widget) {
        return get({widget, "instate", "disabled"}) == "1";
    }
    // Message boxes wait for an answer: the next one is answered "ok" once it
    // is up, its title and text kept in the Tcl variables box_title and
    // box_text.
    void answer_next_box() {
        ASSERT_TRUE(tcl->eval(R"tcl(
            set ::box_title ""
            set ::box_text ""
            proc ::answer_box {} {
                if {[winfo exists .__tk__messagebox]} {
                    set ::box_title [wm title .__tk__messagebox]
                    set ::box_text [.__tk__messagebox.msg cget -text]
                    .__tk__messagebox.ok invoke
                } else {
                    after 20 ::answer_box
                }
            }
            after 20 ::answer_box
        )tcl"));
    }
    std::string feed_text() { return get({desktop::scanner_ui::FEED, "get", "1.0", "end"}); }
    // No scan running and every worker thread gone.
    bool wait_idle(double sec) {
        return pump_until(*tcl, [&] {
            return !app->is_scanning.load() && app->scan_worker_count() == 0;
        }, sec);
    }

    TempDir dir;
    std::filesystem::path old_cwd;
    std::unique_ptr<desktop::TclInterp> tcl;
    std::unique_ptr<compute::AutoHardwareResources> hw;
    std::unique_ptr<App> app;

  private:
    std::string interp_name_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace orvane::test
