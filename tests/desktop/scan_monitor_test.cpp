// The monitor window and the report exports, driven in-process under the
// test's virtual X server against the simulated radio. The save dialog and
// the message boxes are answered by procedures standing in for Tk's, which
// record how they were called.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "desktop/scan_monitor.h"
#include "desktop/tab_scanner.h"
#include "gps/fix_state.h"
#include "gui_pump.h"
#include "platform/process.h"
#include "scan/detection_batch.h"
#include "ui/ui_event_queue.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace scan_monitor_test {

namespace fs = std::filesystem;
namespace sui = scanner_ui;
using M = ScanMonitor;

// One recorded dialog or box: its options.
struct Call {
    // A field is empty when the call did not pass that option.
    std::string parent;
    std::string title;
    std::string text;  // -message of a box, -initialfile of a dialog
    std::string icon;
};

// Replaces Tk's save dialog and message box with procedures that note their arguments and return
// at once. An export button's whole flow therefore ends inside its invoke, and the tests can check
// files and boxes without pumping events.
class ScanMonitorTest : public test::ScannerFixture {
  protected:
    ScanMonitorTest() : ScannerFixture("orvane-monitor-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        // The base SetUp's fatal failure does not leave this function, so it is checked before the
        // app is built.
        if (HasFatalFailure())
            return;
        make_app();
        ASSERT_TRUE(tcl->eval(R"(
            set ::test_save_answer ""
            set ::test_dialogs {}
            set ::test_boxes {}
            proc tk_getSaveFile {args} {
                lappend ::test_dialogs $args
                return $::test_save_answer
            }
            proc tk_messageBox {args} {
                lappend ::test_boxes $args
                return ok
            }
        )"));
    }

    // Turns a Tcl list of recorded calls into structs, oldest first, so back() is the latest.
    // text_option picks what goes into text, since dialogs and boxes name that option differently.
    std::vector<Call> calls(const char* var, const char* text_option) {
        std::vector<Call> out;
        const std::string all = tcl->get_var(var).value();
        for (const auto& args : list(all)) {
            auto opt = [&](const char* name) {
                // The arguments form an option and value list, which Tcl can read as a dict.
                // Asking for an absent option is an error there, and it becomes an empty string
                // here.
                auto r = tcl->call({"dict", "get", args, name});
                return r ? r.value() : std::string();
            };
            out.push_back({opt("-parent"), opt("-title"), opt(text_option), opt("-icon")});
        }
        return out;
    }
    std::vector<Call> dialogs() { return calls("::test_dialogs", "-initialfile"); }
    std::vector<Call> boxes() { return calls("::test_boxes", "-message"); }
    void answer_save(const std::string& path) { tcl->set_var("::test_save_answer", path); }

    // The tree has two levels, tiers and the rows under them. Tiers are not returned, so an empty
    // result means no signals even if tier headings are still shown.
    std::vector<std::string> rows_of(const std::string& tree) {
        std::vector<std::string> rows;
        for (const auto& tier : list(get({tree, "children", ""})))
            for (const auto& row : list(get({tree, "children", tier})))
                rows.push_back(row);
        return rows;
    }
    // Derives row ids from the tracker's live entries and not from a widget, which gives an
    // independent answer to compare a tree with. As a set it carries no order.
    std::set<std::string> live_row_ids() {
        std::set<std::string> ids;
        for (const auto* e : app->tracker().live_entries())
            ids.insert(scan::tree_row_for_entry(*e, 2).row_id);
        return ids;
    }
    // Splits the feed into lines. With "a\nb\n" the start moves 0, 2, 4 and the loop ends at the
    // text's length, giving a and b: a final newline adds no empty line, and an empty widget gives
    // no lines at all.
    std::vector<std::string> feed_lines(const std::string& widget) {
        std::vector<std::string> lines;
        std::string text = get({widget, "get", "1.0", "end-1c"});
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t nl = text.find('\n', start);
            lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
        return lines;
    }
    bool monitor_open() { return tcl->widget_exists(M::WINDOW); }
    // Runs the command registered for the window's close request, the same path a click on the
    // title bar's close button takes. It returns void because a fatal check cannot be used in a
    // function with a result.
    void close_monitor_like_the_window_manager() {
        const std::string cmd = get({"wm", "protocol", M::WINDOW, "WM_DELETE_WINDOW"});
        ASSERT_TRUE(tcl->eval(cmd));
    }

    // Fills in the scanner's entries and presses its start button, without waiting for the scan.
    // Callers pump events until they see what they need.
    void scan_range(const char* start, const char* stop, bool continuous) {
        set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
        set(sui::START_VAR, start);
        set(sui::STOP_VAR, stop);
        set(sui::CONTINUOUS_VAR, continuous ? "1" : "0");
        tcl->call({sui::START_BUTTON, "invoke"});
    }
};

TEST_F(ScanMonitorTest, FollowsALiveScanAndIsRefilledFromTheTablesWhenReopened) {
    scan_range("2420", "2460", true);
    // "Auto-open Live Monitor Window" is ticked by default.
    ASSERT_TRUE(monitor_open());
    EXPECT_EQ(get({"wm", "title", M::WINDOW}), M::TITLE);
    EXPECT_TRUE(disabled(M::START_BUTTON));
    EXPECT_FALSE(disabled(M::STOP_BUTTON));

    // Opening the window counts as one redraw by itself, so a second one shows that the scan led
    // to it. The long limit bounds the wait for signals to be found.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return rows_of(M::TREE).size() >= 2 && app->scan_monitor()->redraw_count() >= 2;
    }, 120.0)) << feed_text();
    // The two trees must agree in order as well as content. Nothing pumps events between the two
    // reads, so no drain can change one of them in between.
    EXPECT_EQ(rows_of(M::TREE), rows_of(sui::TREE));
    EXPECT_NE(get({M::STATUS_LABEL, "cget", "-text"}).find("| Live: "), std::string::npos);
    const auto first_feed = feed_lines(M::FEED);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    EXPECT_TRUE(std::any_of(first_feed.begin(), first_feed.end(), [](const std::string& l) {
        return l.rfind("--- Starting Scan", 0) == 0;
    }));

    // The chart shows the table's counts while the scan goes on.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        const auto& t = app->tracker();
        const std::string shown = app->scan_monitor()->chart()->figure().axes(0).title;
        // Chart drawing is throttled, so its title may lag behind the tables; the wait ends when
        // both agree at one moment. The closing " |" matters: without it "Logged: 1" would also
        // match "Logged: 12".
        return shown.rfind("Live Signals: " + std::to_string(t.live_count()) + " | Logged: " +
                               std::to_string(t.history_size()) + " |",
                           0) == 0 &&
               t.live_count() > 3;
    }, 30.0));

    close_monitor_like_the_window_manager();
    EXPECT_FALSE(monitor_open());
    // The monitor's own state and the widget's existence must agree, or the next press of the
    // monitor button could take the wrong path.
    EXPECT_FALSE(app->scan_monitor()->is_open());
    // The scan goes on, and drains with the window closed touch nothing of it.
    const std::size_t lines_before = app->scan_feed_history().size();
    // At least three more feed lines after the close show that the scan still reports without the
    // window.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return app->scan_feed_history().size() > lines_before + 2;
    }, 120.0));
    EXPECT_TRUE(app->is_scanning.load());

    tcl->call({sui::MONITOR_BUTTON, "invoke"});
    ASSERT_TRUE(monitor_open());
    // No events are pumped from the press to the last comparison, so these rows are what opening
    // itself filled in, not what a later drain added.
    const std::vector<std::string> rows = rows_of(M::TREE);
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), live_row_ids());
    EXPECT_EQ(rows, rows_of(sui::TREE));
    const auto& history = app->scan_feed_history();
    // A short history is shown whole, a long one by its last OPEN_FEED_LINES lines. The minimum
    // also keeps the iterator below from going before the beginning.
    const std::size_t n = std::min<std::size_t>(history.size(), M::OPEN_FEED_LINES);
    EXPECT_EQ(feed_lines(M::FEED),
              std::vector<std::string>(history.end() - static_cast<std::ptrdiff_t>(n),
                                       history.end()));
    EXPECT_EQ(get({M::STATUS_LABEL, "cget", "-text"}), get({sui::STATUS_LABEL, "cget", "-text"}));
    EXPECT_TRUE(disabled(M::START_BUTTON));

    // Its own stop button ends the scan and sets both windows' buttons.
    tcl->call({M::STOP_BUTTON, "invoke"});
    // The buttons are checked once the scan has really ended, not right after the press.
    ASSERT_TRUE(wait_idle(30.0));
    EXPECT_FALSE(disabled(M::START_BUTTON));
    EXPECT_TRUE(disabled(M::STOP_BUTTON));
    EXPECT_FALSE(disabled(sui::START_BUTTON));
    // Clear from the monitor empties both trees and both feeds.
    tcl->call({M::CLEAR_BUTTON, "invoke"});
    EXPECT_TRUE(rows_of(M::TREE).empty());
    EXPECT_TRUE(rows_of(sui::TREE).empty());
    EXPECT_TRUE(feed_lines(M::FEED).empty());
    // Clearing reaches the stored peaks too, not only what the windows show.
    EXPECT_EQ(app->scan_peaks().size(), 0u);
}

