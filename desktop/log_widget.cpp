#include "desktop/log_widget.h"

#include <cstdlib>

namespace orvane::desktop {

namespace {

void insert_and_trim(TclInterp& tcl, const std::string& widget, const std::string& text) {
    if (widget.empty() || !tcl.widget_exists(widget))
        return;
    tcl.call({widget, "configure", "-state", "normal"});
    tcl.call({widget, "insert", "end", text});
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
    std::string joined;
    for (const auto& l : lines) {
        joined += l;
        joined += '\n';
    }
    insert_and_trim(tcl, widget, joined);
}

}  // namespace orvane::desktop
