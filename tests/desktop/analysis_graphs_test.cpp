// The template tab (analysis off the GUI thread, its log, the comparison
// matrix, the script export and its boxes), the graphs tab (plots, colour and
// opacity pickers), the scan start's use of the analysed recordings, and the
// chart view's pixels reaching its photo image, under the test's virtual X
// server.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/tab_analysis.h"
#include "desktop/tab_graphs.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"
#include "gui_pump.h"
#include "logs/flowgraph_scripts.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace analysis_graphs_test {

namespace fs = std::filesystem;

class AnalysisGraphs : public test::ScannerFixture {
  protected:
    AnalysisGraphs() : ScannerFixture("orvane-analysis-graphs-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so it has to be asked for
        // here before an app is built on a half-made fixture.
        if (HasFatalFailure())
            return;
        make_app(dir.path() / "logs");
    }

    // These accessors dereference the app's tab pointers unchecked, so they hold only after SetUp
    // has made the app.
    AnalysisTab& analysis() { return *app->analysis_tab(); }
    GraphsTab& graphs() { return *app->graphs_tab(); }
    std::string results() { return get({analysis().results_text(), "get", "1.0", "end"}); }
    // Pumps the interpreter's events until no analysis runs and there are signatures. Both
    // conditions are needed: before the first press nothing is running either, and signatures from
    // an earlier run could still be there during a new one. An analysis that ends without
    // signatures uses up the whole time limit and gives false.
    bool wait_analysis(double sec = 180.0) {
        return test::pump_until(*tcl, [&] {
            return !analysis().analysis_running() && analysis().signatures() != nullptr;
        }, sec);
    }
    // Answers the next message boxes with OK, keeping the last one's title and text.
    void answer_boxes() {
        // A message box holds its caller until it is answered, so the answer has to come from a
        // timer that the box's own event loop runs. The proc looks every 20 ms and rearms itself
        // whether it found a box or not, so one call to answer_boxes serves all boxes that follow
        // in the test, each overwriting the title and text of the one before.
        tcl->eval(R"(
            set ::box_title ""
            set ::box_text ""
            proc ::answer_box {} {
                if {[winfo exists .__tk__messagebox]} {
                    set ::box_title [wm title .__tk__messagebox]
                    set ::box_text [.__tk__messagebox.msg cget -text]
                    .__tk__messagebox.ok invoke
                }
                after 20 ::answer_box
            }
            after 20 ::answer_box
        )");
    }
    // Read in binary mode, so that the comparison with the generated script text is byte for byte.
    static std::string read_all(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(AnalysisGraphs, AnalysisOfMissingRecordingsLogsBothModelsComparesThemAndPlots) {
    tcl->call({analysis().analyze_button(), "invoke"});
    // The press returns at once: the slots are analysed off the GUI thread.
    EXPECT_TRUE(analysis().analysis_running());
    // The button stays disabled during the run, so a second press cannot start another analysis
    // over the first.
    EXPECT_TRUE(disabled(analysis().analyze_button()));
    ASSERT_TRUE(wait_analysis()) << results();
    EXPECT_FALSE(disabled(analysis().analyze_button()));

    const std::string text = results();
    EXPECT_EQ(text.rfind(std::string(AnalysisTab::START_LINE) + "\n\nAnalyzing Input Source: "
                                                               "capture_19mhz.bin (Capture 1 (19 MHz))\n",
                         0),
              0u)
        << text;
    for (const char* file : {"capture_19mhz.bin", "capture_39mhz.bin"}) {
        EXPECT_NE(text.find(std::string("[!] Warning: File '") + file +
                            "' not found locally. Generated synthetic test model.\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(text.find("\n--- Cross-Comparison Matrix (1 MHz Peak-Centered Multi-Metric) ---\n"
                        " * Capture 1 (19 MHz) vs Capture 2 (39 MHz): Composite "),
              std::string::npos)
        << text;

    const auto state = analysis().signatures();
    // The signatures keep slot order. Each key joins the slot and the file name, so two slots
    // given the same file would still have different keys.
    ASSERT_EQ(state->analyzed_signatures.size(), 2u);
    EXPECT_EQ(state->analyzed_signatures[0].first, "slot1::capture_19mhz.bin");
    EXPECT_EQ(state->analyzed_signatures[1].first, "slot2::capture_39mhz.bin");
    EXPECT_NEAR(state->analyzed_signatures[0].second.template_1mhz_peak_off, 0.35, 0.01);
    EXPECT_NEAR(state->analyzed_signatures[1].second.template_1mhz_peak_off, -0.45, 0.01);
    ASSERT_TRUE(state->corr_matrix);
    const auto& m = *state->corr_matrix;
    // A recording compared with itself scores 100, and the score of a pair does not depend on
    // which of the two comes first.
    EXPECT_DOUBLE_EQ(m[0][0], 100.0);
    EXPECT_DOUBLE_EQ(m[0][1], m[1][0]);
    EXPECT_GT(m[0][1], 0.0);

    // The analysis ends by drawing the graphs.
    ASSERT_EQ(graphs().fft_lines().size(), 2u);
    ASSERT_EQ(graphs().time_lines().size(), 2u);
    EXPECT_EQ(graphs().fft_lines()[0]->label, "Capture 1 (19 MHz) (1 MHz Template)");
    // The template's axis is 1 wide and centred on zero, which is the 1 MHz named in the label.
    EXPECT_EQ(graphs().fft_lines()[0]->x().front(), -0.5);
    EXPECT_EQ(graphs().fft_lines()[0]->x().back(), 0.5);
    EXPECT_EQ(graphs().time_lines()[1]->y().size(), 2000u);

    // Matrix cells: the percentage in white below 65 %, black from there.
    chart::Axes& matrix = graphs().view().figure().axes(2);
    int cells = 0;
    for (const auto& artist : matrix.artists()) {
        const auto* t = dynamic_cast<const chart::Text*>(artist.get());
        if (t == nullptr)
            continue;
        ++cells;
        // atof stops at the percent sign, so a cell reading "42.5%" gives 42.5. The expected level
        // is then compared with the red part alone, which is enough to tell white (1) from black
        // (0).
        const double v = std::atof(t->text.c_str());
        const double expect_level = v < 65.0 ? 1.0 : 0.0;
        EXPECT_EQ(t->font.color.r, expect_level) << t->text;
        EXPECT_EQ(t->text, fmt::format("{:.1f}%", m[static_cast<std::size_t>(t->y)]
                                                    [static_cast<std::size_t>(t->x)]));
    }
    // Two recordings make a 2 by 2 matrix. The count also guards the loop above, which would pass
    // without checking anything if the axes held no texts.
    EXPECT_EQ(cells, 4);
}

TEST_F(AnalysisGraphs, PlotBeforeAnyAnalysisRunsItAndStylePickersFollowTheLines) {
    // Opacity moved while nothing is plotted: stored and shown, used later.
    tcl->call({graphs().alpha_scale(1), "set", "0.4"});
    EXPECT_EQ(get({graphs().alpha_label(1), "cget", "-text"}), "0.40");
    EXPECT_DOUBLE_EQ(graphs().sig_alphas()[1], 0.4);
    EXPECT_TRUE(graphs().fft_lines().empty());

    tcl->call({graphs().plot_button(), "invoke"});
    // With no signatures yet, the press has to start the analysis first, and the lines appear only
    // when that is done. The wait is therefore on the lines themselves, with the same 180 s limit
    // as an analysis.
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return graphs().fft_lines().size() == 2; }, 180.0))
        << results();
    // Source 2 is drawn with the 0.4 set before the plot existed, while source 1, never touched,
    // has 0.85.
    EXPECT_DOUBLE_EQ(graphs().fft_lines()[1]->style.alpha, 0.4);
    EXPECT_DOUBLE_EQ(graphs().time_lines()[0]->style.alpha, 0.85);

