#include "desktop/log_widget.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace orvane::desktop {

namespace {

constexpr std::size_t KEPT_LINES = MAX_LOG_WIDGET_LINES - 1;

// Of text ending in a line feed, what the widget keeps of it: text of more
// lines than that pushes out all the widget held and its own first lines, so
// those need not be inserted (and laid out) at all.
std::string_view kept_tail(std::string_view text) {
    std::size_t breaks = 0;
    // The line feed before the kept lines is the (KEPT_LINES + 1)-th from the end.
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] == '\n' && ++breaks == KEPT_LINES + 1)
            return text.substr(i + 1);
    }
    return text;
}

void insert_and_trim(TclInterp& tcl, const std::string& widget, std::string_view text) {
    if (widget.empty() || !tcl.widget_exists(widget))
        return;
    tcl.call({widget, "configure", "-state", "normal"});
    tcl.call({widget, "insert", "end", kept_tail(text)});
    if (auto last = tcl.call({widget, "index", "end-1c"})) {
        const int lines = std::atoi(last.value().c_str());
        if (lines > MAX_LOG_WIDGET_LINES) {
            const int first_kept = lines - MAX_LOG_WIDGET_LINES + 1;
            tcl.call({widget, "delete", "1.0", std::to_string(first_kept) + ".0"});
        }
    }
    tcl.call({widget, "see", "end"});
    tcl.call({widget, "configure", "-state", "disabled"});
}

}  // namespace

std::string create_log_widget(TclInterp& tcl, const std::string& frame, int height_lines) {
    const std::string text = child_path(frame, "text");
    const std::string bar = child_path(frame, "scroll");
    tcl.call({"ttk::frame", frame});
    tcl.call({"text", text, "-height", std::to_string(height_lines), "-wrap", "word", "-state",
              "disabled", "-yscrollcommand", bar + " set"});
    tcl.call({"ttk::scrollbar", bar, "-orient", "vertical", "-command", text + " yview"});
    tcl.call({"pack", bar, "-side", "right", "-fill", "y"});
    tcl.call({"pack", text, "-side", "left", "-fill", "both", "-expand", "1"});
    return text;
}

void _append_text_widget(TclInterp& tcl, const std::string& widget, const std::string& text) {
    insert_and_trim(tcl, widget, text + "\n");
}

void _append_text_widget_batch(TclInterp& tcl, const std::string& widget,
                               const std::vector<std::string>& lines) {
    if (lines.empty())
        return;
    // Only the newest lines that can remain are joined: a drain's thousands
    // of lines end as the widget's last 999.
    std::size_t first = lines.size();
    std::size_t breaks = 0;
    while (first > 0 && breaks <= KEPT_LINES) {
        --first;
        breaks += 1 + static_cast<std::size_t>(std::count(lines[first].begin(), lines[first].end(), '\n'));
    }
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        joined += lines[i];
        joined += '\n';
    }
    insert_and_trim(tcl, widget, joined);
}

}  // namespace orvane::desktop