TEST_F(ScanMonitorTest, OpensWithTheNewestFeedLinesStatusAndFix) {
    for (int i = 0; i < 300; ++i)
        app->_log_scan("line " + std::to_string(i));
    gps::FixUpdate fix;
    fix.lat = 52.1;
    fix.lon = 4.3;
    fix.alt = 12.0;
    fix.mode = "Static Fix";
    // The fix is set before the window exists, so the label must be filled from the stored fix at
    // opening. Coordinates get six decimals and the altitude one.
    app->gps_fix()._set_gps_fix(fix);

    tcl->call({sui::MONITOR_BUTTON, "invoke"});
    ASSERT_TRUE(monitor_open());
    const auto lines = feed_lines(M::FEED);
    ASSERT_EQ(lines.size(), M::OPEN_FEED_LINES);
    EXPECT_EQ(lines.front(), "line 50");
    EXPECT_EQ(lines.back(), "line 299");
    EXPECT_EQ(get({M::GPS_LABEL, "cget", "-text"}),
              "GPS: 52.100000, 4.300000 (12.0m) (Static Fix)");
    EXPECT_EQ(get({M::STATUS_LABEL, "cget", "-text"}),
              "State: Idle | Pass: 0 | Live: 0 | Logged: 0 | Matches: 0");
    EXPECT_FALSE(disabled(M::START_BUTTON));
    EXPECT_TRUE(disabled(M::STOP_BUTTON));
    EXPECT_EQ(app->scan_monitor()->redraw_count(), 1u);

    // A second press raises the open window instead of building another.
    app->_log_scan("after open");
    tcl->call({sui::MONITOR_BUTTON, "invoke"});
    EXPECT_EQ(feed_lines(M::FEED).back(), "after open");
    // One line more than opening loads: the window was kept and the new line appended. A rebuilt
    // window would have been filled with OPEN_FEED_LINES lines again.
    EXPECT_EQ(feed_lines(M::FEED).size(), M::OPEN_FEED_LINES + 1);
    EXPECT_EQ(app->scan_monitor()->redraw_count(), 1u);
}

