/*
 * Builds the discovery treeview with its scroll bars and styles, and edits its rows through
 * functions that keep no state of their own. What the tree holds is asked of the widget on each
 * call. An entry is first tried as an update; if that fails, its tier node is ensured and the row
 * inserted below it. Removal works the other way, taking the tier node along once its last row is
 * gone.
 */
#include "desktop/discovery_tree.h"

#include <string_view>
#include <vector>

#include "scan/tracking_rules.h"

namespace orvane::desktop {

// Kept apart from the value columns because ttk's "#0" always exists and must not be listed in
// -columns.
const DiscoveryColumn DISCOVERY_TREE_COLUMN{"#0", "Order / Hierarchy", 165, true};
// A row's values fill these columns by position, so the order here must match that of
// TreeRow::values. With the 165 px tree column the widths add up to 1405 px; a narrower tree needs
// the horizontal scroll bar.
const std::array<DiscoveryColumn, 12> DISCOVERY_VALUE_COLUMNS{{
    {"freq", "Freq (MHz)", 85, false},
    {"power", "Last (dB)", 65, false},
    {"max_power", "Max (dB)", 65, false},
    {"sig_match", "Signature Match (.bin)", 125, false},
    {"match", "Match (Signal Type)", 130, false},
    {"ref_name", "Matched Source", 175, true},
    {"sim", "Sim (%)", 60, false},
    {"rf_diag", "RF Diag", 185, true},
    {"pass_num", "Pass", 45, false},
    {"first_seen", "First Seen", 70, false},
    {"gps", "GPS Location (Lat, Lon, Alt)", 190, false},
    {"hits", "Hits", 45, false},
}};

namespace {

constexpr const char* ITALIC = "Helvetica 9 italic";

struct TagStyle {
    const char* tag;
    const char* foreground;  // empty: the default
    const char* font;        // empty: the default
};
// A tier node carries its own tier id as its tag, so the tier styles apply only while these names
// equal the ids in ORDER_TIERS. Other rows are styled by TreeRow::tag. The fade2 colours are paler
// than their fade1 counterparts and set in italics.
constexpr std::array<TagStyle, 15> TAG_STYLES{{
    {"tier1", "", DISCOVERY_BOLD_FONT},
    {"tier2", "", DISCOVERY_BOLD_FONT},
    {"tier3", "", DISCOVERY_BOLD_FONT},
    {"tier4", "", DISCOVERY_BOLD_FONT},
    {"match_primary", "#1b5e20", DISCOVERY_BOLD_FONT},
    {"match_dup", "#b71c1c", DISCOVERY_BOLD_FONT},
    {"match_pending", "#6a1b9a", ""},
    {"fade1_normal", "#6e7781", ""},
    {"fade1_primary", "#5d9466", ""},
    {"fade1_dup", "#c96b6b", ""},
    {"fade1_pending", "#9c72b8", ""},
    {"fade2_normal", "#a8b0b8", ITALIC},
    {"fade2_primary", "#9bb8a0", ITALIC},
    {"fade2_dup", "#d9a3a3", ITALIC},
    {"fade2_pending", "#c4add6", ITALIC},
}};

// A failed call, as on a destroyed tree, counts as the item not existing.
bool item_exists(TclInterp& tcl, const std::string& tree, std::string_view id) {
    auto r = tcl.call({tree, "exists", id});
    return r && r.value() == "1";
}

}  // namespace

std::string create_discovery_tree(TclInterp& tcl, const std::string& frame, int height_rows) {
    const std::string tree = child_path(frame, "tree");
    const std::string ys = child_path(frame, "yscroll");
    const std::string xs = child_path(frame, "xscroll");
    std::vector<std::string> columns;
    for (const auto& c : DISCOVERY_VALUE_COLUMNS)
        columns.emplace_back(c.id);
    // Rows and headings at 9 points, like the tags' fonts, so the texts fit
    // the column widths of the layout.
    tcl.call({"ttk::style", "configure", "Discovery.Treeview", "-font", "Helvetica 9", "-rowheight",
              "18"});
    tcl.call({"ttk::style", "configure", "Discovery.Treeview.Heading", "-font", "Helvetica 9"});
    // The scroll bars named here do not exist yet. That works because Tk keeps the text as a
    // command prefix and runs it only when the view changes.
    tcl.run({"ttk::treeview", tree, "-columns", columns, "-height", std::to_string(height_rows),
             "-style", "Discovery.Treeview", "-selectmode", "browse", "-yscrollcommand",
             ys + " set", "-xscrollcommand", xs + " set"});
    tcl.call({"ttk::scrollbar", ys, "-orient", "vertical", "-command", tree + " yview"});
    tcl.call({"ttk::scrollbar", xs, "-orient", "horizontal", "-command", tree + " xview"});
    tcl.call({"grid", tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
    tcl.call({"grid", ys, "-row", "0", "-column", "1", "-sticky", "ns"});
    tcl.call({"grid", xs, "-row", "1", "-column", "0", "-sticky", "ew"});
    // Only the tree's cell has weight, so it takes all the extra space and the scroll bars keep
    // their thickness.
    tcl.call({"grid", "rowconfigure", frame, "0", "-weight", "1"});
    tcl.call({"grid", "columnconfigure", frame, "0", "-weight", "1"});
    _configure_discovery_tree(tcl, tree);
    return tree;
}

void _configure_discovery_tree(TclInterp& tcl, const std::string& tree) {
    auto column = [&](const DiscoveryColumn& c) {
        tcl.call({tree, "heading", c.id, "-text", c.heading});
        // Fixed widths: the columns keep the sizes of the layout and the
        // horizontal scroll bar covers what a narrow window cannot show.
        tcl.call({tree, "column", c.id, "-width", std::to_string(c.width_px), "-minwidth", "20",
                  "-stretch", "0", "-anchor", c.left ? "w" : "center"});
    };
    column(DISCOVERY_TREE_COLUMN);
    for (const auto& c : DISCOVERY_VALUE_COLUMNS)
        column(c);
    for (const auto& s : TAG_STYLES) {
        tcl.call({tree, "tag", "configure", s.tag, "-foreground", s.foreground, "-font", s.font});
    }
}

// Walks the tiers in order, counting those already present before the wanted one. With the first
// and fourth present, the third gets position 1 and lands between them. An id that is not in
// ORDER_TIERS creates nothing.
void _ensure_tier_node(TclInterp& tcl, const std::string& tree, const char* tier_id) {
    if (item_exists(tcl, tree, tier_id))
        return;
    int position = 0;
    const scan::OrderTier* tier = nullptr;
    for (const scan::OrderTier& t : scan::ORDER_TIERS) {
        // Compares the text; comparing the two char pointers could miss an equal id stored
        // elsewhere.
        if (std::string_view(t.id) == tier_id) {
            tier = &t;
            break;
        }
        if (item_exists(tcl, tree, t.id))
            ++position;
    }
    if (tier == nullptr)
        return;
    tcl.call({tree, "insert", "", std::to_string(position), "-id", tier_id, "-text", tier->title,
              "-open", "1", "-tags", tier_id});
}

void _insert_or_update_tree_entry(TclInterp& tcl, const std::string& tree,
                                  const scan::DesktopDiscoveryEntry& entry, std::int64_t fade_limit,
                                  bool auto_scroll) {
    if (tree.empty() || !tcl.widget_exists(tree))
        return;
    const scan::TreeRow row = scan::tree_row_for_entry(entry, fade_limit);
    // An existing row is updated in place (the common case, one call); only
    // when that fails is it new.
    if (tcl.run({tree, "item", row.row_id, "-text", row.label, "-values", row.values, "-tags",
                 row.tag}))
        return;
    // The insert below names the tier node as parent and fails without it, so this has to come
    // first.
    _ensure_tier_node(tcl, tree, row.tier_id);
    tcl.run({tree, "insert", row.tier_id, "end", "-id", row.row_id, "-text", row.label, "-values",
             row.values, "-tags", row.tag});
    // Reached only for new rows; an update has returned above and leaves the view where the user
    // put it.
    if (auto_scroll)
        tcl.run({tree, "see", row.row_id});
}

void _remove_tree_entry(TclInterp& tcl, const std::string& tree, const std::string& row_id) {
    if (tree.empty() || !tcl.widget_exists(tree) || !item_exists(tcl, tree, row_id))
        return;
    // Read before the delete, because a deleted item can no longer be asked for its parent.
    auto parent = tcl.call({tree, "parent", row_id});
    tcl.call({tree, "delete", row_id});
    // An empty parent means the deleted item was itself a top-level node, so there is no tier node
    // to tidy up.
    if (!parent || parent.value().empty())
        return;
    auto left = tcl.call({tree, "children", parent.value()});
    // If the children could not be read the node stays, since it may still hold rows.
    if (left && left.value().empty())
        tcl.call({tree, "delete", parent.value()});
}

void clear_discovery_tree(TclInterp& tcl, const std::string& tree) {
    if (tree.empty() || !tcl.widget_exists(tree))
        return;
    // The empty id is the treeview's invisible root, so its children are the top-level nodes. The
    // answer is already a Tcl list and goes back to `delete` as one word, and each node takes its
    // rows with it.
    auto top = tcl.call({tree, "children", ""});
    if (top && !top.value().empty())
        tcl.call({tree, "delete", top.value()});
}

}  // namespace orvane::desktop
