#pragma once
// The bounded, read-only log text widget every tab uses: lines are only
// appended, the oldest are trimmed so that a multi-day run never grows it.
// GUI thread only.
#include <string>
#include <vector>

#include "desktop/tcl_interp.h"

namespace orvane::desktop {

// Tk's line count of a text widget (the empty line after the final line feed
// included) is held at this, so the newest 999 lines of text remain.
inline constexpr int MAX_LOG_WIDGET_LINES = 1000;

// Creates a read-only text widget `path` with a vertical scroll bar in a frame
// `frame`; returns the text widget's path. Its height is in lines.
std::string create_log_widget(TclInterp& tcl, const std::string& frame, int height_lines);

// Append `text` and a line feed; nothing when the widget is absent or
// destroyed. Toolkit errors are ignored.
void _append_text_widget(TclInterp& tcl, const std::string& widget, const std::string& text);
// Append the lines in one insertion; nothing for an empty list.
void _append_text_widget_batch(TclInterp& tcl, const std::string& widget,
                               const std::vector<std::string>& lines);

}  // namespace orvane::desktop
