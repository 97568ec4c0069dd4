#pragma once
// The rows of one discovery tree widget as this program put them there: which
// row ids it holds and how many rows each tier node has. With that known here,
// inserting, updating and removing rows asks Tk nothing: an update is one
// `item` call, a new row one `insert` (two when its tier node is new), and the
// rows a batch evicts, with the tier nodes they leave empty, one `delete`.
// A tree with thousands of rows is then as cheap to change as a small one,
// which the 50 ms UI drain needs when every detection is a new signal.
//
// Every change to the tree's rows goes through its DiscoveryRows. Should the
// widget disagree all the same (a call fails), the rows are read back from the
// widget once and the change is made again; a tree that no longer exists is
// left alone, as every later call is.
//
// GUI thread only, like the interpreter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/tcl_interp.h"
#include "scan/desktop_tracker.h"

namespace orvane::desktop {

// The texts that recur in a column ("--", the band note, the pass, the fix,
// the first-seen second, a row's tag) made into one Tcl object each, which
// every row showing the text holds. A row then makes objects only for the
// texts of its own, and its delete frees only those: in a tree of thousands
// of rows, freeing each row's dozen cold objects was most of the cost of the
// rows a batch evicts.
class CellObjects {
  public:
    // The list object for a row's -values.
    TclObj values(const std::array<std::string, scan::TREE_COLUMNS.size()>& texts);
    // Valid until the next call.
    const TclObj& tag(const std::string& text);

  private:
    // Bounds each column's kept texts; a full column starts afresh (rows
    // keep the objects they hold).
    static constexpr std::size_t KEPT_PER_COLUMN = 64;
    static constexpr std::size_t TAG_COLUMN = scan::TREE_COLUMNS.size();
    const TclObj& kept(std::size_t column, const std::string& text);

    std::array<std::unordered_map<std::string, TclObj>, TAG_COLUMN + 1> kept_;
};

// A row's words as Tcl objects, made once for every tree that takes the row
// (the tab's and the monitor window's): their items then hold the same
// objects, so the second tree makes and later frees none of its own.
struct RowObjects {
    TclObj row_id;
    TclObj label;
    TclObj values;
};

class DiscoveryRows {
  public:
    // `tree`: an existing ttk::treeview configured for discovery rows, with no
    // rows yet (or rows put there by an earlier DiscoveryRows: they are read
    // back from the widget).
    DiscoveryRows(TclInterp& tcl, const std::string& tree);

    const std::string& tree() const { return tree_; }
    // False once the widget was found destroyed.
    bool alive() const { return alive_; }
    std::size_t row_count() const { return tier_of_row_.size(); }
    bool has_row(const std::string& row_id) const { return tier_of_row_.count(row_id) != 0; }

    // A new row goes at the end of its tier node's rows, the node created
    // first where missing (at its place among the tiers present), and is
    // scrolled into view when auto_scroll is on; an existing row gets the
    // label, values and tags in place.
    void insert_or_update(const scan::TreeRow& row, bool auto_scroll);
    // The same with the row's objects made already (objects_for, by any tree).
    void insert_or_update(const scan::TreeRow& row, const RowObjects& objects, bool auto_scroll);
    RowObjects objects_for(const scan::TreeRow& row);
    // Deletes the rows present among row_ids, and each tier node they leave
    // without rows, in one call; ids not in the tree are skipped.
    void remove(const std::vector<std::string>& row_ids);
    void see(const std::string& row_id);
    // Deletes every top-level node with its rows.
    void clear();

  private:
    static constexpr std::size_t TIER_COUNT = 4;
    bool try_insert_or_update(const scan::TreeRow& row, const RowObjects& objects,
                              bool auto_scroll);
    bool try_remove(const std::vector<std::string>& row_ids);
    // Reads the rows back from the widget; false when it no longer exists.
    bool resync();

    TclInterp& tcl_;
    std::string tree_;
    bool alive_ = true;
    // Row id -> index of its tier in ORDER_TIERS.
    std::unordered_map<std::string, std::size_t> tier_of_row_;
    std::array<std::size_t, TIER_COUNT> tier_rows_{};
    std::array<bool, TIER_COUNT> tier_present_{};
    // Constant words, kept so that Tk resolves them once.
    TclObj path_;
    TclObj item_;
    TclObj insert_;
    TclObj delete_;
    TclObj see_;
    TclObj end_;
    TclObj id_opt_;
    TclObj text_opt_;
    TclObj values_opt_;
    TclObj tags_opt_;
    std::array<TclObj, TIER_COUNT> tier_ids_;
    CellObjects cells_;
};

// The tracker's row changes in the discovery trees, shared by every window
// that shows them. Each row's texts are built once and go into every tree of
// `trees` (null entries are skipped).
//
// apply_row_delta: the delta's removals leave each tree in one deletion, then
// its new rows go in at the ends of their tiers without scrolling. The scroll
// to the last new row is only noted in `scroll_row`, for
// scroll_to_pending_row when the drain ends: nothing is drawn between the
// batches of one drain, so one scroll shows what a scroll per batch would,
// and each scroll after rows changed costs a walk over the tree.
void apply_row_delta(std::span<DiscoveryRows* const> trees, const scan::TrackerDelta& delta,
                     const scan::DesktopTracker& tracker, std::int64_t fade_limit,
                     std::string& scroll_row);
// Up to `max_rows` rows of the tracker's dirty set redrawn in place.
void flush_dirty_rows(std::span<DiscoveryRows* const> trees, scan::DesktopTracker& tracker,
                      std::size_t max_rows, std::int64_t fade_limit);
// Scrolls every tree to `scroll_row` when one is noted, and forgets it.
void scroll_to_pending_row(std::span<DiscoveryRows* const> trees, std::string& scroll_row);

}  // namespace orvane::desktop