    // The colour chooser stands in as a proc that records how it was asked.
    tcl->eval(R"(
        proc ::tk_chooseColor {args} { set ::chooser_args $args; return $::chooser_answer }
        set ::chooser_answer "#202020"
    )");
    tcl->call({graphs().color_button(0), "invoke"});
    const std::string asked = var("chooser_args");
    // The chooser has to open on the source's present colour, here the one source 1 has before any
    // choice was made.
    EXPECT_NE(asked.find("-initialcolor #1f77b4"), std::string::npos) << asked;
    EXPECT_NE(asked.find("{Choose Color for Source 1}"), std::string::npos) << asked;
    EXPECT_EQ(graphs().sig_colors()[0], "#202020");
    // The button is painted in the chosen colour, so its text has to contrast with it: white on
    // the dark #202020, black on the light #f0f0a0 below.
    EXPECT_EQ(get({graphs().color_button(0), "cget", "-fg"}), "white");
    EXPECT_EQ(get({graphs().color_button(0), "cget", "-bg"}), "#202020");
    // Lines already drawn change with the pick, without a new plot. The hex pair 20 is 32 of 255,
    // about 0.125 on the figure's scale of 0 to 1.
    EXPECT_NEAR(graphs().fft_lines()[0]->style.color.r, 0x20 / 255.0, 1e-9);
    EXPECT_NEAR(graphs().time_lines()[0]->style.color.r, 0x20 / 255.0, 1e-9);

