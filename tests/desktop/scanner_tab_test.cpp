// Tab 4 driven in-process under the test's virtual X server: its layout read
// back from the widgets, and live scans against the simulated radio on PATH.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "desktop/discovery_tree.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"
#include "gui_pump.h"
#include "platform/process.h"
#include "radio/hackrf_command.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace {

namespace sui = scanner_ui;

// Child processes of this test named like a HackRF tool.
std::vector<std::string> running_radio_tools() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && comm.rfind("hackrf", 0) == 0 && state != "Z")
            found.push_back(comm);
    }
    return found;
}

// The sweep's place in "20MHz Sweep 2431.0 MHz"; nothing for another text,
// such as the "20MHz Sweep (-w 5000 Hz)" shown before the first line.
std::optional<double> sweep_position_mhz(const std::string& activity) {
    const std::string head = "20MHz Sweep ";
    const std::string tail = " MHz";
    if (activity.size() <= head.size() + tail.size() || activity.rfind(head, 0) != 0 ||
        activity.compare(activity.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string number =
        activity.substr(head.size(), activity.size() - head.size() - tail.size());
    const std::size_t dot = number.find('.');
    if (dot == std::string::npos || dot + 2 != number.size() ||
        number.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return std::stod(number);
}

class ScannerTab : public test::ScannerFixture {
  protected:
    ScannerTab() : ScannerFixture("orvane-scanner-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        if (!HasFatalFailure())
            make_app();
    }

    std::vector<std::string> texts_of_children(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& w : list(get({"winfo", "children", parent}))) {
            const std::string cls = get({"winfo", "class", w});
            if (cls == "TLabel" || cls == "TCheckbutton" || cls == "TButton")
                out.push_back(get({w, "cget", "-text"}));
        }
        return out;
    }
    // Where the I/Q engine captures: the working directory, which is the test's.
    std::filesystem::path step_file() const { return dir.path() / radio::DESKTOP_STEP_FILE; }
    std::vector<std::string> tree_rows() {
        std::vector<std::string> rows;
        for (const auto& tier : list(get({sui::TREE, "children", ""})))
            for (const auto& row : list(get({sui::TREE, "children", tier})))
                rows.push_back(row);
        return rows;
    }
};

TEST_F(ScannerTab, SettingsRowsLabelsAndDefaults) {
    EXPECT_EQ(get({sui::SETTINGS, "cget", "-text"}),
              " Unified Live Scanner — 20 MHz FFT Dump & Accurate 1 MHz Sub-Band Matcher (v2.0) ");
    const std::string s = sui::SETTINGS;
    const std::vector<std::vector<std::string>> rows = {
        {"Scan Scope:", "Start (MHz):", "Stop (MHz):", "Engine:"},
        {"Power Thresh (dB):", "Merge Res (MHz):", "Match Thresh (%):", "LNA (dB):", "VGA (dB):",
         "RF Amp (+14 dB)", "Bias-Tee"},
        {"20MHz FFT Res:", "1MHz Slice Step:", "Min Peak SNR (dB):", "Peak-Center 1MHz Slices",
         "Trim 2MHz Filter Edges (16MHz step)", "Dump 20MHz FFT (.npz)"},
        {"Continuous Loop", "Baseline Pass 1 (alert only on NEW signals after Pass 1)",
         "Live 1 MHz Signature Matching (Input Sources)", "Legacy Sweep IQ Verify"},
        {"Auto-open Live Monitor Window", "Fade Out Inactive After:", "missed passes",
         "Input Source BW: 4 MHz -> Resampled to 1 MHz Scanner Slices"},
        {"RF Diagnostics (2nd-Harm / Band / Stability)", "Capture 50Ω Spur Mask", "Load Mask",
         "Clear Mask", "Spur Mask: None"},
    };
    for (std::size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(texts_of_children(s + ".r" + std::to_string(r)), rows[r]) << "row " << r;

    // Defaults as the widgets show them.
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {sui::SCOPE_COMBO, "Full Band (1-6000 MHz)"},
        {sui::START_ENTRY, "1"},
        {sui::STOP_ENTRY, "6000"},
        {sui::ENGINE_COMBO, "20MHz IQ -> 1MHz FFT Match (TEST)"},
        {s + ".r1.power", "-55"},
        {s + ".r1.merge", "0.01"},
        {s + ".r1.match", "55"},
        {sui::LNA_COMBO, "40"},
        {s + ".r1.vga", "20"},
        {sui::FFT_COMBO, "40000 (500Hz/bin, 2000/MHz)"},
        {sui::STEP_COMBO, "0.5 MHz (50% overlap)"},
        {s + ".r2.snr", "6.0"},
        {sui::FADE_SPIN, "2"},
        {sui::SPUR_MODE_COMBO, "Tag INTERNAL_SPUR"},
    };
    for (const auto& [w, value] : defaults)
        EXPECT_EQ(get({w, "get"}), value) << w;
    // Check boxes: on, off.
    const std::vector<std::pair<std::string, std::string>> ticks = {
        {"amp", "0"}, {"bias_tee", "0"}, {"peak_center", "1"}, {"trim", "1"},
        {"dump", "0"}, {"continuous", "1"}, {"baseline", "0"}, {"sig_match", "0"},
        {"legacy_verify", "1"}, {"auto_monitor", "1"}, {"fade", "1"}, {"rf_diag", "1"}};
    for (const auto& [name, value] : ticks) {
        std::string path;
        for (int r = 0; r < 6 && path.empty(); ++r) {
            const std::string p = s + ".r" + std::to_string(r) + "." + name;
            if (tcl->widget_exists(p))
                path = p;
        }
        ASSERT_FALSE(path.empty()) << name;
        EXPECT_EQ(var(get({path, "cget", "-variable"}).c_str()), value) << name;
    }
    // Choice lists, in order; the combo boxes take no typed text.
    EXPECT_EQ(list(get({sui::SCOPE_COMBO, "cget", "-values"})),
              (std::vector<std::string>{"Custom Range (Start-Stop MHz)", "Targets + Harmonics",
                                        "Targets Only", "Full Band (1-6000 MHz)"}));
    EXPECT_EQ(list(get({sui::ENGINE_COMBO, "cget", "-values"})),
              (std::vector<std::string>{"20MHz IQ -> 1MHz FFT Match (TEST)",
                                        "20MHz Sweep -> 1MHz FFT Match (TEST)",
                                        "Hybrid Sweep -> 20MHz IQ Trigger",
                                        "hackrf_transfer (Legacy Step + Match)",
                                        "hackrf_sweep (Legacy Fast + Verify)"}));
    EXPECT_EQ(list(get({sui::LNA_COMBO, "cget", "-values"})),
              (std::vector<std::string>{"0", "8", "16", "24", "32", "40"}));
    EXPECT_EQ(list(get({sui::FFT_COMBO, "cget", "-values"})).size(), 4u);
    EXPECT_EQ(list(get({sui::STEP_COMBO, "cget", "-values"})),
              (std::vector<std::string>{"0.5 MHz (50% overlap)", "1.0 MHz (exact 1MHz)",
                                        "0.25 MHz (75% overlap)"}));
    for (const char* c : {sui::SCOPE_COMBO, sui::ENGINE_COMBO, sui::LNA_COMBO})
        EXPECT_EQ(get({c, "cget", "-state"}), "readonly") << c;
    EXPECT_EQ(std::stod(get({sui::FADE_SPIN, "cget", "-from"})), 1.0);
    EXPECT_EQ(std::stod(get({sui::FADE_SPIN, "cget", "-to"})), 20.0);
    EXPECT_EQ(get({sui::INFO_LABEL, "cget", "-foreground"}), "#005a9e");
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-foreground"}), "#333333");
}

TEST_F(ScannerTab, EnablingRulesFollowScopeAndEngine) {
    struct Case {
        const char* scope;
        bool entries_enabled;
    };
    for (const Case& c : {Case{"Custom Range (Start-Stop MHz)", true},
                          Case{"Targets + Harmonics", false}, Case{"Targets Only", false},
                          Case{"Full Band (1-6000 MHz)", false}}) {
        set(sui::SCOPE_VAR, c.scope);
        EXPECT_EQ(get({sui::START_ENTRY, "cget", "-state"}), c.entries_enabled ? "normal" : "disabled")
            << c.scope;
        EXPECT_EQ(get({sui::STOP_ENTRY, "cget", "-state"}), c.entries_enabled ? "normal" : "disabled")
            << c.scope;
    }
    struct EngineCase {
        const char* engine;
        bool verify_enabled;
    };
    for (const EngineCase& c :
         {EngineCase{"hackrf_sweep (Legacy Fast + Verify)", true},
          EngineCase{"20MHz IQ -> 1MHz FFT Match (TEST)", false},
          EngineCase{"20MHz Sweep -> 1MHz FFT Match (TEST)", false},
          EngineCase{"Hybrid Sweep -> 20MHz IQ Trigger", false},
          EngineCase{"hackrf_transfer (Legacy Step + Match)", false}}) {
        set(sui::ENGINE_VAR, c.engine);
        EXPECT_EQ(disabled(sui::LEGACY_VERIFY_CHECK), !c.verify_enabled) << c.engine;
    }
    // The info label follows the recording tab's bandwidth.
    set(sui::INPUT_BW_VAR, " 8 ");
    EXPECT_EQ(get({sui::INFO_LABEL, "cget", "-text"}),
              "Input Source BW: 8 MHz -> Resampled to 1 MHz Scanner Slices");
    set(sui::INPUT_BW_VAR, "");
    EXPECT_EQ(get({sui::INFO_LABEL, "cget", "-text"}),
              "Input Source BW: ? MHz -> Resampled to 1 MHz Scanner Slices");
    // The RF diagnostics box switches the analyzer on every change.
    set(sui::RF_DIAG_VAR, "0");
    EXPECT_FALSE(app->rf_diagnostics().enabled());
    set(sui::RF_DIAG_VAR, "1");
    EXPECT_TRUE(app->rf_diagnostics().enabled());
}

TEST_F(ScannerTab, ActionBarStatusStripTreeAndFeed) {
    EXPECT_EQ(texts_of_children(sui::ACTIONS),
              (std::vector<std::string>{"▶ Start Live Scan", "■ Stop Scan",
                                        "Run 20MHz->1MHz Self-Test (Offline)",
                                        "Verify Selected (IQ Match)", "Verify Real vs. Harmonic",
                                        "Monitor Window", "Clear", "Export PDF", "Export CSV",
                                        "Export KML", "Export CLI Switches (.txt)",
                                        "Export .service", "Logs Folder"}));
    // Everything can be pressed while idle but stop.
    for (const auto& w : list(get({"winfo", "children", sui::ACTIONS}))) {
        if (get({"winfo", "class", w}) != "TButton")
            continue;
        EXPECT_EQ(disabled(w), w == sui::STOP_BUTTON) << w;
        EXPECT_NE(get({w, "cget", "-command"}), "") << w;
    }
    EXPECT_EQ(get({sui::STATUS_LABEL, "cget", "-text"}),
              "State: Idle | Pass: 0 | Live: 0 | Logged: 0 | Matches: 0");
    EXPECT_EQ(get({sui::STATUS_LABEL, "cget", "-font"}), "Helvetica 9 bold");
    EXPECT_EQ(get({sui::PROGRESS, "cget", "-length"}), "180");
    EXPECT_EQ(get({sui::PROGRESS, "cget", "-maximum"}), "100");
    EXPECT_EQ(get({sui::GPS_LABEL, "cget", "-text"}), "GPS: No Fix (Configure in Tab 7)");

    EXPECT_EQ(get({sui::TREE_FRAME, "cget", "-text"}),
              " Real-Time 1 MHz Discovered Signals & Input Source Matches (Order, Power, "
              "Similarity & GPS) ");
    EXPECT_EQ(get({sui::TREE, "cget", "-height"}), "11");
    EXPECT_EQ(get({sui::TREE, "heading", "#0", "-text"}), "Order / Hierarchy");
    EXPECT_EQ(get({sui::TREE, "column", "#0", "-width"}), "165");
    const std::vector<std::string> columns = list(get({sui::TREE, "cget", "-columns"}));
    ASSERT_EQ(columns.size(), 12u);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const DiscoveryColumn& c = DISCOVERY_VALUE_COLUMNS[i];
        EXPECT_EQ(columns[i], c.id);
        EXPECT_EQ(get({sui::TREE, "heading", c.id, "-text"}), c.heading);
        EXPECT_EQ(get({sui::TREE, "column", c.id, "-width"}), std::to_string(c.width_px));
        EXPECT_EQ(get({sui::TREE, "column", c.id, "-anchor"}), c.left ? "w" : "center");
    }
    EXPECT_EQ(get({sui::TREE, "heading", "sig_match", "-text"}), "Signature Match (.bin)");
    EXPECT_EQ(get({sui::TREE, "column", "gps", "-width"}), "190");
    EXPECT_EQ(get({sui::TREE, "tag", "configure", "match_dup", "-foreground"}), "#b71c1c");
    EXPECT_EQ(get({sui::TREE, "tag", "configure", "fade2_pending", "-font"}),
              "Helvetica 9 italic");
    EXPECT_EQ(get({sui::TREE, "tag", "configure", "tier3", "-font"}), "Helvetica 9 bold");

    EXPECT_EQ(get({sui::FEED_FRAME, "cget", "-text"}),
              " Real-Time 20 MHz Dump & 1 MHz Signature Match Feed ");
    EXPECT_EQ(get({sui::FEED, "cget", "-width"}), "80");

    // Nothing is cut: every settings row and the action bar get the width
    // they ask for.
    tcl->call({App::NOTEBOOK, "select", sui::TAB});
    tcl->call({"update"});
    const std::string s = sui::SETTINGS;
    for (const std::string& row : {s + ".r0", s + ".r1", s + ".r2", s + ".r3", s + ".r4",
                                   s + ".r5", std::string(sui::ACTIONS)})
        EXPECT_LE(std::stoi(get({"winfo", "reqwidth", row})),
                  std::stoi(get({"winfo", "width", row})))
            << row;
    EXPECT_EQ(get({sui::FEED, "cget", "-height"}), "7");
}

TEST_F(ScannerTab, TargetScopesScanAroundTheRecordTabsTargets) {
    // A sweep engine cannot capture at discrete targets: the I/Q engine
    // takes over, one burst at the target (given twice, scanned once). The
    // burst's centre is nulled, so the target sits beside the scene's carrier.
    set(RecordTab::FREQ1_VAR, "430");
    set(RecordTab::FREQ2_VAR, " 430 ");
    set(sui::ENGINE_VAR, "20MHz Sweep -> 1MHz FFT Match (TEST)");
    set(sui::SCOPE_VAR, "Targets Only");
    set(sui::CONTINUOUS_VAR, "0");
    app->start_unified_scan();
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    test::pump_for(*tcl, 0.2);
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("[i] Scope 'Targets Only' uses discrete targets; switched to '20MHz IQ "
                        "-> 1MHz FFT Match (TEST)'."),
              std::string::npos)
        << feed;
    EXPECT_NE(feed.find("single-pass scan completed (1 20 MHz dumps)"), std::string::npos)
        << feed;
    bool carrier = false;
    for (const auto& e : app->tracker().history_snapshot())
        carrier = carrier || std::abs(e.freq_mhz - 433.92) < 0.05;
    EXPECT_TRUE(carrier) << feed;

    // Targets outside the radio's range leave nothing to scan.
    set(RecordTab::FREQ1_VAR, "0");
    set(RecordTab::FREQ2_VAR, "7000");
    answer_next_box();
    app->start_unified_scan();
    EXPECT_EQ(var("box_title"), "No Valid Frequencies");
    EXPECT_EQ(var("box_text"), "Target frequencies must be between 1 and 6000 MHz.");
    EXPECT_FALSE(app->is_scanning.load());
    EXPECT_EQ(app->scan_worker_count(), 0u);
}

