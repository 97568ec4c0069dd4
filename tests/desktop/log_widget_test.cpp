/*
 * Drives a real Tk text widget through the log's append functions and reads the result back with
 * Tk's own commands. The fixture builds a new interpreter and a packed widget for each test, so no
 * text carries over. The tests cover trimming to the newest 999 lines, the match between batch and
 * single appends, text that Tcl could take for script, and widgets that do not exist. Creating the
 * interpreter needs a display.
 */
#include "desktop/log_widget.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::desktop {
namespace {

class LogWidget : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = TclInterp::create("orvane-test");
        ASSERT_TRUE(r) << r.error();
        tcl = std::move(r).value();
        widget = create_log_widget(*tcl, ".log", 10);
        tcl->call({"pack", ".log"});
    }
    // Tk numbers lines from 1, and "n.end" stops before the line break, so the text comes back
    // without it.
    std::string text_line(int n) {
        const std::string i = std::to_string(n);
        return tcl->call({widget, "get", i + ".0", i + ".end"}).value();
    }
    // Tk keeps a final line break of its own, which "end-1c" steps over. The index reads like
    // "1000.0" and atoi stops at the dot. Appended text ends with a line break, so the result is
    // one more than the lines of text: 999 lines give 1000.
    int tk_line_count() {
        return std::atoi(tcl->call({widget, "index", "end-1c"}).value().c_str());
    }

    std::unique_ptr<TclInterp> tcl;
    std::string widget;
};

TEST_F(LogWidget, KeepsTheNewest999LinesReadOnlyAndScrolledToTheEnd) {
    for (int i = 1; i <= 999; ++i)
        _append_text_widget(*tcl, widget, "line " + std::to_string(i));
    EXPECT_EQ(tk_line_count(), 1000);
    EXPECT_EQ(text_line(1), "line 1");
    // The 1000th line pushes the oldest out.
    _append_text_widget(*tcl, widget, "line 1000");
    EXPECT_EQ(tk_line_count(), 1000);
    EXPECT_EQ(text_line(1), "line 2");
    EXPECT_EQ(text_line(999), "line 1000");
    EXPECT_EQ(tcl->call({widget, "cget", "-state"}).value(), "disabled");
    // Tk puts layout and scrolling off until it is idle; without this the view below could be
    // stale.
    tcl->call({"update", "idletasks"});
    auto view = tcl->call({widget, "yview"}).value();
    // yview returns the top and bottom of the visible part as two fractions. The part after the
    // space is the bottom one, and 1.0 means the last line is in view.
    EXPECT_EQ(view.substr(view.find(' ') + 1), "1.0") << view;
    // Read-only: a user's typing changes nothing.
    tcl->call({widget, "insert", "1.0", "typed"});
    EXPECT_EQ(text_line(1), "line 2");
}

TEST_F(LogWidget, BatchIsOneInsertionTrimmedTheSameWay) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 1500; ++i)
        lines.push_back("b" + std::to_string(i));
    _append_text_widget_batch(*tcl, widget, {"first", "second"});
    EXPECT_EQ(text_line(1), "first");
    EXPECT_EQ(text_line(2), "second");
    // With the two lines already there this makes 1502, of which the newest 999 stay: b502 to
    // b1500, since 1500 - 999 + 1 = 502. Both earlier lines go.
    _append_text_widget_batch(*tcl, widget, lines);
    EXPECT_EQ(tk_line_count(), 1000);
    EXPECT_EQ(text_line(1), "b502");
    EXPECT_EQ(text_line(999), "b1500");
    // An empty batch changes nothing, not even the trailing line.
    _append_text_widget_batch(*tcl, widget, {});
    EXPECT_EQ(text_line(999), "b1500");
    EXPECT_EQ(tk_line_count(), 1000);
}

// A batch longer than the widget holds, with lines that hold line breaks of
// their own, ends as the same text as its lines appended one by one.
TEST_F(LogWidget, LongBatchLeavesWhatOneByOneAppendsLeave) {
    const std::string one_by_one = create_log_widget(*tcl, ".ref", 10);
    // The sizes sit on both sides of the 999-line limit, for an empty widget, a nearly empty one
    // and one that is a single line short of full.
    for (const int held : {0, 3, 998}) {
        for (const int batch_lines : {998, 999, 1000, 1001, 2500}) {
            for (const std::string& w : {widget, one_by_one}) {
                // Tk ignores a delete on a disabled text widget, so clearing it needs the normal
                // state first.
                tcl->call({w, "configure", "-state", "normal"});
                tcl->call({w, "delete", "1.0", "end"});
                for (int i = 0; i < held; ++i)
                    _append_text_widget(*tcl, w, "held " + std::to_string(i));
            }
            std::vector<std::string> lines;
            // Every seventh entry takes three widget lines, so trimming has to count widget lines
            // and not entries. A batch of 998 entries holds 143 of these and comes to 998 + 2 *
            // 143 = 1284 lines, already over the limit.
            for (int i = 0; static_cast<int>(lines.size()) < batch_lines; ++i)
                lines.push_back(i % 7 == 3 ? "\n[v] pass " + std::to_string(i) + "\nend"
                                           : "line " + std::to_string(i));
            _append_text_widget_batch(*tcl, widget, lines);
            for (const std::string& l : lines)
                _append_text_widget(*tcl, one_by_one, l);
            const auto all = [&](const std::string& w) {
                return tcl->call({w, "get", "1.0", "end"}).value();
            };
            EXPECT_EQ(all(widget), all(one_by_one)) << held << " held, " << batch_lines;
            EXPECT_LE(tk_line_count(), MAX_LOG_WIDGET_LINES);
        }
    }
}

TEST_F(LogWidget, TextWithLineBreaksAndScriptCharacters) {
    _append_text_widget(*tcl, widget, "[exit 1] {x} $y");
    _append_text_widget(*tcl, widget, "\n[✓] two lines");
    EXPECT_EQ(text_line(1), "[exit 1] {x} $y");
    EXPECT_EQ(text_line(2), "");
    EXPECT_EQ(text_line(3), "[✓] two lines");
}

// Covers an empty path, a path never created and one destroyed after use. The appends must neither
// fail the program nor bring a widget into being.
TEST_F(LogWidget, AbsentOrDestroyedWidgetIsLeftAlone) {
    _append_text_widget(*tcl, "", "nowhere");
    _append_text_widget(*tcl, ".never.created", "nowhere");
    tcl->call({"destroy", ".log"});
    _append_text_widget(*tcl, widget, "after destroy");
    _append_text_widget_batch(*tcl, widget, {"a", "b"});
    EXPECT_FALSE(tcl->widget_exists(widget));
    EXPECT_FALSE(tcl->widget_exists(".never.created"));
}

}  // namespace
}  // namespace orvane::desktop