    set("chooser_answer", "#f0f0a0");
    tcl->call({graphs().color_button(1), "invoke"});
    EXPECT_EQ(get({graphs().color_button(1), "cget", "-fg"}), "black");
    // Cancelled: nothing changes.
    set("chooser_answer", "");
    tcl->call({graphs().color_button(1), "invoke"});
    EXPECT_EQ(graphs().sig_colors()[1], "#f0f0a0");

    tcl->call({graphs().alpha_scale(0), "set", "0.3"});
    EXPECT_DOUBLE_EQ(graphs().fft_lines()[0]->style.alpha, 0.3);
    EXPECT_DOUBLE_EQ(graphs().time_lines()[0]->style.alpha, 0.3);
    // Moving the first slider must leave source 2 at its own 0.4.
    EXPECT_DOUBLE_EQ(graphs().fft_lines()[1]->style.alpha, 0.4);
}

TEST_F(AnalysisGraphs, ExportWritesBothScriptsFromTheRecordTabAndRefusesBadEntries) {
    set(desktop::RecordTab::FREQ1_VAR, "433.92");
    set(desktop::RecordTab::FREQ2_VAR, "868");
    set(desktop::scanner_ui::INPUT_BW_VAR, "2");
    set(desktop::RecordTab::DURATION_VAR, "3");
    set(desktop::RecordTab::CUSTOM2_VAR, "/data/rec/remote.bin");
    // Has to come before the first press, since each export ends in a message box that would
    // otherwise wait for a user.
    answer_boxes();
    tcl->call({analysis().export_button(), "invoke"});
    EXPECT_EQ(var("box_title"), "Export Successful");
    EXPECT_EQ(var("box_text"),
              "Successfully exported:\n- hackrf_analysis_matlab.m\n- hackrf_flowgraph_gnuradio.py");
    // Without a custom path the file name is built from the frequency, so 433.92 gives
    // capture_433.92mhz.bin. The second slot's path is taken as it stands, and its frequency still
    // goes into the script. Both frequencies are turned from MHz into Hz.
    const std::vector<logs::ScriptTarget> targets = {{"capture_433.92mhz.bin", 433'920'000},
                                                     {"/data/rec/remote.bin", 868'000'000}};
    EXPECT_EQ(read_all(dir.path() / logs::MATLAB_SCRIPT_FILE), logs::matlab_script_text(targets));
    // The bandwidth of 2 MHz becomes 2,000,000, and 3 seconds of it make the 6,000,000 passed
    // last.
    EXPECT_EQ(read_all(dir.path() / logs::GNURADIO_SCRIPT_FILE),
              logs::gnuradio_script_text(targets, 2'000'000, 6'000'000));

    // Both scripts are removed first, so that the check below shows the refused export wrote
    // nothing rather than finding the files of the first one.
    fs::remove(dir.path() / logs::MATLAB_SCRIPT_FILE);
    fs::remove(dir.path() / logs::GNURADIO_SCRIPT_FILE);
    set(desktop::RecordTab::DURATION_VAR, "five");
    tcl->call({analysis().export_button(), "invoke"});
    EXPECT_EQ(var("box_title"), "Invalid Input");
    EXPECT_EQ(var("box_text"), "Please enter valid positive numerical values.");
    EXPECT_FALSE(fs::exists(dir.path() / logs::MATLAB_SCRIPT_FILE));

    // A flowgraph file that cannot be written: the error box with its reason.
    set(desktop::RecordTab::DURATION_VAR, "3");
    // A directory under the script's name cannot be opened as a file for writing, whatever rights
    // the test runs with.
    fs::create_directory(dir.path() / logs::GNURADIO_SCRIPT_FILE);
    tcl->call({analysis().export_button(), "invoke"});
    EXPECT_EQ(var("box_title"), "Export Error");
    EXPECT_NE(var("box_text").find(logs::GNURADIO_SCRIPT_FILE), std::string::npos);
}

