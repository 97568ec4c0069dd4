// Tabs 1 and 2 under the test's virtual X server against the simulated radio:
// a recording sequence with DC removal, its stop, the refusals and tool
// failures the record log reports, and the replay loop with its stop and its
// error boxes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tab_record.h"
#include "desktop/tab_replay.h"
#include "desktop/tab_scanner.h"
#include "gui_pump.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace record_replay_test {

namespace fs = std::filesystem;
using test::pump_until;

// Reads a whole recording as signed bytes, the form in which the tests sum and compare samples. A
// file that cannot be opened gives an empty vector and not an error, so callers check the size or
// the full content.
std::vector<std::int8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable definition; without
    // them C++ would read the line as a function declaration.
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return {raw.begin(), raw.end()};
}

// Drives both tabs through their real buttons and reads the results back from widgets, files and
// the application's flags. Tk's own message boxes stay in use, so a script in SetUp answers them.
// Compare boxes() sizes in steps of two, since each box leaves a title and a text.
class RecordReplay : public test::ScannerFixture {
  protected:
    RecordReplay() : ScannerFixture("orvane-record-replay-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        make_app(dir.path() / "logs");
        rec = app->record_tab();
        rep = app->replay_tab();
        // Fatal checks here keep a test body from running, so the tests can use both pointers
        // without testing them again.
        ASSERT_NE(rec, nullptr);
        ASSERT_NE(rep, nullptr);
        // Message boxes wait for an answer: this answers each one as it comes
        // up and keeps its title and text.
        ASSERT_TRUE(tcl->eval(R"tcl(
            set ::boxes {}
            proc ::answer_boxes {} {
                if {[winfo exists .__tk__messagebox]} {
                    lappend ::boxes [wm title .__tk__messagebox] \
                        [.__tk__messagebox.msg cget -text]
                    .__tk__messagebox.ok invoke
                }
                after 20 ::answer_boxes
            }
            after 20 ::answer_boxes
        )tcl"));
    }

    // Short captures at a rate the simulator writes at once.
    void short_captures() {
        set(RecordTab::FREQ1_VAR, "100");
        set(RecordTab::FREQ2_VAR, "433.92");
        set(scanner_ui::INPUT_BW_VAR, "2");
        set(RecordTab::DURATION_VAR, "0.05");
    }
    // The end index stops one character short because a Tk text widget keeps a newline of its own
    // at the end.
    std::string log() { return get({rec->log_text(), "get", "1.0", "end-1c"}); }
    bool log_has(const std::string& part) { return log().find(part) != std::string::npos; }
    // Title, text, title, text... of the boxes answered so far.
    std::vector<std::string> boxes() { return list(tcl->get_var("boxes").value()); }
    // Waits for the flag and the button together. A test may press start again right after this,
    // and Tk ignores invoke on a disabled button. On a timeout it returns false, and the callers
    // then print the log.
    bool recording_done(double sec = 20.0) {
        return pump_until(*tcl, [&] {
            return !app->is_recording.load() && !disabled(rec->start_button());
        }, sec);
    }
    std::string label(const std::string& w) { return get({w, "cget", "-text"}); }

    // Both pointers are taken from app in SetUp and are never deleted here.
    RecordTab* rec = nullptr;
    ReplayTab* rep = nullptr;
};

TEST_F(RecordReplay, TabsStartWithTheirDefaults) {
    EXPECT_EQ(var(RecordTab::FREQ1_VAR), "19");
    EXPECT_EQ(var(RecordTab::FREQ2_VAR), "39");
    EXPECT_EQ(var(scanner_ui::INPUT_BW_VAR), "4");
    EXPECT_EQ(var(RecordTab::DURATION_VAR), "5");
    EXPECT_EQ(var(RecordTab::DC_REMOVAL_VAR), "1");
    EXPECT_EQ(var(RecordTab::CUSTOM1_VAR), "");
    EXPECT_EQ(var(App::BIAS_TEE_VAR), "0");
    EXPECT_TRUE(disabled(rec->stop_button()));
    EXPECT_FALSE(disabled(rec->start_button()));
    EXPECT_TRUE(disabled(rep->stop_button()));
    EXPECT_EQ(label(rep->state_label()), "State: Idle");
    EXPECT_EQ(label(rep->action_label()), "Current Action: None");
    EXPECT_EQ(label(rep->runs_label()), "Total Runs: 0");
    // Slots count from 1. The file name is built from the frequency entry, so the default "19"
    // gives capture_19mhz.bin, while slot_freq_mhz returns the entry as a number.
    EXPECT_EQ(rec->slot_file(1).value(), "capture_19mhz.bin");
    EXPECT_EQ(rec->slot_freq_mhz(2).value(), 39.0);
    // The bandwidth entry is the scanner's input bandwidth.
    set(scanner_ui::INPUT_BW_VAR, "8");
    EXPECT_EQ(get({scanner_ui::INFO_LABEL, "cget", "-text"}),
              "Input Source BW: 8 MHz -> Resampled to 1 MHz Scanner Slices");
}

// Runs the whole path once: record two files, check their bytes, then replay those same files. The
// replay half depends on the recordings made in the first half, so the order of the two matters.
TEST_F(RecordReplay, RecordsBothTargetsWithDcRemovalThenReplaysThemInTurnUntilStopped) {
    short_captures();
    tcl->call({rec->start_button(), "invoke"});
    // Checked with no event loop turn after invoke, so the button's command itself must set the
    // flag and enable stop, not a later event from the worker.
    EXPECT_TRUE(app->is_recording.load());
    EXPECT_FALSE(disabled(rec->stop_button()));
    ASSERT_TRUE(recording_done()) << log();
    EXPECT_TRUE(disabled(rec->stop_button()));

    const std::string text = log();
    // Checks that the lines are present, not their order. The running line keeps the entry as
    // typed, 433.92, while the tool's line carries the value in Hz, 433.92 × 1000000 = 433920000,
    // and the MHz with three decimals.
    for (const char* want : {
             "--- Starting 2-File Capture Sequence (DC Removal: ON) ---",
             "[+] Running: Capture 1 (100 MHz)...",
             "call hackrf_set_freq(100000000 Hz/100.000 MHz)",
             "[*] Removing DC offset from capture_100mhz.bin...",
             "[+] Running: Capture 2 (433.92 MHz)...",
             "call hackrf_set_freq(433920000 Hz/433.920 MHz)",
             "[✓] DC offset removed (I: ",
             "\n\n[✓] Capture sequence completed.",
         })
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // The app's failure lines carry this mark, so a clean sequence must leave none in the log.
    EXPECT_EQ(text.find("[!]"), std::string::npos) << text;
    for (const char* name : {"capture_100mhz.bin", "capture_433.92mhz.bin"}) {
        const auto bytes = file_bytes(dir.path() / name);
        ASSERT_EQ(bytes.size(), 200000u) << name;  // 2 MS/s × 0.05 s × 2 bytes
        double si = 0, sq = 0;
        for (std::size_t k = 0; k < bytes.size(); k += 2) {
            si += bytes[k];
            sq += bytes[k + 1];
        }
        // 200000 bytes hold 100000 pairs, so this is the mean of one channel. It may be off zero
        // by half a sample step at most: a sum of 30000 gives 0.3 and passes, 60000 gives 0.6 and
        // fails.
        EXPECT_LE(std::abs(si / 100000.0), 0.5) << name;
        EXPECT_LE(std::abs(sq / 100000.0), 0.5) << name;
    }

    tcl->call({rep->start_button(), "invoke"});
    EXPECT_TRUE(app->is_replaying.load());
    EXPECT_EQ(label(rep->state_label()), "State: Running");
    EXPECT_EQ(get({rep->state_label(), "cget", "-fg"}), "green");
    // The condition below runs again and again while events are pumped, so it doubles as a
    // sampler: it adds the action label whenever the text differs from the last one kept.
    std::vector<std::string> actions;
    ASSERT_TRUE(pump_until(*tcl, [&] {
        const std::string a = label(rep->action_label());
        if (actions.empty() || actions.back() != a)
            actions.push_back(a);
        return rep->total_runs() >= 4;
    }));
    // Both recordings were sent, one after the other.
    EXPECT_NE(std::find(actions.begin(), actions.end(),
                        "Current Action: Transmitting Capture 1 (100 MHz)"),
              actions.end());
    EXPECT_NE(std::find(actions.begin(), actions.end(),
                        "Current Action: Transmitting Capture 2 (433.92 MHz)"),
              actions.end());
    tcl->call({rep->stop_button(), "invoke"});
    EXPECT_FALSE(app->is_replaying.load());
    // The count is read after stop and compared again after 0.3 s of events, so a completion
    // arriving late from the worker would show up as a changed number.
    const std::int64_t runs = rep->total_runs();
    test::pump_for(*tcl, 0.3);
    EXPECT_EQ(rep->total_runs(), runs);
    EXPECT_EQ(label(rep->state_label()), "State: Stopped");
    EXPECT_EQ(get({rep->state_label(), "cget", "-fg"}), "red");
    EXPECT_EQ(label(rep->action_label()), "Current Action: None");
    EXPECT_EQ(label(rep->runs_label()), "Total Runs: " + std::to_string(runs));
    EXPECT_FALSE(disabled(rep->start_button()));
    // A stop asked for by the user is not an error and must not raise a box.
    EXPECT_TRUE(boxes().empty());
    // Transmitting reads the recordings, never writes them.
    EXPECT_EQ(file_bytes(dir.path() / "capture_100mhz.bin").size(), 200000u);
}

TEST_F(RecordReplay, StopEndsTheToolAtOnceAndLogsNoVerdict) {
    short_captures();
    // Together with the 60 s duration below, this keeps the tool busy long enough to be stopped in
    // the middle. Later the test sets the variable back to 0 so that its second sequence can
    // finish.
    set_env("HACKRF_SIM_SPEED", "1");
    set(RecordTab::DURATION_VAR, "60");
    tcl->call({rec->start_button(), "invoke"});
    // This line comes from the tool itself. Waiting for it makes sure there is a running process
    // to stop, not just a worker about to start one.
    ASSERT_TRUE(pump_until(*tcl, [&] { return log_has("Stop with Ctrl-C"); })) << log();
    ASSERT_TRUE(app->radio_processes().running(RadioActivity::Recording));
    const auto t0 = std::chrono::steady_clock::now();
    tcl->call({rec->stop_button(), "invoke"});
    // The stop button's command has to end the tool before it returns, and within a second. The
    // checks that follow run without pumping, so they see the state the command left behind.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_FALSE(app->radio_processes().running(RadioActivity::Recording));
    EXPECT_FALSE(app->is_recording.load());
    EXPECT_FALSE(disabled(rec->start_button()));
    EXPECT_TRUE(disabled(rec->stop_button()));
    // Gives late events from the stopped worker time to reach the log. Without this the checks for
    // absent lines could pass too early.
    test::pump_for(*tcl, 0.3);
    const std::string text = log();
    EXPECT_EQ(text.find("[!]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Removing DC"), std::string::npos) << text;
    EXPECT_EQ(text.find("completed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Capture 2"), std::string::npos) << text;
    // The partial recording stays as it was left.
    EXPECT_TRUE(fs::exists(dir.path() / "capture_100mhz.bin"));

    // A new sequence after the stop is not disturbed by the old one's end.
    set_env("HACKRF_SIM_SPEED", "0");
    set(RecordTab::DURATION_VAR, "0.05");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    // The earlier check found no "completed" in the log, so this line can only come from the
    // second sequence.
    EXPECT_TRUE(log_has("[✓] Capture sequence completed.")) << log();
}

// Closing has to do the work of stop and also wait for the worker. The tab is still asked for its
// state after on_close, so closing must not destroy the tab object.
TEST_F(RecordReplay, CloseDuringARecordingEndsItsToolAndWorker) {
    short_captures();
    set_env("HACKRF_SIM_SPEED", "1");
    set(RecordTab::DURATION_VAR, "60");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(pump_until(*tcl, [&] { return log_has("Stop with Ctrl-C"); })) << log();
    const auto t0 = std::chrono::steady_clock::now();
    app->on_close();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    EXPECT_FALSE(app->radio_processes().running(RadioActivity::Recording));
    EXPECT_FALSE(rec->worker_running());
}

TEST_F(RecordReplay, InvalidEntriesShowTheBoxAndStartNothing) {
    short_captures();
    // Each case spoils one variable and leaves the others valid: text that is no number, zero, a
    // word, nothing at all, and a negative number. Zero is refused because the values must be
    // positive.
    const struct {
        const char* var;
        const char* value;
    } cases[] = {
        {RecordTab::FREQ1_VAR, "abc"},  {RecordTab::FREQ2_VAR, "0"},
        {scanner_ui::INPUT_BW_VAR, "four"}, {RecordTab::DURATION_VAR, ""},
        {RecordTab::DURATION_VAR, "-5"},
    };
    // Every case presses both start buttons, and each press adds a title and a text, so the total
    // grows by 4: 4 after the first case, 20 after the fifth.
    std::size_t expected_boxes = 0;
    for (const auto& c : cases) {
        // The valid value is put back at the end of the round, so a refusal can only come from the
        // entry under test.
        const std::string keep = var(c.var);
        set(c.var, c.value);
        const std::string before = log();
        // Tk's message box holds this call until it is answered. The timer script from SetUp notes
        // the box and presses OK meanwhile, so its texts are already in boxes() when invoke
        // returns.
        tcl->call({rec->start_button(), "invoke"});
        EXPECT_FALSE(app->is_recording.load()) << c.var << "=" << c.value;
        // Replay is held to the same entries as recording, the duration included.
        tcl->call({rep->start_button(), "invoke"});
        EXPECT_FALSE(app->is_replaying.load()) << c.var << "=" << c.value;
        expected_boxes += 4;
        const auto b = boxes();
        ASSERT_EQ(b.size(), expected_boxes) << c.var << "=" << c.value;
        // Looks at the last four strings, the two boxes of this round. The fatal size check above
        // keeps the unsigned subtraction from wrapping.
        for (std::size_t k = b.size() - 4; k < b.size(); k += 2) {
            EXPECT_EQ(b[k], "Invalid Input");
            EXPECT_EQ(b[k + 1], "Please enter valid positive numerical values.");
        }
        EXPECT_EQ(log(), before);
        set(c.var, keep);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "capture_100mhz.bin"));
}

