/*
 * Checks the run-mode choice and the dependency table in process, then the built program as a
 * child process. The ProgramRun tests all go through run(), which sets environment variables,
 * starts the binary from ORVANE_BINARY_DIR, captures its exit status, stdout and stderr, and puts
 * the environment back. Because run() changes the environment of the test process itself, these
 * calls must not overlap within one process. The radio checks use simulated tools placed first on
 * PATH, plus the installed tools where hackrf_transfer is found.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/dependencies.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace orvane::app {
namespace {

// Each handler writes its name to `ran` and returns a fixed status, so a case can tell which one
// ran and that its status is passed through. Self-test and no-gui return 1 to set them apart from
// a plain 0.
TEST(DispatchRunMode, FirstMatchingLineWins) {
    std::string ran;
    RunModes m;
    auto mode = [&ran](const char* name, int status) {
        return [&ran, name, status](const CliSettings&) {
            ran = name;
            return status;
        };
    };
    m.self_test = mode("self-test", 1);
    m.verify_harmonic = mode("harmonic", 0);
    m.capture_spur_mask = mode("spur", 0);
    m.headless = mode("headless", 0);
    m.no_gui = mode("no-gui", 1);
    m.desktop = mode("desktop", 0);
    bool gui = false;
    // Captured by reference, so the loop can switch GUI availability per case without rebuilding
    // the modes.
    m.gui_available = [&gui] { return gui; };

    struct Case {
        std::function<void(CliSettings&)> set;
        bool gui;
        const char* expected;
        int status;
    };
    // Most cases set a later mode along with the expected one, to show that the earlier one wins.
    // In the first, check_deps beats both others and returns 0 without calling a handler, hence
    // the empty name.
    const Case cases[] = {
        {[](CliSettings& s) { s.check_deps = s.self_test = s.headless = true; }, false, "", 0},
        {[](CliSettings& s) { s.self_test = s.headless = true; }, false, "self-test", 1},
        {[](CliSettings& s) {
             s.verify_harmonic_mhz = 98.5;
             s.headless = true;
         },
         false, "harmonic", 0},
        {[](CliSettings& s) {
             // The harmonic check needs a value above zero: 98.5 selects it, while -1 here and 0
             // in the next case fall through to the following mode.
             s.verify_harmonic_mhz = -1;
             s.capture_spur_mask = "m.json";
         },
         false, "spur", 0},
        {[](CliSettings& s) {
             s.verify_harmonic_mhz = 0;
             s.headless = true;
         },
         false, "headless", 0},
        {[](CliSettings&) {}, false, "no-gui", 1},
        {[](CliSettings&) {}, true, "desktop", 0},
    };
    for (const auto& c : cases) {
        CliSettings s;
        c.set(s);
        gui = c.gui;
        // Without this reset, a case that expects no handler would see the name left by the case
        // before it.
        ran.clear();
        EXPECT_EQ(dispatch_run_mode(s, m), c.status) << c.expected;
        EXPECT_EQ(ran, c.expected);
    }
}

TEST(DependencyTable, LayoutToTheCharacter) {
    // The two flags are required, then available. Not available reads MISSING for a required row
    // and OPTIONAL for an optional one; available reads OK for both. The last row overflows its
    // columns on purpose: a 26-character name in a width of 18 and a 36-character detail in a
    // width of 28 must be printed whole, pushing the separators right.
    const std::vector<DependencyRow> rows = {
        {"FFTW3 (float)", DependencyKind::Library, true, true, "fftw-3.3.10-sse2-avx",
         "Core FFT & DSP engine"},
        {"libharu", DependencyKind::Library, false, false, "NOT FOUND", "PDF report export"},
        {"hackrf_transfer", DependencyKind::Tool, true, false, "NOT FOUND IN PATH",
         "HackRF I/Q capture & replay"},
        {"a-very-long-component-name", DependencyKind::Library, false, true,
         "a detail text that is longer than 28", "Long"},
    };
    // The parentheses matter: braces would build a two-character string from 74 and '='.
    const std::string rule(74, '=');
    const std::string expected =
        rule + "\nOrvane-Client V3\n" + rule + "\n" +
        "  [OK     ] (REQ) FFTW3 (float)      | fftw-3.3.10-sse2-avx         | Core FFT & DSP "
        "engine\n"
        "  [OPTIONAL] (OPT) libharu            | NOT FOUND                    | PDF report export\n"
        "  [MISSING] (REQ) hackrf_transfer    | NOT FOUND IN PATH            | HackRF I/Q capture "
        "& replay\n"
        "  [OK     ] (OPT) a-very-long-component-name | a detail text that is longer than 28 | "
        "Long\n"
        "  [AUTO  ] Hardware: RAM 8.0 GB Auto (Unlimited) | CPU 2 cores (x) | GPU: Auto (CPU)\n" +
        rule + "\n";
    // The caller supplies only the hardware text; the "[AUTO  ] Hardware: " prefix and the closing
    // rule come from the formatter.
    EXPECT_EQ(format_dependency_table(
                  rows, "RAM 8.0 GB Auto (Unlimited) | CPU 2 cores (x) | GPU: Auto (CPU)"),
              expected);
}

TEST(DependencyTable, RowsInTheirOrder) {
    const auto rows = check_and_list_dependencies(false);
    // A fatal check, because the fixed indexes below would read past the end of a shorter list.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_TRUE(rows[0].required);
    EXPECT_TRUE(rows[0].available);
    EXPECT_EQ(rows[0].purpose, "Core FFT & DSP engine");
    EXPECT_EQ(rows[1].purpose, "Desktop GUI (optional in --headless mode)");
    EXPECT_EQ(rows[8].purpose, "Optional OpenCL GPU device detection");
    EXPECT_EQ(rows[9].name, "hackrf_transfer");
    EXPECT_TRUE(rows[9].required);
    EXPECT_EQ(rows[10].name, "hackrf_sweep");
    EXPECT_FALSE(rows[10].required);
    // Rows 1 to 8 are all optional; only the first row and hackrf_transfer at index 9 are
    // required.
    for (std::size_t i = 1; i < 9; ++i)
        EXPECT_FALSE(rows[i].required) << i;
    // A missing library is "NOT FOUND"; one that is there has a version or "installed".
    for (std::size_t i = 0; i < 9; ++i) {
        // Comparing the two booleans checks both directions: a missing library must say "NOT
        // FOUND", and a present one must not. Rows 9 and 10, the HackRF tools, are outside this
        // loop.
        EXPECT_EQ(rows[i].available, rows[i].detail != "NOT FOUND")
            << rows[i].name << ": " << rows[i].detail;
    }
    // Serial NMEA receivers are read through termios, which every Linux build has.
    EXPECT_EQ(rows[5].name, "termios");
    EXPECT_TRUE(rows[5].available);
    EXPECT_EQ(rows[5].detail, "installed");
    EXPECT_EQ(rows[5].purpose, "Direct Serial NMEA GPS");
}

// The program itself, run as a child: exit statuses and what reaches which
// stream are part of its interface.
TEST(DependencyTable, ToolkitRowShowsThePatchLevelBuiltAgainst) {
    const auto rows = check_and_list_dependencies(false);
    ASSERT_EQ(rows.size(), 11u);
    // An empty patch level stands for a build without the toolkit, so row 1 must be unavailable
    // exactly then. The test therefore holds for both kinds of build.
    const std::string patch = toolkit_patch_level();
    EXPECT_EQ(rows[1].available, !patch.empty());
    if (!patch.empty()) {
        EXPECT_EQ(rows[1].detail, patch);
        // rfind with position 0 is a prefix test, so any patch level in the 8.6 series passes.
        EXPECT_EQ(patch.rfind("8.6.", 0), 0u) << patch;
    }
    // The chart row names cairo's version, "1.16.0" style, when it is linked.
    if (rows[2].available) {
        EXPECT_EQ(rows[2].name, "cairo");
        // Two dots mean three version parts; the numbers themselves depend on the cairo in use.
        EXPECT_EQ(std::count(rows[2].detail.begin(), rows[2].detail.end(), '.'), 2)
            << rows[2].detail;
    }
}

// Runs the built program with a controlled environment. GoogleTest makes a new fixture for each
// test, so the cache directory is fresh per test but shared by the run() calls within it.
class ProgramRun : public ::testing::Test {
  protected:
    // An empty string and nullopt are different inputs: the first sets the variable to nothing,
    // the second removes it.
    struct Env {
        const char* name;
        std::optional<std::string> value;  // nullopt: unset
    };
    // The program keeps FFTW wisdom under the cache directory: the tests give
    // it one of their own.
    test::TempDir cache_dir;

    // Changes this process's own environment for the child to inherit, waits for the child, then
    // restores it. Name each variable at most once and leave XDG_CACHE_HOME out: old values are
    // put back front to back, so a repeated name would not return to its first value.
    platform::RunOutput run(const std::vector<std::string>& args, std::vector<Env> env = {}) {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        const std::string cache = cache_dir.path().string();
        env.push_back({"XDG_CACHE_HOME", cache});
        for (const auto& e : env) {
            const char* old = std::getenv(e.name);
            // Copied into a string before setenv, which may invalidate the pointer from getenv. A
            // variable that was not set is remembered as nullopt, so that it is removed again and
            // not left empty.
            saved.emplace_back(e.name, old ? std::optional<std::string>(old) : std::nullopt);
            if (e.value) {
                ::setenv(e.name, e.value->c_str(), 1);
            } else {
                ::unsetenv(e.name);
            }
        }
        platform::RunRequest req;
        req.argv = {std::string(ORVANE_BINARY_DIR) + "/orvane-client-v3.bin"};
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        req.timeout_sec = 60;
        auto r = platform::run_capture(req);
        for (const auto& [name, old] : saved) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(r.started()) << r.error;
        return r.output;
    }
};

TEST_F(ProgramRun, CheckDepsPrintsTheTableUnlessSilent) {
    auto table = run({"--check-deps"});
    EXPECT_EQ(table.status.exit_code, 0);
    EXPECT_EQ(table.out.rfind(std::string(74, '=') + "\nOrvane-Client V3\n", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("  [AUTO  ] Hardware: RAM "), std::string::npos);
    EXPECT_EQ(table.err, "");

    auto silent = run({"--check-deps", "--silent"});
    EXPECT_EQ(silent.status.exit_code, 0);
    EXPECT_EQ(silent.out, "");

    // --check-deps wins over --self-test, so the output must equal the plain table with no report
    // added.
    auto with_self_test = run({"--check-deps", "--self-test"});
    EXPECT_EQ(with_self_test.status.exit_code, 0);
    EXPECT_EQ(with_self_test.out, table.out);
}

TEST_F(ProgramRun, BadCommandLinesPrintOnlyUsageAndErrorAndExit2) {
    // Only the first list spells out its type, and the element type of the whole range is deduced
    // from it. The cases are an unknown option, a value that is not a number, two options that
    // exclude each other, a prefix shared by several options such as --silent and --self-test, and
    // an unaccepted choice.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 {"--lna", "x"},
                                                 {"--gpu", "--cpu"},
                                                 {"--s"},
                                                 {"--engine", "x"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status.exit_code, 2) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_NE(r.err.find("usage: "), std::string::npos);
        // The message must name the offending option, which is the first argument in each case.
        EXPECT_NE(r.err.find(args.front()), std::string::npos) << r.err;
    }
    // An argument starting with @ names a settings file. A missing file also exits with 2, but
    // prints one line of its own in place of the usage text, so stderr is compared whole.
    auto missing = run({"--check-deps", "@/nonexistent/settings.txt"});
    EXPECT_EQ(missing.status.exit_code, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "[!] Config file not found: /nonexistent/settings.txt\n");
}

TEST_F(ProgramRun, ProgramNameComesFromOrvaneProg) {
    auto preset = run({"--bogus"}, {{"ORVANE_PROG", std::string("/opt/elsewhere/prog")}});
    EXPECT_EQ(preset.err.rfind("usage: /opt/elsewhere/prog ", 0), 0u) << preset.err;
    // An empty value does not count as a name, and the built-in "Orvane-Client" is used.
    auto empty = run({"--bogus"}, {{"ORVANE_PROG", std::string()}});
    EXPECT_EQ(empty.err.rfind("usage: Orvane-Client ", 0), 0u) << empty.err;
    auto unset = run({"--bogus"}, {{"ORVANE_PROG", std::nullopt}});
    // Searched for anywhere and not as a prefix, because the binary's name may follow a build
    // directory that differs between machines.
    EXPECT_NE(unset.err.find("orvane-client-v3.bin [-h]"), std::string::npos) << unset.err;
}

TEST_F(ProgramRun, HelpExitsZero) {
    // The password is put in the environment so that the last check can prove the help text does
    // not show it, for example as an option's default.
    auto r = run({"--help"}, {{"ORVANE_UPSTREAM_PASSWORD", std::string("s3cr3t-pw")}});
    EXPECT_EQ(r.status.exit_code, 0);
    EXPECT_NE(r.out.find("Compute & Hardware:"), std::string::npos);
    EXPECT_EQ(r.out.find("s3cr3t-pw"), std::string::npos);
}

TEST_F(ProgramRun, OddEnvironmentValuesFollowTheirDefaults) {
    // Blanks and upper case are accepted, so this acts like --gpu. The expected fallback assumes a
    // machine on which the program finds no usable GPU.
    auto gpu = run({"--check-deps"}, {{"ORVANE_COMPUTE", std::string("  GPU ")}});
    EXPECT_EQ(gpu.status.exit_code, 0);
    EXPECT_NE(gpu.out.find("[!] --gpu requested, but no "), std::string::npos) << gpu.out;
    EXPECT_NE(gpu.out.find("Compute: GPU Requested -> CPU Fallback"), std::string::npos) << gpu.out;

    // Unknown words and a core count that is not a number are passed over without a message,
    // leaving the automatic choice.
    auto fast = run({"--check-deps"}, {{"ORVANE_COMPUTE", std::string("fast")},
                                       {"ORVANE_CPU_CORES", std::string("abc")}});
    EXPECT_EQ(fast.status.exit_code, 0);
    EXPECT_EQ(fast.err, "");
    EXPECT_NE(fast.out.find("GPU: Auto (CPU)"), std::string::npos) << fast.out;

    auto cpu = run({"--check-deps", "--cpu"}, {{"ORVANE_CPU_CORES", std::string("")}});
    EXPECT_NE(cpu.out.find("Compute: CPU Only (--cpu)"), std::string::npos) << cpu.out;
}

TEST_F(ProgramRun, SelfTestRunsAloneAfterTheTable) {
    // --silent removes the dependency table but not the report, and --headless does not start the
    // service. The report's rule is 78 characters wide against the table's 74, so the prefix check
    // tells them apart.
    auto silent = run({"--self-test", "--headless", "--silent"});
    EXPECT_EQ(silent.status.exit_code, 0);
    EXPECT_EQ(silent.out.rfind(std::string(78, '=') + "\nOrvane-Client V3\n", 0), 0u) << silent.out;
    EXPECT_NE(silent.out.find("OVERALL RESULT: ALL CHECKS PASSED"), std::string::npos);
    EXPECT_EQ(silent.out.find("[AUTO  ]"), std::string::npos);
    // The measured plans were kept for the next start.
    EXPECT_TRUE(std::filesystem::exists(cache_dir.path() / "orvane-client-v3" / "fftwf.wisdom"));

    auto loud = run({"--self-test"});
    EXPECT_EQ(loud.status.exit_code, 0);
    const auto table_end = loud.out.find("  [AUTO  ] Hardware: ");
    const auto report = loud.out.find("20 MHz IQ Dump: FFT=20000 pts");
    // Fatal because npos is the largest value: with the report missing, the comparison below would
    // still pass.
    ASSERT_NE(table_end, std::string::npos);
    ASSERT_NE(report, std::string::npos);
    EXPECT_LT(table_end, report);
}

TEST_F(ProgramRun, OneShotRadioChecks) {
    // The real tools without a board: their own error, exit status 1.
    if (platform::find_on_path("hackrf_transfer")) {
        // With --silent the error is the only output, so the whole text can be compared. These two
        // runs need a machine with no board attached.
        auto h = run({"--verify-harmonic-mhz", "915", "--silent"});
        EXPECT_EQ(h.status.exit_code, 1);
        EXPECT_EQ(h.out,
                  "[!] Harmonic verification failed: hackrf_transfer failed: hackrf_open() failed: "
                  "HackRF not found (-5)\n");
        auto s = run({"--capture-spur-mask", (cache_dir.path() / "m.json").string(), "--silent"});
        EXPECT_EQ(s.status.exit_code, 1);
        EXPECT_EQ(s.out,
                  "[!] Spur mask capture failed: hackrf_sweep failed: hackrf_open() failed: HackRF "
                  "not found (-5)\n");
    }
    // The simulated radio: a real carrier drops one dB per dB of gain.
    const std::string sim = std::string(ORVANE_BINARY_DIR) + "/sim-bin:" + std::getenv("PATH");
    auto ok = run({"--verify-harmonic-mhz", "915", "--lna", "16", "--silent"},
                  {{"PATH", sim}, {"HACKRF_SIM_SPEED", std::string("0")}});
    EXPECT_EQ(ok.status.exit_code, 0) << ok.out;
    // Only the heading and the verdict are fixed; the measurements after them are left open.
    EXPECT_EQ(ok.out.rfind(
                  "[Orvane-Client V3] Gain-Step Harmonic Check @ 915 MHz\n  Verdict : REAL_RF", 0),
              0u)
        << ok.out;
    const std::string mask = (cache_dir.path() / "spurs.json").string();
    // The 1200 to 1300 MHz range is chosen to contain the simulator's spur at 1250 MHz.
    auto cap = run({"--capture-spur-mask", mask, "--start-mhz", "1200", "--stop-mhz", "1300",
                    "--lna", "16", "--silent"},
                   {{"PATH", sim},
                    {"HACKRF_SIM_SPEED", std::string("0")},
                    {"HACKRF_SIM_50OHM", std::string("1")}});
    EXPECT_EQ(cap.status.exit_code, 0) << cap.out;
    EXPECT_EQ(cap.out.rfind("[Orvane-Client V3] Saved ", 0), 0u) << cap.out;
    // The number of spurs stands between the two checked ends of the line and is deliberately not
    // tested.
    EXPECT_TRUE(cap.out.ends_with(" internal spurs to " + mask + "\n"));
    // The 50-ohm load leaves the simulator's 1250 MHz spur and nothing else.
    std::ifstream saved(mask);
    // `auto` makes a copy here, so the list outlives the temporary document it is taken from.
    const auto spurs = nlohmann::json::parse(saved)["spurs"];
    // The loop below would pass without checking anything on an empty list. Each entry must lie
    // between 1249.5 and 1250.5 MHz.
    ASSERT_FALSE(spurs.empty());
    for (const auto& s : spurs)
        EXPECT_NEAR(s["freq_mhz"].get<double>(), 1250.0, 0.5) << s;
}

TEST_F(ProgramRun, DesktopWithoutADisplayOrToolkitSaysSoAndFails) {
    // Without a display the desktop cannot open, with or without the toolkit
    // in the build; either way one line names the other run modes.
    auto gui = run({"--silent"}, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(gui.status.exit_code, 1);
    EXPECT_EQ(gui.out.rfind("[!] ", 0), 0u);
    // The first newline is also the last character, which means exactly one line. Empty output
    // would satisfy this comparison too, but the prefix check above rules it out.
    EXPECT_EQ(gui.out.find('\n'), gui.out.size() - 1) << gui.out;
    EXPECT_NE(gui.out.find("Run with --headless/--service, --check-deps, or --self-test"),
              std::string::npos);
}

}  // namespace
}  // namespace orvane::app
