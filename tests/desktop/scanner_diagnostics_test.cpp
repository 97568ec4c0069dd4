// The scanner tab's checks driven in-process against the simulated radio: the
// selected row's verification and gain-step check, the spur mask's capture,
// files and mode, the offline self-test, and what each says when it cannot
// run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/run_desktop.h"
#include "desktop/scan_monitor.h"
#include "desktop/tab_analysis.h"
#include "dsp/engine.h"
#include "dsp/legacy_comparison.h"
#include "dsp/reference_sources.h"
#include "platform/process.h"
#include "scan/desktop_tracker.h"
#include "scan/tracking_rules.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace scanner_diagnostics_test {

namespace fs = std::filesystem;
namespace sui = scanner_ui;

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string instead
// of an error, so a caller notices it only through its own later checks.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The tests act through the tab's own widgets: they invoke buttons, set the Tcl variables behind
// the fields, and read the results back from the feed, the tree and the boxes. Work done in the
// background shows up only while the Tcl event loop is pumped, hence the waits between an invoke
// and the checks on its outcome.
class ScannerDiagnostics : public test::ScannerFixture {
  protected:
    ScannerDiagnostics() : ScannerFixture("orvane_scanner_diagnostics_test") {}

    // The box poll re-arms itself every 20 ms and starts here, before a test can press a button. A
    // modal box keeps the invoke that raised it from returning, but timers still fire, so the poll
    // can press the button from inside. It stores title and text first because the press destroys
    // the box.
    void SetUp() override {
        ScannerFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so without this check the
        // app would be built on a half-prepared fixture.
        if (HasFatalFailure())
            return;
        make_app(dir.path() / "logs");
        // Every box is answered at once with `box_button` and its title and
        // text kept, so a test sees what a user would have been shown.
        ASSERT_TRUE(tcl->eval(R"tcl(
            set ::boxes {}
            set ::box_button ok
            proc ::answer_boxes {} {
                if {[winfo exists .__tk__messagebox]} {
                    lappend ::boxes [list [wm title .__tk__messagebox] \
                                          [.__tk__messagebox.msg cget -text]]
                    .__tk__messagebox.$::box_button invoke
                }
                after 20 ::answer_boxes
            }
            after 20 ::answer_boxes
        )tcl"));
    }

    // Boxes shown since the last call, as "title|text".
    std::vector<std::string> take_boxes() {
        // Each entry is a two-element Tcl list and is taken apart by lindex, so braces, spaces and
        // newlines in a box's text come through intact. The list is emptied before returning: a
        // test that skips a call finds the older boxes in its next one.
        std::vector<std::string> out;
        for (const auto& b : list(var("boxes")))
            out.push_back(get({"lindex", b, "0"}) + "|" + get({"lindex", b, "1"}));
        set("boxes", "");
        return out;
    }

    // Rows as a scan would have found them, registered by the UI drain.
    void add_rows(const std::vector<double>& freqs) {
        // Goes through the queue that carries a scan's detections and then pumps until each row
        // exists, since a row appears only when the event loop drains the queue. A timeout fails
        // the test, but the ASSERT leaves only this helper and the test body goes on.
        scan::DetectionBatch batch;
        for (double f : freqs)
            batch.items.push_back(scan::DetectionItem{f, -40.0, 20.0, std::nullopt, std::nullopt});
        app->ui_queue()._enqueue_ui_batch(std::move(batch), 1, true);
        ASSERT_TRUE(test::pump_until(*tcl, [&] {
            for (double f : freqs) {
                if (get({sui::TREE, "exists", scan::tree_row_id(f)}) != "1")
                    return false;
            }
            return true;
        }));
    }
    // The row id is derived from the frequency, so pass the value given to add_rows and only after
    // it has returned: the tree rejects an id it does not hold.
    void select(double f) { get({sui::TREE, "selection", "set", scan::tree_row_id(f)}); }
    // The index counts from 0 within the row's values. The tests use 3 for the verdict, 5 for the
    // matched reference and 7 for the gain-step result. A row with too few values throws here,
    // which fails the test instead of reading past the end.
    std::string column(double f, int index) {
        return list(get({sui::TREE, "item", scan::tree_row_id(f), "-values"})).at(
            static_cast<std::size_t>(index));
    }
    bool feed_has(const std::string& text) { return feed_text().find(text) != std::string::npos; }
    // Pumps while it waits. Use this for lines a worker reports, and feed_has for lines that must
    // already be there when a button's command returns.
    bool wait_feed(const std::string& text, double sec = 20.0) {
        return test::pump_until(*tcl, [&] { return feed_has(text); }, sec);
    }
    bool step_file_exists() { return fs::exists(dir.path() / App::UNIFIED_STEP_FILE); }
    // A check holds the radio as a scan does.
    void expect_holding_radio(const std::string& activity) {
        // The tests call this directly after an invoke without pumping, so the flag, the activity
        // text and the buttons must all be set by the time the button's command returns.
        EXPECT_TRUE(app->is_scanning.load());
        EXPECT_EQ(app->scan_activity(), activity);
        EXPECT_TRUE(disabled(sui::START_BUTTON));
        EXPECT_TRUE(disabled(sui::VERIFY_BUTTON));
        EXPECT_FALSE(disabled(sui::STOP_BUTTON));
    }
    // The stop button is the mirror image of the others: it is enabled only while there is
    // something to stop. The widget path is printed on failure because the loop would otherwise
    // hide which button was wrong.
    void expect_idle_buttons() {
        for (const char* b : {sui::START_BUTTON, sui::VERIFY_BUTTON, sui::HARMONIC_BUTTON,
                              sui::SPUR_CAPTURE_BUTTON})
            EXPECT_FALSE(disabled(b)) << b;
        EXPECT_TRUE(disabled(sui::STOP_BUTTON));
    }

    // The signature of one scene carrier recorded alone at 4 MS/s, as tab 3
    // would make it from a reference recording.
    dsp::LegacyTemplate recorded_template(const char* signal, double freq_mhz) {
        // Records with the simulator, then runs the file through the engine's own conversion and
        // signature code, so the template is comparable with what a verification computes. 200000
        // samples at 4 MS/s are 50 ms of signal.
        const std::string out = (dir.path() / (std::string(signal) + ".bin")).string();
        platform::SpawnFault fault{};
        std::string error;
        auto child = platform::ChildProcess::start(
            {std::string(ORVANE_BINARY_DIR) + "/sim-bin/hackrf_sim", "record", "--signal", signal,
             "--out", out, "--rate", "4000000", "--samples", "200000", "--noise-dbfs-hz", "-120"},
            platform::ProcessOptions{platform::StderrMode::Discard, false}, fault, error);
        // EXPECT with a manual return, because gtest's ASSERT macros need a void function. The
        // empty template returned here has an empty signature, which the caller has to check for.
        EXPECT_TRUE(child) << error;
        if (!child)
            return {};
        const auto status = child->wait_for(20.0);
        EXPECT_TRUE(status && status->ok());
        const std::string bytes = file_text(out);
        std::vector<std::int8_t> raw(bytes.size());
        std::memcpy(raw.data(), bytes.data(), bytes.size());
        const auto iq = dsp::Orvane20MHzEngine::int8_to_iq(raw, true);
        return {signal, freq_mhz, dsp::_compute_normalized_signature(iq)};
    }
};

TEST_F(ScannerDiagnostics, VerifyingTheSelectedRowMatchesItAgainstTheRecordings) {
    const dsp::LegacyTemplate fm = recorded_template("fm-broadcast", 98.0);
    ASSERT_FALSE(fm.signature.empty());
    // Has to be in place before the verify button is pressed, as it supplies the recordings to
    // compare with. The template is captured by value because the app belongs to the fixture and
    // outlives this test body's locals.
    app->analysed_recordings_source = [fm] {
        AnalysedRecordings r;
        r.legacy_templates = {fm};
        return r;
    };
    // The second row is the control: it is never selected, so its verdict must still be blank at
    // the end.
    add_rows({98.0, 152.84});
    EXPECT_EQ(column(98.0, 3), "--");  // no comparison yet
    select(98.0);
    get({sui::VERIFY_BUTTON, "invoke"});
    expect_holding_radio("Verifying 98 MHz...");
    EXPECT_EQ(get({sui::PROGRESS, "cget", "-value"}), "50");

    ASSERT_TRUE(wait_idle(30.0)) << feed_text();
    // The expected text stops after the comma, so the figures that follow the reference name are
    // not pinned.
    ASSERT_TRUE(feed_has("[✓] Verified 98 MHz -> PRIMARY (fm-broadcast, ")) << feed_text();
    EXPECT_TRUE(take_boxes().empty());
    // The comparison lands on the row, and only there.
    EXPECT_EQ(column(98.0, 3), "PRIMARY");
    EXPECT_EQ(column(98.0, 5), "fm-broadcast");
    EXPECT_EQ(column(152.84, 3), "--");
    // Still two rows: the verification updated the selected one and did not register its result as
    // a new detection.
    EXPECT_EQ(app->tracker().live_count(), 2u);
    EXPECT_FALSE(step_file_exists());
    expect_idle_buttons();
    EXPECT_EQ(app->scan_activity(), "Idle");
}

TEST_F(ScannerDiagnostics, VerificationAnalysesTheRecordingsFirstWhenNothingIsAnalysed) {
    // Nothing analysed and no recording on disk: the template tab's models
    // are analysed quietly first, and the capture is compared with them.
    add_rows({98.0});
    select(98.0);
    ASSERT_NE(app->analysis_tab(), nullptr);
    EXPECT_EQ(app->analysis_tab()->signatures(), nullptr);
    get({sui::VERIFY_BUTTON, "invoke"});
    // Allows more time than a plain verification because the analysis of the models runs before
    // the capture.
    ASSERT_TRUE(wait_idle(60.0));
    // Lets lines that were still queued when the scan flag dropped reach the widgets, so the
    // checks below see the final text of both tabs.
    test::pump_for(*tcl, 0.2);
    const auto analysed = app->analysis_tab()->signatures();
    ASSERT_NE(analysed, nullptr);
    EXPECT_EQ(analysed->analyzed_signatures.size(), 2u);
    EXPECT_NE(feed_text().find("[✓] Verified 98 MHz -> "), std::string::npos) << feed_text();
    // The analysis logged nothing in its own tab.
    EXPECT_EQ(get({app->analysis_tab()->results_text(), "get", "1.0", "end"}), "\n");
    EXPECT_FALSE(step_file_exists());
    expect_idle_buttons();
}

TEST_F(ScannerDiagnostics, ChecksThatCannotRunSayWhyInABox) {
    add_rows({98.0});
    get({sui::TREE, "selection", "set", "tier1"});  // a tier node is no signal
    // The cases share one app and run in table order. Each setup changes only what differs from
    // the case before, so reordering or removing one can break those after it: the bandwidth case,
    // for example, first puts VGA back from 20.5 to 20.
    struct Case {
        const char* what;
        const char* button;
        std::function<void()> setup;
        std::string box;
    };
    const std::string select_box = "Select Signal|Select a discovered signal row in the table first.";
    const std::vector<Case> cases = {
        {"verify, tier node", sui::VERIFY_BUTTON, [] {}, select_box},
        {"harmonic, tier node", sui::HARMONIC_BUTTON, [] {}, select_box},
        {"verify, no selection", sui::VERIFY_BUTTON,
         [&] { get({sui::TREE, "selection", "set", ""}); }, select_box},
        {"verify, gain not whole", sui::VERIFY_BUTTON,
         [&] {
             select(98.0);
             set(sui::VGA_VAR, "20.5");
         },
         "Invalid Parameters|Check Bandwidth, Match Threshold, LNA, and VGA settings."},
        {"verify, bandwidth", sui::VERIFY_BUTTON,
         [&] {
             set(sui::VGA_VAR, "20");
             set(sui::INPUT_BW_VAR, "");
         },
         "Invalid Parameters|Check Bandwidth, Match Threshold, LNA, and VGA settings."},
        {"harmonic, gain", sui::HARMONIC_BUTTON, [&] { set(sui::VGA_VAR, "loud"); },
         "Invalid Parameters|Check LNA and VGA gain settings."},
        {"capture, merge res", sui::SPUR_CAPTURE_BUTTON,
         [&] {
             set(sui::VGA_VAR, "20");
             set(sui::MERGE_VAR, "0");
         },
         "Invalid Parameters|Check Start/Stop MHz, LNA, VGA, Threshold, SNR, and Merge Res."},
        {"verify, recording runs", sui::VERIFY_BUTTON,
         [&] {
             set(sui::MERGE_VAR, "0.01");
             set(sui::INPUT_BW_VAR, "4");
             // Stays set for the three cases that follow, whose setups are empty for that reason.
             // No recording is started; the flag alone must cause the refusal.
             app->is_recording = true;
         },
         "HackRF Busy|Stop the active task before verifying a single frequency."},
        {"harmonic, recording runs", sui::HARMONIC_BUTTON, [] {},
         "HackRF Busy|Stop the active scan before running a gain-step harmonic check."},
        {"capture, recording runs", sui::SPUR_CAPTURE_BUTTON, [] {},
         "HackRF Busy|Stop the active scan before capturing a 50-ohm spur mask."},
        {"self-test, recording runs", sui::SELF_TEST_BUTTON, [] {},
         "HackRF Busy|Stop active scan/capture before running the self-test."},
        {"scan start, analyzer runs", sui::START_BUTTON,
         [&] {
             // Cleared first, so that the refusal of the scan start can only come from the
             // analyzer flag.
             app->is_recording = false;
             app->is_sa_running = true;
         },
         "HackRF Busy|Stop any active recording, replay, or spectrum analyzer before scanning."},
    };
    // Taken before the first case and compared after the last: a refusal is told in its box alone
    // and must leave no line in the feed.
    const std::string feed_before = feed_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        get({c.button, "invoke"});
        // No pumping is needed, since the invoke returns only after its box has been answered by
        // the poll.
        const auto boxes = take_boxes();
        // A capture's first box is its confirmation; the refusal follows it.
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back(), c.box);
        EXPECT_FALSE(app->is_scanning.load());
        EXPECT_EQ(app->scan_worker_count(), 0u);
    }
    app->is_recording = false;
    app->is_sa_running = false;
    EXPECT_EQ(feed_text(), feed_before);
    expect_idle_buttons();
}