TEST_F(ScannerTab, SinglePassIqScanPutsSimulatorSignalsIntoTheTree) {
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2420");
    set(sui::STOP_VAR, "2460");
    set(sui::CONTINUOUS_VAR, "0");
    tcl->call({sui::START_BUTTON, "invoke"});
    EXPECT_TRUE(app->is_scanning.load());
    EXPECT_TRUE(disabled(sui::START_BUTTON));
    EXPECT_FALSE(disabled(sui::STOP_BUTTON));

    // While it runs, the status names the capture step and the bar moves on.
    bool step_shown = false;
    double max_progress = 0.0;
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        step_shown = step_shown || get({sui::STATUS_LABEL, "cget", "-text"})
                                           .rfind("State: 20MHz Dump @ ", 0) == 0;
        max_progress = std::max(max_progress, std::stod(get({sui::PROGRESS, "cget", "-value"})));
        return !app->is_scanning.load() && app->scan_worker_count() == 0;
    }, 120.0)) << feed_text();
    EXPECT_TRUE(step_shown);
    EXPECT_GT(max_progress, 0.0);
    test::pump_for(*tcl, 0.3);  // the last drain's rows and labels
    // The scan-end reset empties the bar.
    EXPECT_EQ(std::stod(get({sui::PROGRESS, "cget", "-value"})), 0.0);
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("--- Starting Scan | Engine: 20MHz IQ -> 1MHz FFT Match (TEST) | Scope: "
                        "Custom Range (Start-Stop MHz) | Mode: Single Pass"),
              std::string::npos);
    EXPECT_NE(feed.find("[✓] 20 MHz -> 1 MHz single-pass scan completed (3 20 MHz dumps)"),
              std::string::npos)
        << feed;

    // The simulator's 16 MHz wide carrier at 2437 MHz is found, in rows under
    // their tier nodes, first tier first.
    const std::vector<std::string> rows = tree_rows();
    ASSERT_FALSE(rows.empty()) << feed;
    EXPECT_EQ(list(get({sui::TREE, "children", ""}))[0], "tier1");
    EXPECT_EQ(get({sui::TREE, "item", "tier1", "-text"}), "Tier 1: First Found (#1 - #3)");
    const std::string first = list(get({sui::TREE, "children", "tier1"}))[0];
    EXPECT_EQ(get({sui::TREE, "item", first, "-text"}), "#1 Signal (TIER1)");
    bool in_carrier = false;
    for (const auto& row : rows) {
        const std::vector<std::string> values = list(get({sui::TREE, "item", row, "-values"}));
        ASSERT_EQ(values.size(), 12u) << row;
        const double f = std::stod(values[0]);
        EXPECT_EQ(values[0].size() - values[0].find('.'), 5u) << values[0];  // four decimals
        EXPECT_EQ(row.rfind("sig_", 0), 0u);
        EXPECT_GE(f, 2420.0);
        EXPECT_LE(f, 2460.0);
        if (f > 2428.0 && f < 2446.0)
            in_carrier = true;
        EXPECT_EQ(values[8], "1") << row;            // first pass
        EXPECT_EQ(values[10], "No GPS Fix") << row;  // no GPS source yet
        EXPECT_GE(std::stoi(values[11]), 1) << row;  // hits
    }
    EXPECT_TRUE(in_carrier);

    // Status, tab label and buttons after the scan-end reset.
    const std::string n = std::to_string(rows.size());
    EXPECT_EQ(get({sui::STATUS_LABEL, "cget", "-text"}),
              "State: Idle | Pass: 1 | Live: " + n + " | Logged: " + n + " | Matches: 0");
    EXPECT_EQ(get({App::NOTEBOOK, "tab", sui::TAB, "-text"}),
              " 4. 20MHz->1MHz Scanner (" + n + "/" + n + ") ");
    EXPECT_FALSE(disabled(sui::START_BUTTON));
    EXPECT_TRUE(disabled(sui::STOP_BUTTON));
    EXPECT_TRUE(running_radio_tools().empty());
    EXPECT_FALSE(std::filesystem::exists(step_file()));

    // A picture of the tab with its detections, for a person to look at.
    tcl->call({App::NOTEBOOK, "select", sui::TAB});
    tcl->call({"update"});
    const std::filesystem::path shots = std::filesystem::path(ORVANE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    std::string error;
    platform::SpawnFault fault{};
    platform::ProcessOptions opts;
    auto shot = platform::ChildProcess::start(
        {"import", "-window", "root", (shots / "scanner_tab.png").string()}, opts, fault, error);
    if (shot)
        shot->wait_for(20.0);

    // Clear empties the tree, the feed and the counts; numbering restarts.
    tcl->call({sui::CLEAR_BUTTON, "invoke"});
    EXPECT_TRUE(tree_rows().empty());
    EXPECT_EQ(get({sui::TREE, "children", ""}), "");
    EXPECT_EQ(feed_text(), "\n");
    EXPECT_EQ(app->tracker().order_counter(), 0);
    EXPECT_EQ(get({sui::STATUS_LABEL, "cget", "-text"}),
              "State: Idle | Pass: 0 | Live: 0 | Logged: 0 | Matches: 0");
}