// A drain's feed lines (its batches', the queued ones, its events') reach each
// feed in their order and once: a monitor window opened by one of its events
// shows them once, and a clear made by one empties what came before it.
TEST_F(ScanMonitorTest, ADrainsFeedLinesReachEachFeedOnceInTheirOrder) {
    const auto batch = [](std::vector<double> freqs_mhz) {
        scan::DetectionBatch b;
        b.pass_num = 1;
        for (double f : freqs_mhz) {
            scan::DetectionItem it;
            it.freq_mhz = f;
            it.power_db = -40.0;
            b.items.push_back(it);
        }
        return b;
    };
    // Wraps a function so that it runs when the UI drain reaches its event, between the other
    // queued work and not at the time of queuing.
    const auto event = [](std::function<void()> fn) {
        ui::UiEvent e;
        e.kind = ui::UiEventKind::callback;
        e.callback = std::move(fn);
        return e;
    };
    // Takes a copy, so that it can be compared with a vector and does not change when later lines
    // arrive.
    const auto history = [&] {
        return std::vector<std::string>(app->scan_feed_history().begin(),
                                        app->scan_feed_history().end());
    };
    // Waits for the line logged by the last queued event. Once it is the last in the scanner's
    // feed, the work queued ahead of it has been handled too.
    const auto drained = [&](const std::string& last) {
        return test::pump_until(*tcl, [&] {
            const auto lines = feed_lines(sui::FEED);
            return !lines.empty() && lines.back() == last;
        }, 30.0);
    };
    ui::UiEventQueue& q = app->ui_queue();
    // Lines already in the history are counted first, so the indexes below hold whatever was
    // logged before.
    const std::size_t before = history().size();
    q._enqueue_ui_batch(batch({433.92, 868.3}));
    q._enqueue_ui_batch(batch({2437.0}));
    q._enqueue_ui_log("queued line");
    // Opens the window in the middle of the work. Lines already in the history are loaded by
    // opening, so the drain must not write them to this window a second time.
    q._enqueue_ui_event(event([&] { tcl->call({sui::MONITOR_BUTTON, "invoke"}); }));
    q._enqueue_ui_event(event([&] { app->_log_scan("after open"); }));
    ASSERT_TRUE(drained("after open")) << feed_text();
    ASSERT_TRUE(monitor_open());

    const std::vector<std::string> all = history();
    // Two batches with three frequencies give three lines, then come the queued line and the one
    // logged after opening: 3 + 1 + 1 = 5.
    ASSERT_EQ(all.size(), before + 5);
    // The numbers run on across batches: 433.92 and 868.3 from the first are #1 and #2, 2437.0
    // from the second is #3.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(all[before + i].rfind("[NEW #" + std::to_string(i + 1) + "] ", 0), 0u)
            << all[before + i];
    EXPECT_EQ(all[before + 3], "queued line");
    EXPECT_EQ(all[before + 4], "after open");
    EXPECT_EQ(feed_lines(sui::FEED), all);
    // The comparison with the whole history holds only while it is shorter than what opening
    // loads.
    ASSERT_LT(all.size(), M::OPEN_FEED_LINES);
    EXPECT_EQ(feed_lines(M::FEED), all);

    // The clear now comes after a batch and a queued line of the same round. Both must be gone
    // from the two feeds and the history, even if their text was still waiting to be written when
    // the clear ran.
    q._enqueue_ui_batch(batch({915.0}));
    q._enqueue_ui_log("before clear");
    q._enqueue_ui_event(event([&] { app->clear_scan_discoveries(); }));
    q._enqueue_ui_event(event([&] { app->_log_scan("after clear"); }));
    ASSERT_TRUE(drained("after clear")) << feed_text();
    EXPECT_EQ(feed_lines(sui::FEED), std::vector<std::string>{"after clear"});
    EXPECT_EQ(feed_lines(M::FEED), std::vector<std::string>{"after clear"});
    EXPECT_EQ(history(), std::vector<std::string>{"after clear"});
}