TEST_F(ScannerDiagnostics, GainStepCheckTellsCarrierFromHarmonic) {
    // The scene's strong 915 MHz tone and the harmonic the receiver makes of
    // it at 1830 MHz.
    set(sui::LNA_VAR, "16");
    // 1830 is twice 915. When the gain ahead of the nonlinearity drops by 16 dB, a real carrier
    // drops by about 16 dB and a second harmonic by about 32 dB, and that difference is what
    // separates the two rows.
    add_rows({915.0, 1830.0});
    struct Case {
        double freq_mhz;
        const char* line_head;
        const char* summary_head;
    };
    // Both heads end where the measured levels begin, so the verdict and the gains are fixed but
    // the readings are not. The upper step uses the tab's gains; the lower one takes LNA from 16
    // to 0 and leaves VGA at 20, which gives the 16 dB step checked after the loop.
    const Case cases[] = {
        {915.0, "[RF CHECK] 915 MHz -> REAL_RF | Hi(LNA=16/VGA=20): ", "REAL_RF (dP "},
        {1830.0, "[RF CHECK] 1830 MHz -> LIKELY_2ND_HARM | Hi(LNA=16/VGA=20): ",
         "LIKELY_2ND_HARM (dP "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freq_mhz);
        select(c.freq_mhz);
        get({sui::HARMONIC_BUTTON, "invoke"});
        expect_holding_radio(fmt::format("Gain-Step Harmonic Check @ {:g} MHz...", c.freq_mhz));
        EXPECT_TRUE(disabled(sui::HARMONIC_BUTTON));
        EXPECT_TRUE(disabled(sui::SPUR_CAPTURE_BUTTON));
        ASSERT_TRUE(wait_idle(30.0)) << feed_text();
        ASSERT_TRUE(feed_has(c.line_head)) << feed_text();
        EXPECT_TRUE(feed_has("Lo(LNA=0/VGA=20): ")) << feed_text();
        // The row shows the verdict once the throttled refresh has run.
        EXPECT_TRUE(test::pump_until(*tcl, [&] {
            // A starts-with test: rfind limited to position 0 matches only at the beginning of the
            // cell.
            return column(c.freq_mhz, 7).rfind(c.summary_head, 0) == 0;
        })) << column(c.freq_mhz, 7);
        EXPECT_FALSE(step_file_exists());
        expect_idle_buttons();
    }
    EXPECT_EQ(app->rf_diagnostics().verified_verdict_count(), 2u);
    EXPECT_NE(feed_text().find("ΔG=16 dB (ratio "), std::string::npos);

    // Too little gain to step down: the check refuses, nothing changes.
    set(sui::LNA_VAR, "0");
    set(sui::VGA_VAR, "4");
    // LNA is already 0 and VGA is 4, below the 6 named in the message, so neither stage leaves
    // room for a lower step.
    select(915.0);
    get({sui::HARMONIC_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(10.0));
    EXPECT_TRUE(wait_feed("[!] Harmonic check failed @ 915 MHz: Gain is too low (LNA=0, VGA<6) "
                          "to perform a gain-step harmonic check.", 5.0))
        << feed_text();
    // The refused check must not wipe the verdict this row got in the loop above.
    EXPECT_EQ(column(915.0, 7).rfind("REAL_RF (dP ", 0), 0u);
    EXPECT_TRUE(take_boxes().empty());
    expect_idle_buttons();
}

TEST_F(ScannerDiagnostics, SpurMaskCapturedSavedLoadedAndCleared) {
    set_env("HACKRF_SIM_50OHM", "1");
    set(sui::SCOPE_VAR, SCOPE_CUSTOM);
    set(sui::START_VAR, "360");
    set(sui::STOP_VAR, "400");
    // Lowest gains: the noise sinks to the converter floor and the scene's
    // 375 MHz spur, which does not follow the gain, stands out.
    set(sui::LNA_VAR, "0");
    set(sui::VGA_VAR, "0");
    set(sui::POWER_VAR, "-70");
    set(sui::SNR_VAR, "8");

    // Cancelled at the confirmation: nothing runs.
    set("box_button", "cancel");
    get({sui::SPUR_CAPTURE_BUTTON, "invoke"});
    auto boxes = take_boxes();
    // Exactly one box: cancelling ends the matter without a second message.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "Capture 50Ω / Antenna-Off Spur Mask|Disconnect the antenna (or attach a 50Ω "
              "terminator) on your HackRF One, then click OK.\n\nA 1-pass calibration sweep will "
              "record internal HackRF/USB/laptop clock spurs across the current frequency range "
              "and save them to a reusable JSON mask.");
    EXPECT_FALSE(app->is_scanning.load());
    EXPECT_EQ(app->scan_worker_count(), 0u);

    set("box_button", "ok");
    get({sui::SPUR_CAPTURE_BUTTON, "invoke"});
    expect_holding_radio("Capturing 50Ω Spur Mask (360-400 MHz)...");
    EXPECT_TRUE(disabled(sui::SPUR_CAPTURE_BUTTON));
    EXPECT_EQ(get({sui::PROGRESS, "cget", "-value"}), "35");
    ASSERT_TRUE(wait_idle(30.0)) << feed_text();
    ASSERT_TRUE(wait_feed("[✓] Captured 50Ω Spur Mask: ", 5.0)) << feed_text();
    EXPECT_EQ(take_boxes().size(), 1u);  // the confirmation only
    expect_idle_buttons();

    // The mask's file name is chosen by the app, so it is looked up by prefix. Finding exactly one
    // also shows that the cancelled attempt wrote nothing.
    std::vector<fs::path> masks;
    for (const auto& e : fs::directory_iterator(dir.path() / "logs"))
        if (e.path().filename().string().rfind("spur_mask_", 0) == 0)
            masks.push_back(e.path());
    ASSERT_EQ(masks.size(), 1u);
    const fs::path mask = masks[0];
    EXPECT_EQ(mask.extension(), ".json");
    // A reference to the app's own analyzer, not a snapshot, so the checks below follow each mode
    // change, clear and load.
    const auto& diag = app->rf_diagnostics();
    // The number of spurs found is not fixed, only that there is at least one. It is read once
    // here and built into the label and feed texts expected below.
    const std::size_t n = diag.spur_freqs().size();
    ASSERT_GE(n, 1u);
    EXPECT_TRUE(diag.is_masked_spur(375.0));
    // 433.92 MHz lies outside the captured 360-400 MHz range, so the mask must not cover it.
    EXPECT_FALSE(diag.is_masked_spur(433.92));
    EXPECT_TRUE(feed_has(fmt::format("[✓] Captured 50Ω Spur Mask: {} internal spurs saved to {}",
                                     n, mask.string())))
        << feed_text();
    // Kept for reuse: the same label must return after the mask is loaded from its file, and must
    // survive the failed load.
    const std::string tagged =
        fmt::format("Spur Mask: {} spurs (Tag) [{}]", n, mask.filename().string());
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), tagged);
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-foreground"}), "#005a9e");
    const std::string json = file_text(mask);
    // The file keeps what the capture was made with.
    for (const char* part : {"360.0", "400.0", "\"lna_db\": 0,", "\"vga_db\": 0,", "\"amp\": false"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;

    // The mode box switches the analyzer and the label.
    set(sui::SPUR_MODE_VAR, SPUR_MODE_CHOICES[1]);
    EXPECT_EQ(diag.spur_mask_mode(), "filter");
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}),
              fmt::format("Spur Mask: {} spurs (Suppress) [{}]", n, mask.filename().string()));
    set(sui::SPUR_MODE_VAR, SPUR_MODE_CHOICES[0]);
    EXPECT_EQ(diag.spur_mask_mode(), "tag");

    get({sui::SPUR_CLEAR_BUTTON, "invoke"});
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), "Spur Mask: None");
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-foreground"}), "#333333");
    EXPECT_FALSE(diag.is_masked_spur(375.0));
    EXPECT_TRUE(feed_has("[*] Spur Mask cleared."));

    // Loading goes through the file dialog; the saved file brings the mask
    // back, a broken one is refused in a box and changes nothing.
    const fs::path broken = dir.path() / "broken.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // dialog opens. The JSON breaks off inside its array and cannot be parsed.
    std::ofstream(broken) << "{\"spurs\": [";
    // The file dialog blocks the invoke that opens it, so the answer is scheduled beforehand. The
    // procedure retries every 20 ms until the dialog exists, then enters the path and presses OK.
    // It answers one dialog and stops, so each load schedules it again.
    ASSERT_TRUE(tcl->eval(R"tcl(
        proc ::answer_file {path} {
            if {[winfo exists .__tk_filedialog]} {
                .__tk_filedialog.contents.f2.ent delete 0 end
                .__tk_filedialog.contents.f2.ent insert 0 $path
                .__tk_filedialog.contents.f2.ok invoke
            } else {
                after 20 [list ::answer_file $path]
            }
        }
    )tcl"));
    get({"after", "20", "::answer_file " + mask.string()});
    get({sui::SPUR_LOAD_BUTTON, "invoke"});
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), tagged);
    EXPECT_TRUE(diag.is_masked_spur(375.0));
    EXPECT_TRUE(feed_has(fmt::format("[+] Loaded Spur Mask ({} internal spurs) from {}", n,
                                     mask.string())))
        << feed_text();

    get({"after", "20", "::answer_file " + broken.string()});
    get({sui::SPUR_LOAD_BUTTON, "invoke"});
    boxes = take_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Only the start is compared; the reason after the line break is left open.
    EXPECT_EQ(boxes[0].rfind("Spur Mask Error|Failed to load spur mask:\n", 0), 0u) << boxes[0];
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), tagged);
    EXPECT_TRUE(diag.is_masked_spur(375.0));
}