TEST_F(ScannerTab, StopMidCaptureEndsTheToolAndAStaleWorkerLeavesTheNextRunAlone) {
    // Every capture hangs, as with a stuck board: only a stop ends it.
    set_env("HACKRF_SIM_STALL_AFTER_SEC", "0");
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2420");
    set(sui::STOP_VAR, "2460");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [] { return !running_radio_tools().empty(); }, 20.0));
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return std::filesystem::exists(step_file()); }, 10.0));

    tcl->call({sui::STOP_BUTTON, "invoke"});
    EXPECT_FALSE(app->is_scanning.load());
    EXPECT_FALSE(disabled(sui::START_BUTTON));
    EXPECT_TRUE(disabled(sui::STOP_BUTTON));
    EXPECT_NE(feed_text().find("[!] Scanner stopped."), std::string::npos);
    // A second run starts at once, while the first worker may still be ending.
    app->start_unified_scan();
    ASSERT_TRUE(app->is_scanning.load());
    // The first worker ends (its tool terminated) and its reset is ignored:
    // the new run keeps its buttons.
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->scan_worker_count() == 1; }, 10.0));
    test::pump_for(*tcl, 0.3);
    EXPECT_TRUE(app->is_scanning.load());
    EXPECT_TRUE(disabled(sui::START_BUTTON));
    EXPECT_FALSE(disabled(sui::STOP_BUTTON));

    app->stop_unified_scan();
    ASSERT_TRUE(wait_idle(10.0));
    EXPECT_TRUE(running_radio_tools().empty());
    EXPECT_FALSE(std::filesystem::exists(step_file()));
    EXPECT_TRUE(tree_rows().empty());
}