TEST_F(ScanMonitorTest, RowChangesHeldBackByTheThrottleAreDrawnOnceItHasPassed) {
    tcl->call({sui::MONITOR_BUTTON, "invoke"});
    ASSERT_TRUE(monitor_open());
    test::pump_for(*tcl, 0.2);  // the window maps and its canvas takes its size
    ScanMonitor& monitor = *app->scan_monitor();
    // Opening has just drawn the chart, so the throttle's interval is still running when the
    // change is noted, and redraw_due() must say no. The pause above has to stay shorter than that
    // interval.
    const std::size_t before = monitor.redraw_count();
    monitor.note_changes();
    EXPECT_FALSE(monitor.redraw_due());
    // The UI drain draws it within moments of the interval's end.
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return monitor.redraw_count() > before; }, 5.0));
    EXPECT_FALSE(monitor.redraw_due());
    // Nothing changed since: no further drawing.
    const std::size_t after = monitor.redraw_count();
    // A full second of events with no new change must leave the count as it is; a change mark not
    // taken back after drawing would show here.
    test::pump_for(*tcl, 1.0);
    EXPECT_EQ(monitor.redraw_count(), after);
}

TEST_F(ScanMonitorTest, ExportsWithNothingToReportWarnWithoutAskingForAFile) {
    struct Case {
        const char* button;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {sui::PDF_BUTTON, "No Data", "Run an FFT analysis or live scan before generating a PDF report."},
        {sui::CSV_BUTTON, "No Signals", "No signals have been discovered by the scanner yet."},
        {sui::KML_BUTTON, "No GPS Coordinates", "No discovered signals have a GPS fix yet."},
    };
    // The presses run in turn on an app with no scan, no analysis and no fix, and each kind of
    // export has its own warning.
    for (const Case& c : cases) {
        tcl->call({c.button, "invoke"});
        const auto b = boxes();
        // Fatal because back() on an empty vector is undefined.
        ASSERT_FALSE(b.empty()) << c.button;
        EXPECT_EQ(b.back().title, c.title);
        EXPECT_EQ(b.back().text, c.text);
        EXPECT_EQ(b.back().icon, "warning");
    }
    EXPECT_EQ(boxes().size(), 3u);
    // The check for data has to come before the question for a file name.
    EXPECT_TRUE(dialogs().empty());
}