TEST_F(ScannerDiagnostics, CommandLineMaskAndModeShowInTheTab) {
    const fs::path mask = dir.path() / "spurs.json";
    // A separate analyzer writes the file, so the app's own one knows nothing of the mask until
    // the prefill loads it.
    diag::RFDiagnosticAnalyzer writer;
    ASSERT_TRUE(writer.save_spur_mask(mask.string(), {{433.92, -40.0}, {1250.0, -35.0}}, 400.0,
                                      1300.0, 16, 20, false));
    // The file must exist by now. The option value "filter" has to appear as "Suppress Spurs" in
    // the mode box and as "Suppress" in the label.
    prefill_desktop(*app, DesktopPrefill{.spur_mask_mode = "filter", .spur_mask_tol_mhz = 0.5, .spur_mask = mask.string()});
    EXPECT_EQ(var(sui::SPUR_MODE_VAR), "Suppress Spurs");
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), "Spur Mask: 2 spurs (Suppress) [spurs.json]");
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-foreground"}), "#005a9e");
    EXPECT_EQ(app->rf_diagnostics().spur_mask_mode(), "filter");
}

TEST_F(ScannerDiagnostics, SelfTestReportsInTheFeedAndRegistersItsDetections) {
    set(sui::FFT_VAR, FFT_RES_CHOICES[1]);
    set(sui::MATCH_VAR, "70");
    get({sui::SELF_TEST_BUTTON, "invoke"});
    EXPECT_TRUE(feed_has("=== Running Offline 20 MHz FFT Dump -> 1 MHz Sub-Band Self-Test ==="));
    // It needs no radio: a scan could start meanwhile.
    EXPECT_FALSE(app->is_scanning.load());
    EXPECT_FALSE(disabled(sui::START_BUTTON));
    ASSERT_TRUE(wait_feed("[SELF-TEST] 20 MHz IQ Dump (1000 bins/MHz, ", 60.0)) << feed_text();
    // One copy of the feed serves all the checks below, so they judge the same text and a failure
    // prints what was searched.
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("| Sweep Assembler (205 bins/MHz) -> "), std::string::npos) << feed;
    EXPECT_NE(feed.find("| Verdict: PASS\n"), std::string::npos) << feed;
    for (const char* check :
         {"  Check 1 (Source A @ 96.32 MHz, 4MHz->20MHz BW mismatch + freq offset): PASS",
          "  Check 2 (Source B @ 101.98 MHz, straddling 102 MHz integer boundary): PASS",
          "  Check 3 (Wideband Decoy @ 105.40 MHz correctly rejected as No Match): PASS",
          "  Check 4 (Strong HackRF DC LO spike @ 100.00 MHz cleanly nulled):      PASS",
          "  Check 5 (hackrf_sweep 4x5MHz interleaved assembler -> 1MHz Match):    PASS"})
        EXPECT_NE(feed.find(check), std::string::npos) << check;
    // Both sources show up as matched rows, keyed at 0.25 MHz, in one pass.
    ASSERT_TRUE(wait_idle(10.0));
    // A lower bound, because one source may fill more than one 0.25 MHz key.
    EXPECT_GE(app->tracker().live_count(), 2u);
    EXPECT_EQ(app->tracker().merge_res_mhz(), 0.25);
    EXPECT_EQ(app->tracker().pass_count(), 1);
    // Each flag turns true once any matched row names its source, whatever the row order. All rows
    // are collected in seen, so a failure shows what was registered instead.
    bool a = false, b = false;
    std::string seen;
    for (const auto* e : app->tracker().live_entries()) {
        seen += fmt::format("{} {} {}\n", e->merge_key, e->match_tag, e->match_ref);
        // Matched, though far from the sources' own centres (39 and 79 MHz).
        const bool matched = scan::is_matched_tag(e->match_tag);
        a = a || (matched && e->match_ref.find("Source A") != std::string::npos);
        b = b || (matched && e->match_ref.find("Source B") != std::string::npos);
    }
    EXPECT_TRUE(a) << seen;
    EXPECT_TRUE(b) << seen;
    EXPECT_TRUE(take_boxes().empty());
}