TEST_F(ScannerTab, ContinuousSweepAgesPassesAndStopsCleanly) {
    set(sui::ENGINE_VAR, "20MHz Sweep -> 1MHz FFT Match (TEST)");
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2400");
    set(sui::STOP_VAR, "2480");
    app->start_unified_scan();
    // Several passes: rows appear, the carrier's among them (the monitor
    // window opens with the scan and slows the drains of a loaded machine),
    // and the pass count moves on.
    const auto carrier_row = [&] {
        for (const auto& row : tree_rows()) {
            const double f = std::stod(list(get({sui::TREE, "item", row, "-values"}))[0]);
            if (f > 2429.0 && f < 2445.0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return app->tracker().pass_count() >= 3 && carrier_row();
    }, 60.0)) << feed_text();
    // The desktop's own sweep loop runs, not the service's engine, and once
    // lines arrive its activity names where the sweep is.
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("--- Starting Scan | Engine: 20MHz Sweep -> 1MHz FFT Match (TEST) | "
                        "Scope: Custom Range (Start-Stop MHz) | Mode: Continuous Loop"),
              std::string::npos)
        << feed;
    EXPECT_EQ(feed.find("RF Engine started"), std::string::npos) << feed;
    const std::optional<double> at_mhz = sweep_position_mhz(app->scan_activity());
    ASSERT_TRUE(at_mhz) << app->scan_activity();
    EXPECT_GE(*at_mhz, 2400.0 - 10.0);
    EXPECT_LT(*at_mhz, 2480.0);
    const std::string status = get({sui::STATUS_LABEL, "cget", "-text"});
    const std::string state = status.substr(0, status.find(" | "));
    ASSERT_EQ(state.rfind("State: ", 0), 0u) << status;
    EXPECT_TRUE(sweep_position_mhz(state.substr(7))) << status;
    EXPECT_TRUE(carrier_row());

    tcl->call({sui::STOP_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(10.0));
    EXPECT_TRUE(running_radio_tools().empty());
    EXPECT_NE(get({sui::STATUS_LABEL, "cget", "-text"}).find("State: Idle"), std::string::npos);
}

}  // namespace
}  // namespace orvane::desktop