TEST_F(AnalysisGraphs, AMatchingScanAnalysesTheRecordingsOnceAndMatchesAgainstBoth) {
    namespace sui = scanner_ui;
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2420");
    set(sui::STOP_VAR, "2440");
    set(sui::CONTINUOUS_VAR, "0");

    // Without matching nothing is analysed.
    set(sui::SIG_MATCH_VAR, "0");
    app->start_unified_scan();
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    EXPECT_EQ(analysis().signatures(), nullptr);
    EXPECT_NE(feed_text().find("| Sources: 0"), std::string::npos) << feed_text();

    set(sui::SIG_MATCH_VAR, "1");
    app->start_unified_scan();
    // Read straight after the start with no events pumped in between, so the signatures have to be
    // built before start_unified_scan returns.
    const auto first = analysis().signatures();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    EXPECT_EQ(first->analyzed_signatures.size(), 2u);
    // Built quietly: no log lines and no comparison.
    EXPECT_FALSE(first->corr_matrix);
    // A Tk text widget adds a newline at its end, so an empty log reads as a single "\n".
    EXPECT_EQ(results(), "\n");
    EXPECT_NE(feed_text().find("| Sources: 2"), std::string::npos) << feed_text();

    // A second scan keeps the signatures it found.
    app->start_unified_scan();
    // Compares pointers, not contents: the second scan has to keep the very same object, and an
    // equal set built anew would fail.
    EXPECT_EQ(analysis().signatures(), first);
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
}

TEST_F(AnalysisGraphs, ChartViewShowsTheFiguresPixelsInItsPhoto) {
    ChartViewOptions opts;
    opts.toolbar = false;
    opts.initial_width_px = 200;
    opts.initial_height_px = 120;
    ChartView view(*tcl, ".chart_probe", opts);
    tcl->call({"pack", view.frame()});
    chart::Figure& fig = view.figure();
    fig.face = chart::rgb("#00ff00");
    // The rectangle is given as fractions of the figure: it starts halfway across and fills the
    // right half at full height.
    chart::Axes& ax = fig.add_axes({0.5, 0.0, 0.5, 1.0});
    ax.style.face = chart::rgb("#ff0000");
    // Without spines no border is painted over the two plain colours.
    ax.style.spine_width_pt = 0.0;
    view.draw();
    // The size is taken from the figure after drawing, since the packed view need not keep the 200
    // by 120 asked for. At that size the points read below would be x 50 and x 150 at y 60.
    const int w = fig.width_px();
    const int h = fig.height_px();
    ASSERT_GT(w, 20);
    ASSERT_GT(h, 20);
    // The left half is the figure's face, the middle of the right half the axes'.
    EXPECT_EQ(get({view.image(), "get", std::to_string(w / 4), std::to_string(h / 2)}), "0 255 0");
    EXPECT_EQ(get({view.image(), "get", std::to_string(3 * w / 4), std::to_string(h / 2)}),
              "255 0 0");

    ax.style.face = chart::rgb("#0000ff");
    // The same photo is read again, so the second draw has to replace the pixels of the first and
    // not just change the figure.
    view.draw();
    EXPECT_EQ(get({view.image(), "get", std::to_string(3 * w / 4), std::to_string(h / 2)}),
              "0 0 255");
}

}  // namespace analysis_graphs_test
}  // namespace orvane::desktop