// Runs a tool of the field on a file and returns its standard output.
std::string run_tool(const std::vector<std::string>& argv) {
    platform::RunRequest req;
    req.argv = argv;
    req.timeout_sec = 30.0;
    const auto run = platform::run_capture(req);
    // These checks cannot be fatal, since the function returns a value. After a failure the caller
    // gets whatever the tool printed, and its own comparison adds to the report.
    EXPECT_TRUE(run.started()) << argv[0] << ": " << run.error;
    EXPECT_TRUE(run.output.status.ok()) << argv[0] << ": " << run.output.err;
    return run.output.out;
}

TEST_F(ScanMonitorTest, ExportsAfterAScanWriteFilesTheirReadersAccept) {
    // The fix is set before the scan so that the signals found get coordinates. The KML part below
    // relies on it, as it expects as many placemarks as there are signals.
    gps::FixUpdate fix;
    fix.lat = 52.1;
    fix.lon = 4.3;
    fix.alt = 12.0;
    fix.mode = "Static Fix";
    app->gps_fix()._set_gps_fix(fix);
    set(sui::AUTO_MONITOR_VAR, "0");
    scan_range("2420", "2460", false);
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    EXPECT_FALSE(monitor_open());
    // The scan has ended, so this number stays fixed and can be used in the expected box texts and
    // in the checks of all three files.
    const std::size_t n = app->tracker().history_size();
    // Fatal because the oldest history entry is dereferenced further down.
    ASSERT_GT(n, 0u) << feed_text();
    EXPECT_GT(app->scan_peaks().size(), 0u);
    EXPECT_LE(app->scan_peaks().size(), App::MAX_SCAN_PEAKS);

    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    struct Case {
        const char* button;
        const char* ext;
        const char* dialog_title;
        const char* box_title;
        std::string box_text;
    };
    const Case cases[] = {
        {sui::CSV_BUTTON, ".csv", "Export Unified Scanner CSV Report", "CSV Exported",
         "Exported " + std::to_string(n) + " signal(s) to:\n"},
        {sui::KML_BUTTON, ".kml", "Export Unified Scanner KML Map", "KML Exported",
         "Exported " + std::to_string(n) + " geotagged signal(s) to:\n"},
        {sui::PDF_BUTTON, ".pdf", "Export Unified Scanner & Signature PDF Report", "PDF Exported",
         "Unified PDF report saved to:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        // Typed without its extension: the export adds it.
        answer_save((out / "report").string());
        tcl->call({c.button, "invoke"});
        const fs::path file = out / (std::string("report") + c.ext);
        ASSERT_TRUE(fs::exists(file));
        // The procedure noted the call during invoke, so the last entry belongs to this round.
        const Call d = dialogs().back();
        EXPECT_EQ(d.title, c.dialog_title);
        EXPECT_EQ(d.parent, ".");
        EXPECT_EQ(fs::path(d.text).extension(), c.ext);
        const Call b = boxes().back();
        EXPECT_EQ(b.title, c.box_title);
        EXPECT_EQ(b.icon, "info");
        // The box must name the file really written, with the extension that the typed name
        // lacked.
        EXPECT_EQ(b.text, c.box_text + file.string());
    }

    // A separate CSV reader judges the file. It prints the rows without the header, the columns,
    // the first heading and the first row's first field; 12 signals starting with order 1 would
    // give "12 21 Order 1".
    const std::string csv_rows = run_tool(
        {"python3", "-c",
         "import csv,sys\n"
         "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
         "print(len(rows)-1, len(rows[0]), rows[0][0], rows[1][0])\n",
         (out / "report.csv").string()});
    const auto& first = *app->tracker().history().front();
    EXPECT_EQ(csv_rows, std::to_string(n) + " 21 Order " + std::to_string(first.order) + "\n");

    // KML elements sit in an XML namespace, where a plain //Placemark would find nothing;
    // local-name() compares the name without it.
    const std::string placemarks = run_tool(
        {"xmllint", "--xpath", "count(//*[local-name()='Placemark'])",
         (out / "report.kml").string()});
    EXPECT_EQ(std::stoul(placemarks), n);

    // The dash makes pdftotext write to standard output, which run_tool returns.
    const std::string pdf_text = run_tool({"pdftotext", (out / "report.pdf").string(), "-"});
    EXPECT_NE(pdf_text.find("Orvane-Client V3"), std::string::npos);
    EXPECT_NE(pdf_text.find("1. Discovered 1 MHz Signals (" + std::to_string(n) + " Total)"),
              std::string::npos)
        << pdf_text;
    EXPECT_NE(pdf_text.find("#" + std::to_string(first.order)), std::string::npos);

    // The monitor's buttons run the same flows over the monitor window.
    tcl->call({sui::MONITOR_BUTTON, "invoke"});
    ASSERT_TRUE(monitor_open());
    answer_save((out / "from_monitor.csv").string());
    tcl->call({M::CSV_BUTTON, "invoke"});
    EXPECT_TRUE(fs::exists(out / "from_monitor.csv"));
    // Started from the monitor, the dialog and the box must belong to its window and not to the
    // main one, as in the round above.
    EXPECT_EQ(dialogs().back().parent, M::WINDOW);
    EXPECT_EQ(boxes().back().parent, M::WINDOW);
    EXPECT_EQ(boxes().back().title, "CSV Exported");

    // A cancelled dialog ends the export without a box or a file.
    const std::size_t boxes_before = boxes().size();
    // Counts the entries of the output folder, so a file left under an unexpected name would be
    // noticed too.
    const std::size_t files_before =
        static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator()));
    answer_save("");
    for (const char* button : {sui::PDF_BUTTON, sui::CSV_BUTTON, sui::KML_BUTTON})
        tcl->call({button, "invoke"});
    EXPECT_EQ(boxes().size(), boxes_before);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(out), fs::directory_iterator())),
              files_before);

    // A folder that cannot be written (a file stands where it should be):
    // the report's error box, and no file.
    const fs::path blocker = out / "not_a_folder";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the exports run.
    std::ofstream(blocker) << "x";
    struct Failure {
        const char* button;
        const char* title;
    };
    for (const Failure& f : {Failure{sui::PDF_BUTTON, "PDF Export Error"},
                             Failure{sui::CSV_BUTTON, "CSV Export Error"},
                             Failure{sui::KML_BUTTON, "KML Export Error"}}) {
        // The chosen path lies below a regular file, so neither the folder nor the report can be
        // created, whatever rights the test runs with.
        answer_save((blocker / "r").string());
        tcl->call({f.button, "invoke"});
        const Call b = boxes().back();
        EXPECT_EQ(b.title, f.title);
        EXPECT_EQ(b.icon, "error");
        // The wording is left open, because the reason may differ between the exports; it just
        // must not be empty.
        EXPECT_FALSE(b.text.empty());
    }
    // The failed exports must not replace the blocking file with a folder to make room for the
    // report.
    EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace scan_monitor_test
}  // namespace orvane::desktop