// The self-test's detections land in the tree like a pass's, so the pop-out
// that a scan start opens is opened for it too, and only then.
TEST_F(ScannerDiagnostics, SelfTestOpensTheMonitorOnlyWithThePopOutTicked) {
    set(sui::FFT_VAR, FFT_RES_CHOICES[1]);
    // The run without the pop-out comes first, while no window exists yet. The clear at the end of
    // each round empties the tracker; otherwise the second round's wait for two entries would be
    // met by the first round's rows.
    for (const bool pop_out : {false, true}) {
        SCOPED_TRACE(pop_out ? "pop-out on" : "pop-out off");
        set(sui::AUTO_MONITOR_VAR, pop_out ? "1" : "0");
        get({sui::SELF_TEST_BUTTON, "invoke"});
        // Checked without pumping: the window must be open when the button's command returns,
        // ahead of any result.
        EXPECT_EQ(app->scan_monitor()->is_open(), pop_out);
        EXPECT_EQ(get({"winfo", "exists", ScanMonitor::WINDOW}), pop_out ? "1" : "0");
        ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->tracker().live_count() >= 2; }, 60.0))
            << feed_text();
        ASSERT_TRUE(wait_idle(10.0));
        if (pop_out) {
            // Open before the results came back, it shows them as they come.
            for (const auto* e : app->tracker().live_entries())
                EXPECT_EQ(get({ScanMonitor::TREE, "exists", scan::tree_row_id(e->merge_key)}), "1")
                    << e->merge_key;
            const std::string monitor_feed = get({ScanMonitor::FEED, "get", "1.0", "end"});
            EXPECT_NE(monitor_feed.find("[SELF-TEST] 20 MHz IQ Dump"), std::string::npos)
                << monitor_feed;
        }
        get({sui::CLEAR_BUTTON, "invoke"});
    }
    EXPECT_TRUE(take_boxes().empty());
}

