/*
 * Feeds literal argument lists to the command-line parser and checks which of three outcomes comes
 * back: settings, an error text or the help text. The parse helper returns the raw outcome, while
 * parsed expects success and hands on the settings alone. The option table is checked for unique
 * names and matching exclusions, and the help test walks the same table, so a new row is covered
 * by both without a change here. Environment defaults are passed in as a struct, empty unless a
 * test fills it.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::options {
namespace {

using Args = std::vector<std::string>;

// The fixed program name matters: the error test looks for it in both the usage line and the error
// line.
ParseOutcome parse(const Args& args, EnvironmentDefaults env = {}) {
    return parse_command_line(args, "orvane-client-v3.bin", env);
}

CliSettings parsed(const Args& args, EnvironmentDefaults env = {}) {
    ParseOutcome r = parse(args, env);
    // EXPECT is used because ASSERT needs a function that returns void. After a failed parse the
    // settings are still returned, so the caller's checks go on and may add failures of their own;
    // the first message carries the parser's text.
    EXPECT_EQ(r.kind, ParseOutcome::Kind::Parsed) << r.text;
    return r.settings;
}

TEST(OptionTable, NamesAreUniqueAndEveryPairPointsBack) {
    std::set<std::string_view> names;
    for (const auto& o : option_table()) {
        // Names and aliases go into one set, so an alias that equals another option's name fails
        // as well.
        EXPECT_TRUE(names.insert(o.name).second) << o.name;
        if (!o.alias.empty()) {
            EXPECT_TRUE(names.insert(o.alias).second) << o.alias;
        }
        if (o.exclusive_with.empty())
            continue;
        // Exclusion must be mutual: if row A names B, some row named B has to name A.
        bool back = false;
        for (const auto& p : option_table())
            back = back || (p.name == o.exclusive_with && p.exclusive_with == o.name);
        EXPECT_TRUE(back) << o.name;
    }
}

TEST(ParseCommandLine, DefaultsMatchTheTable) {
    const CliSettings s = parsed({});
    EXPECT_EQ(s.engine, "20mhz-iq");
    EXPECT_EQ(s.scope, "full-band");
    EXPECT_FALSE(s.single_pass);
    EXPECT_DOUBLE_EQ(s.stall_timeout, 45.0);
    EXPECT_EQ(s.log_dir, "scan_logs");
    EXPECT_DOUBLE_EQ(s.bin1_freq, 19.0);
    EXPECT_DOUBLE_EQ(s.input_bw, 4.0);
    EXPECT_FALSE(s.auto_compare.has_value());
    EXPECT_TRUE(s.silent_compare);
    EXPECT_DOUBLE_EQ(s.start_mhz, 1.0);
    EXPECT_DOUBLE_EQ(s.stop_mhz, 6000.0);
    EXPECT_EQ(s.lna, 40);
    EXPECT_EQ(s.vga, 20);
    EXPECT_DOUBLE_EQ(s.power_thresh, -55.0);
    EXPECT_DOUBLE_EQ(s.merge_res, 0.01);
    EXPECT_EQ(s.fft20_size, 40000);
    EXPECT_TRUE(s.peak_center);
    EXPECT_EQ(s.max_pending_blocks, 16);
    EXPECT_TRUE(s.fade);
    EXPECT_EQ(s.fade_passes, 2);
    EXPECT_TRUE(s.sig_file.empty());
    EXPECT_DOUBLE_EQ(s.match_thresh, 55.0);
    EXPECT_EQ(s.gps_mode, "none");
    EXPECT_EQ(s.gpsd_port, 2947);
    EXPECT_FALSE(s.gps_lat.has_value());
    EXPECT_DOUBLE_EQ(s.gps_alt, 5.0);
    EXPECT_EQ(s.node_id, "hackrf-node-headless");
    EXPECT_EQ(s.tls_min_version, "Auto (TLS 1.2+)");
    EXPECT_EQ(s.offline_spool, "auto");
    EXPECT_EQ(s.offline_spool_max, 5000);
    EXPECT_TRUE(s.rf_diag);
    EXPECT_EQ(s.spur_mask_mode, "tag");
    EXPECT_DOUBLE_EQ(s.spur_mask_tol, 0.5);
    EXPECT_EQ(s.compute, "auto");
    EXPECT_EQ(s.cpu_cores, 0);
}

TEST(ParseCommandLine, ValuesPrefixesAliasesAndRepeats) {
    // One list covers many forms. The second --lna wins (24, not 8), " 30 " loses its blanks, and
    // "+3" reads as 3. --stat and --cpu-c are shortened names that must still find status_interval
    // and cpu_cores. The two --sig-file values are collected in order rather than replaced. The
    // --config pair is accepted, and the --single-pass after it still takes effect.
    const CliSettings s = parsed({"--lna",
                                  "8",
                                  "--lna=24",
                                  "--vga",
                                  " 30 ",
                                  "--stat",
                                  "0",
                                  "--service",
                                  "--quiet",
                                  "--sig-file",
                                  "98:a.bin",
                                  "--sig-file=100:b.bin",
                                  "--gps-lat",
                                  "-33.5",
                                  "--gps-lon=-70",
                                  "--password",
                                  "pw",
                                  "--only-match",
                                  "--cpu-c",
                                  "+3",
                                  "--tls-mode",
                                  "Pinned Server Cert / Custom CA",
                                  "--rf-diag",
                                  "--no-rf-diag",
                                  "--config",
                                  "ignored.txt",
                                  "--single-pass"});
    EXPECT_EQ(s.lna, 24);
    EXPECT_EQ(s.vga, 30);
    EXPECT_DOUBLE_EQ(s.status_interval, 0.0);
    EXPECT_TRUE(s.headless);
    EXPECT_TRUE(s.silent);
    EXPECT_EQ(s.sig_file, (std::vector<std::string>{"98:a.bin", "100:b.bin"}));
    EXPECT_DOUBLE_EQ(*s.gps_lat, -33.5);
    EXPECT_DOUBLE_EQ(*s.gps_lon, -70.0);
    // A value may start with a minus sign when it reads as a number, even without a leading zero.
    // Compare "-7-0" in the error cases, which is no number and so leaves --power-thresh without
    // its argument.
    EXPECT_DOUBLE_EQ(parsed({"--gps-alt", "-.5"}).gps_alt, -0.5);
    EXPECT_DOUBLE_EQ(parsed({"--power-thresh", "-70"}).power_thresh, -70.0);
    EXPECT_EQ(s.upstream_password, "pw");
    EXPECT_TRUE(s.matches_only);
    EXPECT_EQ(s.cpu_cores, 3);
    EXPECT_EQ(s.tls_mode, "Pinned Server Cert / Custom CA");
    EXPECT_FALSE(s.rf_diag);  // not an exclusive pair: the last one wins
    EXPECT_TRUE(s.single_pass);
}

TEST(ParseCommandLine, ThreeStateAndPairedFlags) {
    // With neither switch the value stays unset, as the defaults test checks, so "not given" can
    // be told from an explicit no.
    EXPECT_EQ(parsed({"--auto-compare"}).auto_compare, std::optional<bool>(true));
    EXPECT_EQ(parsed({"--no-auto-compare"}).auto_compare, std::optional<bool>(false));
    EXPECT_FALSE(parsed({"--verbose-compare"}).silent_compare);
    // Repeating one side of an exclusive pair is no conflict; only mixing --amp with --no-amp is
    // an error.
    EXPECT_TRUE(parsed({"--amp", "--amp"}).amp);
    EXPECT_FALSE(parsed({"--no-peak-center"}).peak_center);
    EXPECT_FALSE(parsed({"--no-fade"}).fade);
    EXPECT_TRUE(parsed({"--baseline"}).baseline);
}

TEST(ParseCommandLine, EffectiveComputeMode) {
    EXPECT_EQ(parsed({}).effective_compute_mode(), "auto");
    EXPECT_EQ(parsed({"--compute", "gpu"}).effective_compute_mode(), "gpu");
    // The short --cpu and --gpu switches win over whatever --compute says.
    EXPECT_EQ(parsed({"--compute", "gpu", "--cpu"}).effective_compute_mode(), "cpu");
    EXPECT_EQ(parsed({"--compute", "cpu", "--gpu"}).effective_compute_mode(), "gpu");
}

TEST(ParseCommandLine, EnvironmentSuppliesDefaultsThatSwitchesOverride) {
    EnvironmentDefaults env;
    env.compute = "gpu";
    env.cpu_cores = 6;
    env.upstream_password = "from-env";
    const CliSettings s = parsed({}, env);
    EXPECT_EQ(s.compute, "gpu");
    EXPECT_EQ(s.cpu_cores, 6);
    EXPECT_EQ(s.upstream_password, "from-env");
    const CliSettings o =
        parsed({"--compute", "auto", "--cpu-cores", "2", "--upstream-password", "x"}, env);
    EXPECT_EQ(o.compute, "auto");
    EXPECT_EQ(o.cpu_cores, 2);
    EXPECT_EQ(o.upstream_password, "x");
}

TEST(ParseCommandLine, ErrorsNameTheSwitch) {
    struct Case {
        Args args;
        const char* message;
    };
    // Each message is searched for as a substring, so it may stop early: the --s case leaves out
    // the list of candidates. For exclusive pairs the later switch is the one reported, so --gpu
    // --cpu blames --cpu.
    const Case cases[] = {
        {{"--lna", "abc"}, "argument --lna: invalid int value: 'abc'"},
        {{"--lna", "8.5"}, "argument --lna: invalid int value: '8.5'"},
        {{"--stall-timeout", "soon"}, "argument --stall-timeout: invalid float value: 'soon'"},
        {{"--engine", "fast"}, "argument --engine: invalid choice: 'fast'"},
        {{"--compute", "GPU"}, "argument --compute: invalid choice: 'GPU'"},
        {{"--lna"}, "argument --lna: expected one argument"},
        {{"--node-id", "--headless"}, "argument --node-id: expected one argument"},
        {{"--power-thresh", "-7-0"}, "argument --power-thresh: expected one argument"},
        {{"--gpu", "--cpu"}, "argument --cpu: not allowed with argument --gpu"},
        {{"--single-pass", "--continuous"},
         "argument --continuous: not allowed with argument --single-pass"},
        {{"--amp", "--no-amp"}, "argument --no-amp: not allowed with argument --amp"},
        {{"--s"}, "ambiguous option: --s could match"},
        {{"--he"}, "ambiguous option: --he could match --help"},
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"stray", "-x"}, "unrecognized arguments: stray -x"},
        {{"@roof"}, "unrecognized arguments: @roof"},
        {{"--amp=1"}, "argument --amp: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        ParseOutcome r = parse(c.args);
        ASSERT_EQ(r.kind, ParseOutcome::Kind::Error) << c.args.front();
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.text.rfind("usage: orvane-client-v3.bin", 0), 0u) << r.text;
        EXPECT_NE(r.text.find(std::string("orvane-client-v3.bin: error: ") + c.message),
                  std::string::npos)
            << r.text;
    }
}

TEST(ParseCommandLine, HelpListsEveryGroupAndSwitchButNoSecret) {
    EnvironmentDefaults env;
    env.upstream_password = "hunter2-secret";
    // Help is expected in four ways: in full, as -h, shortened after valid switches, and even next
    // to an unknown switch, where it takes precedence over the error.
    for (const Args& args :
         {Args{"--help"}, Args{"-h"}, Args{"--lna", "8", "--hel"}, Args{"--bogus", "-h"}}) {
        ParseOutcome r = parse(args, env);
        ASSERT_EQ(r.kind, ParseOutcome::Kind::Help) << args.front();
        EXPECT_EQ(r.text.find("hunter2-secret"), std::string::npos);
        EXPECT_NE(r.text.find("Orvane-Client V3"), std::string::npos);
        for (std::string_view g : option_groups())
            EXPECT_NE(r.text.find(std::string(g) + ":"), std::string::npos) << g;
        for (const auto& o : option_table()) {
            // The help text is searched for as one unbroken string, so wrapping it over several
            // lines in the output would fail here.
            EXPECT_NE(r.text.find(std::string(o.help)), std::string::npos) << o.name;
            EXPECT_NE(r.text.find(std::string(o.name)), std::string::npos) << o.name;
        }
    }
}

}  // namespace
}  // namespace orvane::options