// Three failures at different moments: the tool refuses its arguments, it cannot open its output,
// and it breaks off in the middle. After each one the start button must work again, or the next
// press would do nothing.
TEST_F(RecordReplay, ToolFailuresEndTheSequenceWithTheirExitCode) {
    short_captures();
    // Out of the radio's range: the tool refuses it.
    set(RecordTab::FREQ1_VAR, "7000");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    // 7000 MHz is 7000000000 Hz, above the 6000000000 in the message. The app accepts it as a
    // positive number, so the refusal comes from the tool and reaches the log as the tool's
    // output.
    EXPECT_TRUE(log_has("argument error: freq_hz should be between 1000000 and 6000000000."))
        << log();
    EXPECT_TRUE(log_has("[!] Capture exited with code 1.")) << log();
    EXPECT_FALSE(log_has("Capture 2")) << log();
    EXPECT_FALSE(log_has("completed")) << log();

    // A recording that cannot be written: its name is taken by a folder.
    set(RecordTab::FREQ1_VAR, "100");
    fs::create_directory(dir.path() / "capture_100mhz.bin");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    EXPECT_TRUE(log_has("Failed to open file: capture_100mhz.bin")) << log();
    EXPECT_TRUE(log_has("[!] Capture exited with code 1.")) << log();
    // std::filesystem::remove deletes an empty folder as readily as a file, so any tidying after
    // the failed capture must leave this one alone.
    EXPECT_TRUE(fs::is_directory(dir.path() / "capture_100mhz.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "capture_433.92mhz.bin"));

    // The board goes away in the middle of a recording: what the tool wrote
    // is not left behind as a recording.
    set_env("HACKRF_SIM_EXIT_CODE", "3");
    set(RecordTab::FREQ1_VAR, "101");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    EXPECT_TRUE(log_has("Couldn't transfer any data for one second.")) << log();
    EXPECT_TRUE(log_has("[!] Capture exited with code 3.")) << log();
    EXPECT_FALSE(fs::exists(dir.path() / "capture_101mhz.bin"));
}

TEST_F(RecordReplay, NoBoardAndNoToolAreReported) {
    short_captures();
    // An earlier good recording under the same name.
    std::ofstream(dir.path() / "capture_100mhz.bin", std::ios::binary) << std::string(64, '\x03');
    set_env("HACKRF_SIM_NO_BOARD", "1");
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    EXPECT_TRUE(log_has("hackrf_open() failed: HackRF not found (-5)")) << log();
    // The failure tests set two rules side by side: a file cut short by a failing capture is
    // removed, but a recording from before, which the tool never opened, has to keep its bytes.
    EXPECT_TRUE(log_has("[!] Capture exited with code 1.")) << log();
    // The tool never reached the file: the earlier recording stays.
    EXPECT_EQ(file_bytes(dir.path() / "capture_100mhz.bin"), std::vector<std::int8_t>(64, 3));

    // The test folder holds no hackrf_transfer, so the lookup fails. The message expected next is
    // the app's own, since no tool runs to print one.
    set_env("PATH", dir.path().string());
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    EXPECT_TRUE(log_has("[!] Error: 'hackrf_transfer' not found in PATH.")) << log();
}

TEST_F(RecordReplay, CustomSlotsAreNeitherRecordedNorChanged) {
    short_captures();
    const fs::path a = dir.path() / "old_a.iq";
    const fs::path b = dir.path() / "old_b.iq";
    for (const auto& p : {a, b}) {
        // The samples are a constant 7, whose mean is 7. DC removal on this file would therefore
        // change its bytes, and the comparison near the end would show it.
        std::ofstream f(p, std::ios::binary);
        f << std::string(1000, '\x07');
    }
    // The file dialog stands in for a user's choice.
    ASSERT_TRUE(tcl->eval("proc tk_getOpenFile {args} { set ::open_args $args; return " +
                          a.string() + " }"));
    tcl->call({rec->browse_button(1), "invoke"});
    EXPECT_EQ(var(RecordTab::CUSTOM1_VAR), a.string());
    EXPECT_TRUE(log_has("[+] Loaded Custom Rec 1: " + a.string()));
    const auto args = list(tcl->get_var("open_args").value());
    // Six elements are three option and value pairs, the least the dialog must have been given.
    ASSERT_GE(args.size(), 6u);
    EXPECT_NE(std::find(args.begin(), args.end(), "Select Previous Recording for Target 1"),
              args.end());
    set(RecordTab::CUSTOM2_VAR, "  " + b.string() + " ");

    // No tool on PATH: any attempt to record would be reported.
    set_env("PATH", dir.path().string());
    tcl->call({rec->start_button(), "invoke"});
    ASSERT_TRUE(recording_done()) << log();
    // The short form in brackets uses the bare file name, the quoted part the full path.
    EXPECT_TRUE(log_has("[i] Skipping Custom 1 (old_a.iq @ 100 MHz): using loaded custom file '" +
                        a.string() + "'."))
        << log();
    EXPECT_TRUE(log_has("[i] Skipping Custom 2 (old_b.iq @ 433.92 MHz)")) << log();
    EXPECT_TRUE(log_has("[✓] Capture sequence completed.")) << log();
    EXPECT_FALSE(log_has("[!]")) << log();
    EXPECT_EQ(file_bytes(a), std::vector<std::int8_t>(1000, 7));

    tcl->call({rec->clear_button(1), "invoke"});
    EXPECT_EQ(var(RecordTab::CUSTOM1_VAR), "");
    EXPECT_TRUE(log_has("[-] Cleared Custom Rec 1 (reverted to live capture)."));
    // With the custom entry empty, the slot's name comes from its frequency again. Slot 2 keeps
    // its custom file, and its path is returned without the blanks typed around it.
    EXPECT_EQ(rec->slot_file(1).value(), "capture_100mhz.bin");
    EXPECT_EQ(rec->slot_file(2).value(), b.string());
}

TEST_F(RecordReplay, ReplayRefusesMissingFilesAndReportsToolFailures) {
    short_captures();
    std::ofstream(dir.path() / "capture_100mhz.bin", std::ios::binary) << std::string(4000, '\x01');
    const std::string gone = (dir.path() / "gone.bin").string();
    set(RecordTab::CUSTOM2_VAR, gone);
    tcl->call({rep->start_button(), "invoke"});
    EXPECT_FALSE(app->is_replaying.load());
    auto b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], "Missing Capture Files");
    // Slot 1's recording exists and is not listed; the message names just the file that is
    // missing.
    EXPECT_EQ(b[1], "Cannot start replay. File(s) not found:\n- " + gone);

    // With the file in place the check on files passes, and the next obstacle is the tool itself.
    std::ofstream(gone, std::ios::binary) << std::string(4000, '\x02');
    set_env("HACKRF_SIM_NO_BOARD", "1");
    tcl->call({rep->start_button(), "invoke"});
    // This failure comes from the tool after the start button's command has returned, so it has to
    // be waited for, unlike the missing file, which is refused within the press. Two boxes so far
    // make four strings.
    ASSERT_TRUE(pump_until(*tcl, [&] { return boxes().size() == 4; })) << boxes().size();
    b = boxes();
    EXPECT_EQ(b[2], "Replay Error");
    EXPECT_EQ(b[3], "hackrf_open() failed: HackRF not found (-5)");
    EXPECT_FALSE(app->is_replaying.load());
    EXPECT_EQ(label(rep->state_label()), "State: Stopped");
    // A transmission that failed does not count as a run.
    EXPECT_EQ(rep->total_runs(), 0);

    set_env("PATH", dir.path().string());
    // Works only if the previous failure enabled the start button again; otherwise the press would
    // be ignored and the wait below would time out.
    tcl->call({rep->start_button(), "invoke"});
    ASSERT_TRUE(pump_until(*tcl, [&] { return boxes().size() == 6; })) << boxes().size();
    b = boxes();
    EXPECT_EQ(b[4], "Error");
    EXPECT_EQ(b[5], "'hackrf_transfer' not found in PATH.");
    EXPECT_FALSE(app->is_replaying.load());
    EXPECT_FALSE(disabled(rep->start_button()));
}