namespace orvane::desktop {
namespace {

TEST_F(ScannerTab, ClosingTheWindowMidScanEndsTheToolAndItsCapture) {
    set_env("HACKRF_SIM_STALL_AFTER_SEC", "0");
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "100");
    set(sui::STOP_VAR, "140");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [] { return !running_radio_tools().empty(); }, 20.0));
    const std::filesystem::path capture = step_file();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return std::filesystem::exists(capture); }, 10.0));

    ASSERT_TRUE(tcl->eval(get({"wm", "protocol", ".", "WM_DELETE_WINDOW"})));
    EXPECT_TRUE(app->closed());
    EXPECT_EQ(app->scan_worker_count(), 0u);
    EXPECT_TRUE(running_radio_tools().empty());
    EXPECT_FALSE(std::filesystem::exists(capture));
}

// The tree's structure, with entries made by hand: tier nodes in tier order
// whatever order their rows come in, rows updated in place, a tier node
// removed with its last row, the fade label and tag of a row.
TEST_F(ScannerTab, TierNodesKeepTheirOrderAndGoWithTheirLastRow) {
    auto entry = [](std::int64_t order, double key) {
        scan::DesktopDiscoveryEntry e;
        e.order = order;
        e.merge_key = key;
        e.freq_mhz = key;
        e.power_db = -40.0;
        e.max_db = -38.0;
        e.first_pass = 1;
        e.hits = 1;
        return e;
    };
    const std::string tree = sui::TREE;
    _insert_or_update_tree_entry(*tcl, tree, entry(7, 700.5), 2);
    _insert_or_update_tree_entry(*tcl, tree, entry(4, 400.25), 2);
    _insert_or_update_tree_entry(*tcl, tree, entry(1, 100.0), 2);
    _insert_or_update_tree_entry(*tcl, tree, entry(2, 2437.12), 2);
    EXPECT_EQ(list(get({sui::TREE, "children", ""})),
              (std::vector<std::string>{"tier1", "tier2", "tier3"}));
    EXPECT_EQ(list(get({sui::TREE, "children", "tier1"})),
              (std::vector<std::string>{"sig_100.0", "sig_2437.12"}));
    EXPECT_EQ(get({sui::TREE, "item", "tier2", "-text"}), "Tier 2: Early Found (#4 - #6)");
    EXPECT_EQ(get({sui::TREE, "item", "tier2", "-open"}), "1");
    EXPECT_EQ(get({sui::TREE, "item", "tier2", "-tags"}), "tier2");

    // An update keeps the row's place and shows the fade state.
    scan::DesktopDiscoveryEntry faded = entry(1, 100.0);
    faded.missed_passes = 1;
    faded.match_tag = "PRIMARY";
    _insert_or_update_tree_entry(*tcl, tree, faded, 2);
    EXPECT_EQ(list(get({sui::TREE, "children", "tier1"}))[0], "sig_100.0");
    EXPECT_EQ(get({sui::TREE, "item", "sig_100.0", "-text"}), "#1 Signal [fade 1/2]");
    EXPECT_EQ(get({sui::TREE, "item", "sig_100.0", "-tags"}), "fade1_primary");
    EXPECT_EQ(get({sui::TREE, "set", "sig_100.0", "sig_match"}), "PRIMARY");

    _remove_tree_entry(*tcl, tree, "sig_400.25");
    EXPECT_EQ(list(get({sui::TREE, "children", ""})),
              (std::vector<std::string>{"tier1", "tier3"}));
    _remove_tree_entry(*tcl, tree, "sig_100.0");
    EXPECT_EQ(get({sui::TREE, "exists", "tier1"}), "1");  // one row left in it
    _remove_tree_entry(*tcl, tree, "sig_404.0");          // no such row: nothing happens
    // A tier that comes back goes to its place again.
    _insert_or_update_tree_entry(*tcl, tree, entry(5, 500.0), 2);
    EXPECT_EQ(list(get({sui::TREE, "children", ""})),
              (std::vector<std::string>{"tier1", "tier2", "tier3"}));
}

}  // namespace
}  // namespace orvane::desktop