TEST_F(ScannerDiagnostics, MissingToolIsReportedAndTheRadioFreed) {
    // Leaves only the test's own directory on the search path, so the programs cannot be found
    // when a check tries to start them.
    set_env("PATH", dir.path().string());
    add_rows({98.0});
    select(98.0);
    struct Case {
        const char* button;
        std::string line;
    };
    // The checks word the same failure differently, so each has its own line. The verify text
    // stops partway through the quoted command, which leaves the remaining arguments open.
    const Case cases[] = {
        {sui::VERIFY_BUTTON,
         "[!] Verify failed @ 98 MHz: 'hackrf_transfer' not found in PATH. | CMD: "
         "hackrf_transfer -r hackrf_unified_step.bin "},
        {sui::HARMONIC_BUTTON,
         "[!] Harmonic check failed @ 98 MHz: hackrf_transfer failed: hackrf_transfer: not found "
         "in PATH"},
        {sui::SPUR_CAPTURE_BUTTON,
         "[!] Spur mask capture failed: hackrf_sweep failed: hackrf_sweep: not found in PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        get({c.button, "invoke"});
        ASSERT_TRUE(wait_idle(10.0));
        EXPECT_TRUE(wait_feed(c.line, 5.0)) << feed_text();
        expect_idle_buttons();
        EXPECT_EQ(app->scan_activity(), "Idle");
    }
    // The failed capture must not leave an empty mask shown as loaded.
    EXPECT_EQ(get({sui::SPUR_LABEL, "cget", "-text"}), "Spur Mask: None");
}

TEST_F(ScannerDiagnostics, StopEndsAHungVerification) {
    // The capture never finishes on its own; only the stop button ends it.
    set_env("HACKRF_SIM_STALL_AFTER_SEC", "0");
    add_rows({98.0});
    select(98.0);
    get({sui::VERIFY_BUTTON, "invoke"});
    ASSERT_TRUE(app->is_scanning.load());
    // Gives the run time to end by itself. If it did, the check after this would fail, and the
    // stop below would prove nothing.
    test::pump_for(*tcl, 0.3);
    EXPECT_TRUE(app->is_scanning.load());
    get({sui::STOP_BUTTON, "invoke"});
    // Read with no pumping in between: the stop command itself writes the line and resets the
    // buttons, without waiting for the worker, whose end is awaited only afterwards.
    EXPECT_TRUE(feed_has("[!] Scanner stopped."));
    expect_idle_buttons();
    ASSERT_TRUE(wait_idle(10.0));
    EXPECT_FALSE(step_file_exists());
    // The stopped run's late reset leaves the buttons of the idle tab alone.
    test::pump_for(*tcl, 0.2);
    expect_idle_buttons();
}

}  // namespace scanner_diagnostics_test
}  // namespace orvane::desktop