TEST_F(RecordReplay, StopDuringATransmissionCountsNoRunAndShowsNoBox) {
    short_captures();
    set_env("HACKRF_SIM_SPEED", "1");
    // 8 s at 2 MS/s: the first transmission is still running when stopped.
    std::ofstream(dir.path() / "capture_100mhz.bin", std::ios::binary)
        << std::string(2 * 8000000, '\x01');
    std::ofstream(dir.path() / "capture_433.92mhz.bin", std::ios::binary)
        << std::string(2000, '\x01');
    set(RecordTab::DURATION_VAR, "30");
    tcl->call({rep->start_button(), "invoke"});
    // Stop must hit a transmission under way, so the test first waits for the process and then
    // lets it run a little longer.
    ASSERT_TRUE(pump_until(*tcl, [&] {
        return app->radio_processes().running(RadioActivity::Replay);
    }));
    test::pump_for(*tcl, 0.2);
    tcl->call({rep->stop_button(), "invoke"});
    EXPECT_FALSE(app->radio_processes().running(RadioActivity::Replay));
    // Leaves time for a late result of the ended tool, which would show as a counted run or an
    // error box.
    test::pump_for(*tcl, 0.3);
    EXPECT_EQ(rep->total_runs(), 0);
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(label(rep->runs_label()), "Total Runs: 0");
    EXPECT_EQ(label(rep->action_label()), "Current Action: None");
}

TEST_F(RecordReplay, BusyRadioRefusesBothStarts) {
    app->is_scanning = true;
    tcl->call({rec->start_button(), "invoke"});
    tcl->call({rep->start_button(), "invoke"});
    // Reset before the fatal size check below, which would leave the test at once and hand
    // teardown an app still marked as scanning.
    app->is_scanning = false;
    // Recording was pressed first, so its box comes first.
    const auto b = boxes();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], "HackRF Busy");
    EXPECT_EQ(b[1], "Stop any active scan, replay, or spectrum analyzer before recording.");
    EXPECT_EQ(b[2], "HackRF Busy");
    EXPECT_EQ(b[3], "Stop any active recording, scan, or spectrum analyzer before replay.");
    EXPECT_FALSE(app->is_recording.load());
    EXPECT_FALSE(app->is_replaying.load());
}

}  // namespace record_replay_test
}  // namespace orvane::desktop
