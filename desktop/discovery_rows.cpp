/*
 * Each DiscoveryRows keeps a picture of its widget's rows and tier nodes, and its changes are
 * decided from that picture instead of by asking Tk. Inserting and removing go through a try step.
 * When a Tcl call fails there, resync reads the widget back and the step runs once more. The free
 * functions at the end turn tracker changes into row texts and hand them to each live tree.
 * apply_row_delta only notes where to scroll, and scroll_to_pending_row later acts on that note
 * and clears it.
 */
#include "desktop/discovery_rows.h"

#include <optional>
#include <string_view>

#include "scan/tracking_rules.h"

namespace orvane::desktop {

namespace {

// One past the last tier index, so it can't be mistaken for a real tier.
constexpr std::size_t NO_TIER = scan::ORDER_TIERS.size();

std::size_t tier_index(std::string_view tier_id) {
    for (std::size_t i = 0; i < scan::ORDER_TIERS.size(); ++i) {
        if (tier_id == scan::ORDER_TIERS[i].id)
            return i;
    }
    return NO_TIER;
}

}  // namespace

// The array borrows raw pointers from kept_. They hold until the list is built because each column
// is asked once per call: a clear inside kept drops only that column's older texts, before its new
// object is made.
TclObj CellObjects::values(const std::array<std::string, scan::TREE_COLUMNS.size()>& texts) {
    std::array<Tcl_Obj*, scan::TREE_COLUMNS.size()> objs{};
    for (std::size_t c = 0; c < texts.size(); ++c)
        objs[c] = kept(c, texts[c]).get();
    return TclObj::list(objs);
}

const TclObj& CellObjects::tag(const std::string& text) {
    return kept(TAG_COLUMN, text);
}

// With 64 texts held, a 65th different one empties the column's map and becomes its only entry,
// while a text already held never clears anything. The clear has to come before the emplace, or
// the returned reference would dangle.
const TclObj& CellObjects::kept(std::size_t column, const std::string& text) {
    auto& texts = kept_[column];
    if (const auto it = texts.find(text); it != texts.end())
        return it->second;
    if (texts.size() >= KEPT_PER_COLUMN)
        texts.clear();
    return texts.emplace(text, TclObj(text)).first->second;
}

// The tier ids are listed by hand, so ORDER_TIERS and TIER_COUNT must both stay at four:
// tier_index results index arrays of that size. resync runs in the body because it needs path_ and
// tier_ids_ built.
DiscoveryRows::DiscoveryRows(TclInterp& tcl, const std::string& tree)
    : tcl_(tcl),
      tree_(tree),
      path_(tree),
      item_("item"),
      insert_("insert"),
      delete_("delete"),
      see_("see"),
      end_("end"),
      id_opt_("-id"),
      text_opt_("-text"),
      values_opt_("-values"),
      tags_opt_("-tags"),
      tier_ids_{TclObj(scan::ORDER_TIERS[0].id), TclObj(scan::ORDER_TIERS[1].id),
                TclObj(scan::ORDER_TIERS[2].id), TclObj(scan::ORDER_TIERS[3].id)} {
    resync();
}

void DiscoveryRows::insert_or_update(const scan::TreeRow& row, bool auto_scroll) {
    if (alive_)
        insert_or_update(row, objects_for(row), auto_scroll);
}

RowObjects DiscoveryRows::objects_for(const scan::TreeRow& row) {
    return RowObjects{TclObj(row.row_id), TclObj(row.label), cells_.values(row.values)};
}

void DiscoveryRows::insert_or_update(const scan::TreeRow& row, const RowObjects& objects,
                                     bool auto_scroll) {
    if (!alive_)
        return;
    if (try_insert_or_update(row, objects, auto_scroll))
        return;
    // The widget disagrees with what we hold: learn its rows and try once more.
    if (resync())
        try_insert_or_update(row, objects, auto_scroll);
}

// Returns false only when an `item` or `insert` call failed, which makes the caller resync and
// retry. The held picture changes only after the matching call succeeded.
bool DiscoveryRows::try_insert_or_update(const scan::TreeRow& row, const RowObjects& objects,
                                         bool auto_scroll) {
    const auto known = tier_of_row_.find(row.row_id);
    // A known row stays under the tier node it was first put in; row.tier_id is not looked at
    // again.
    if (known != tier_of_row_.end()) {
        return static_cast<bool>(
            tcl_.run({path_, item_, objects.row_id, text_opt_, objects.label, values_opt_,
                      objects.values, tags_opt_, cells_.tag(row.tag)}));
    }
    const std::size_t tier = tier_index(row.tier_id);
    if (tier == NO_TIER)
        return true;  // not a row of this tree's layout; nothing to retry
    if (!tier_present_[tier]) {
        // Tier nodes stay in tier order: this one goes after the earlier
        // tiers that are present.
        std::size_t position = 0;
        // With tiers 0 and 3 present, a new tier 2 counts one earlier node and goes in at position
        // 1, between them.
        for (std::size_t t = 0; t < tier; ++t)
            position += tier_present_[t] ? 1 : 0;
        if (!tcl_.run({path_, insert_, "", std::to_string(position), id_opt_, tier_ids_[tier],
                       text_opt_, scan::ORDER_TIERS[tier].title, "-open", "1", tags_opt_,
                       tier_ids_[tier]}))
            return false;
        tier_present_[tier] = true;
    }
    // A new row has no tags; leaving the option out spares Tk parsing an empty set.
    const Status inserted =
        row.tag.empty() ? tcl_.run({path_, insert_, tier_ids_[tier], end_, id_opt_, objects.row_id,
                                    text_opt_, objects.label, values_opt_, objects.values})
                        : tcl_.run({path_, insert_, tier_ids_[tier], end_, id_opt_, objects.row_id,
                                    text_opt_, objects.label, values_opt_, objects.values,
                                    tags_opt_, cells_.tag(row.tag)});
    if (!inserted)
        return false;
    // The map and the count must move together, since try_remove deletes a tier node when its
    // count reaches zero.
    tier_of_row_.emplace(row.row_id, tier);
    ++tier_rows_[tier];
    // The result is ignored on purpose of the return value: the row is already in, so a failed
    // scroll must not cause a second insert.
    if (auto_scroll)
        tcl_.run({path_, see_, row.row_id});
    return true;
}

void DiscoveryRows::remove(const std::vector<std::string>& row_ids) {
    if (!alive_ || row_ids.empty())
        return;
    if (try_remove(row_ids))
        return;
    // The failed try has already dropped the ids from the map. Reading the widget back restores
    // those still shown, so the second try can find them.
    if (resync())
        try_remove(row_ids);
}

// On failure the caller reads the widget back, which replaces whatever was
// changed here already.
bool DiscoveryRows::try_remove(const std::vector<std::string>& row_ids) {
    std::vector<std::string> doomed;
    doomed.reserve(row_ids.size() + TIER_COUNT);
    for (const std::string& id : row_ids) {
        const auto it = tier_of_row_.find(id);
        if (it == tier_of_row_.end())
            continue;  // not in the tree, or named twice
        // The count is lowered first because the erase invalidates the iterator.
        --tier_rows_[it->second];
        tier_of_row_.erase(it);
        doomed.push_back(id);
    }
    if (doomed.empty())
        return true;
    // The rows first, then the tier nodes they empty: one `delete` of a list.
    for (std::size_t t = 0; t < TIER_COUNT; ++t) {
        // If a tier holds two rows and both are named, its count goes 2, 1, 0 and its id joins the
        // list behind them. A node that resync found empty goes the same way.
        if (tier_present_[t] && tier_rows_[t] == 0) {
            doomed.emplace_back(scan::ORDER_TIERS[t].id);
            tier_present_[t] = false;
        }
    }
    return static_cast<bool>(tcl_.run({path_, delete_, doomed}));
}

void DiscoveryRows::see(const std::string& row_id) {
    if (alive_ && has_row(row_id))
        tcl_.run({path_, see_, row_id});
}

void DiscoveryRows::clear() {
    if (!alive_)
        return;
    // The widget is asked here, not the held picture, so top-level nodes unknown to this object
    // are deleted too. If the question itself fails, the tree counts as gone.
    auto top = tcl_.call_list({path_, "children", ""});
    if (top && !top.value().empty())
        tcl_.run({path_, delete_, top.value()});
    tier_of_row_.clear();
    tier_rows_ = {};
    tier_present_ = {};
    if (!top)
        alive_ = false;
}

// Rebuilds the picture from nothing, one `children` call per tier. Nothing sets alive_ back to
// true, so a tree once found destroyed stays out of use for this object.
bool DiscoveryRows::resync() {
    tier_of_row_.clear();
    tier_rows_ = {};
    tier_present_ = {};
    if (!tcl_.widget_exists(tree_)) {
        alive_ = false;
        return false;
    }
    for (std::size_t t = 0; t < TIER_COUNT; ++t) {
        auto rows = tcl_.call_list({path_, "children", tier_ids_[t]});
        if (!rows)
            continue;  // no such tier node
        for (std::string& id : rows.value())
            tier_of_row_.emplace(std::move(id), t);
        // Moving the ids out leaves the vector's length unchanged, so this still counts the rows.
        tier_rows_[t] = rows.value().size();
        tier_present_[t] = true;
    }
    return true;
}

namespace {

// The row into every live tree, its objects made once for all of them.
void put_row(std::span<DiscoveryRows* const> trees, const scan::TreeRow& row) {
    // Filled by the first live tree, so no objects are made when there is none. Tags are not part
    // of it; each tree takes those from its own cells_.
    std::optional<RowObjects> objects;
    for (DiscoveryRows* rows : trees) {
        if (rows == nullptr || !rows->alive())
            continue;
        if (!objects)
            objects = rows->objects_for(row);
        rows->insert_or_update(row, *objects, false);
    }
}

}  // namespace

void apply_row_delta(std::span<DiscoveryRows* const> trees, const scan::TrackerDelta& delta,
                     const scan::DesktopTracker& tracker, std::int64_t fade_limit,
                     std::string& scroll_row) {
    // Removals go before insertions, so a row id that appears in both ends up present.
    if (!delta.rows_removed.empty()) {
        std::vector<std::string> ids;
        ids.reserve(delta.rows_removed.size());
        for (const scan::RowRemoval& r : delta.rows_removed)
            ids.push_back(r.row_id);
        for (DiscoveryRows* rows : trees) {
            if (rows != nullptr)
                rows->remove(ids);
        }
    }
    for (const scan::RowInsert& ins : delta.rows_inserted) {
        // An entry the tracker no longer holds has no texts to show, so its insert is skipped.
        const scan::DesktopDiscoveryEntry* e = tracker.find(ins.key);
        if (e == nullptr)
            continue;
        put_row(trees, scan::tree_row_for_entry(*e, fade_limit, ins.row_id));
    }
    // A later batch replaces the noted row; a batch without one leaves the earlier note standing.
    if (delta.scroll_to_row)
        scroll_row = *delta.scroll_to_row;
}

void flush_dirty_rows(std::span<DiscoveryRows* const> trees, scan::DesktopTracker& tracker,
                      std::size_t max_rows, std::int64_t fade_limit) {
    for (const std::int64_t key : tracker.take_dirty_rows(max_rows)) {
        const scan::DesktopDiscoveryEntry* e = tracker.find(key);
        if (e == nullptr)
            continue;
        // A dirty row that a tree does not hold yet is inserted there, not skipped.
        put_row(trees, scan::tree_row_for_entry(*e, fade_limit));
    }
}

void scroll_to_pending_row(std::span<DiscoveryRows* const> trees, std::string& scroll_row) {
    if (scroll_row.empty())
        return;
    for (DiscoveryRows* rows : trees) {
        if (rows != nullptr)
            rows->see(scroll_row);
    }
    // Forgotten even if no tree held the row, so a row evicted meanwhile is not tried again.
    scroll_row.clear();
}

}  // namespace orvane::desktop
