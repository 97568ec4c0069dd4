#pragma once
// The discovery tree as the scanner tab (and later the monitor window) shows
// it: a ttk::treeview whose top level holds only the tier nodes, each with the
// rows of its discovery order numbers. Rows are built by scan::tree_row_for_entry;
// this file only puts them into a widget.
//
// GUI thread only. Toolkit errors on a destroyed tree are ignored.
#include <string>

#include "desktop/tcl_interp.h"
#include "scan/desktop_tracker.h"

namespace orvane::desktop {

// The bold font of the tier rows, matches and the scan status lines.
inline constexpr const char* DISCOVERY_BOLD_FONT = "Helvetica 9 bold";

// Heading, width in px and whether the column is left-aligned, for the tree
// column ("#0") and the 12 value columns in order.
struct DiscoveryColumn {
    const char* id;
    const char* heading;
    int width_px;
    bool left;
};
extern const DiscoveryColumn DISCOVERY_TREE_COLUMN;  // "#0"
extern const std::array<DiscoveryColumn, 12> DISCOVERY_VALUE_COLUMNS;

// Creates the tree `frame`.tree with its two scroll bars inside `frame` (which
// must exist), configured by _configure_discovery_tree; returns the tree path.
std::string create_discovery_tree(TclInterp& tcl, const std::string& frame, int height_rows);

// Headings, widths, alignments and the tag styles.
void _configure_discovery_tree(TclInterp& tcl, const std::string& tree);

// The tier node of `tier_id`, created at its place among the top-level nodes
// (tiers always in order) when missing.
void _ensure_tier_node(TclInterp& tcl, const std::string& tree, const char* tier_id);

// Inserts the entry's row at the end of its tier node, or replaces its label,
// values and tags in place.
void _insert_or_update_tree_entry(TclInterp& tcl, const std::string& tree,
                                  const scan::DesktopDiscoveryEntry& entry,
                                  std::int64_t fade_limit, bool auto_scroll = true);

// Deletes the row, and its tier node when that is left empty.
void _remove_tree_entry(TclInterp& tcl, const std::string& tree, const std::string& row_id);

// Deletes every top-level node with its rows.
void clear_discovery_tree(TclInterp& tcl, const std::string& tree);

}  // namespace orvane::desktop