namespace orvane::desktop {
namespace {

// A carrier that goes off the air fades in the tree, pass by pass, and its
// row and tier node go once it has missed the fade limit of passes.
TEST_F(ScannerTab, ASignalThatGoesAwayFadesAndIsRemoved) {
    const std::filesystem::path scene = dir.path() / "scene.json";
    std::ofstream(scene) << R"({"seed": 3, "carriers": [)"
                         << R"({"name": "t", "freq_mhz": 2437.0, "level_db": -40, "kind": "tone"}]})";
    set_env("HACKRF_SIM_SCENE", scene.string());
    // Each capture takes a second, so every pass's state is on screen long
    // enough to be seen between the tree's refreshes.
    set_env("HACKRF_SIM_START_DELAY_SEC", "1");
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2430");  // one capture step per pass, centred on 2440 MHz
    set(sui::STOP_VAR, "2440");
    set(sui::FFT_VAR, "4000 (5kHz/bin, 200/MHz)");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return !tree_rows().empty(); }, 60.0))
        << feed_text();
    const std::string row = tree_rows().front();
    EXPECT_NEAR(std::stod(list(get({sui::TREE, "item", row, "-values"}))[0]), 2437.0, 0.05);

    // The carrier goes off the air for the captures that follow.
    std::ofstream(scene, std::ios::trunc) << R"({"seed": 3, "carriers": []})";
    bool fade_shown = false;
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        if (get({sui::TREE, "exists", row}) == "1" &&
            get({sui::TREE, "item", row, "-text"}) == "#1 Signal [fade 1/2]") {
            fade_shown = true;
            EXPECT_EQ(get({sui::TREE, "item", row, "-tags"}), "fade1_normal");
        }
        return get({sui::TREE, "exists", row}) == "0";
    }, 90.0)) << feed_text();
    EXPECT_TRUE(fade_shown);
    EXPECT_EQ(get({sui::TREE, "exists", "tier1"}), "0");
    app->stop_unified_scan();
    ASSERT_TRUE(wait_idle(10.0));
}

TEST_F(ScannerTab, ContinuousLegacySweepCountsItsPasses) {
    // This engine reaches no idle point between lines: the status strip's
    // pass count follows its wraps.
    set(sui::ENGINE_VAR, "hackrf_sweep (Legacy Fast + Verify)");
    set(sui::LEGACY_VERIFY_VAR, "0");
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2400");
    set(sui::STOP_VAR, "2480");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->tracker().pass_count() >= 3; }, 60.0))
        << get({sui::STATUS_LABEL, "cget", "-text"}) << "\n"
        << feed_text();
    tcl->call({sui::STOP_BUTTON, "invoke"});
    // Every bin of this band is above the threshold, so the queue is full when
    // the stop comes: the worker is joined at its last event, which waits
    // behind the detections of its passes (2048 batches at 16 a drain, over
    // six seconds of drains before any of their work).
    ASSERT_TRUE(wait_idle(60.0));
    EXPECT_TRUE(running_radio_tools().empty());
}

}  // namespace
}  // namespace orvane::desktop
