#include "desktop/discovery_rows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/rf_diagnostic_analyzer.h"
#include "scan/desktop_tracker.h"
#include "xvfb_display.h"

namespace orvane::desktop {
namespace {

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new test::XvfbEnvironment);

scan::TreeRow row(const std::string& id, const char* tier, const std::string& label,
                  const std::string& tag = "") {
    scan::TreeRow r;
    r.row_id = id;
    r.tier_id = tier;
    r.label = label;
    for (std::size_t i = 0; i < r.values.size(); ++i)
        r.values[i] = label + " v" + std::to_string(i);
    r.tag = tag;
    return r;
}

class DiscoveryRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = TclInterp::create("orvane-test");
        ASSERT_TRUE(r) << r.error();
        tcl_ = std::move(r).value();
        std::vector<std::string> columns(scan::TREE_COLUMNS.begin(), scan::TREE_COLUMNS.end());
        ASSERT_TRUE(tcl_->run({"ttk::treeview", ".t", "-columns", columns}));
    }

    std::vector<std::string> children(const std::string& node) {
        auto c = tcl_->call_list({".t", "children", node});
        EXPECT_TRUE(c) << c.error();
        return c ? c.value() : std::vector<std::string>{};
    }
    // A missing row reads as its error text, so a wrong tree fails the test
    // instead of ending the run.
    std::string item(const std::string& id, const char* option) {
        auto r = tcl_->call({".t", "item", id, option});
        return r ? r.value() : "<" + r.error() + ">";
    }
    std::string cell(const std::string& id, const char* column) {
        auto r = tcl_->call({".t", "set", id, column});
        return r ? r.value() : "<" + r.error() + ">";
    }

    std::unique_ptr<TclInterp> tcl_;
};

using Ids = std::vector<std::string>;

TEST_F(DiscoveryRowsTest, TierNodesComeAndGoInTierOrder) {
    DiscoveryRows rows(*tcl_, ".t");
    rows.insert_or_update(row("sig_400.0", "tier4", "#11 Signal (TIER4)"), false);
    rows.insert_or_update(row("sig_100.0", "tier1", "#1 Signal (TIER1)"), false);
    rows.insert_or_update(row("sig_401.0", "tier4", "#12 Signal (TIER4)", "match_primary"), false);
    rows.insert_or_update(row("sig_300.0", "tier3", "#7 Signal (TIER3)"), false);
    EXPECT_EQ(children(""), (Ids{"tier1", "tier3", "tier4"}));
    EXPECT_EQ(children("tier4"), (Ids{"sig_400.0", "sig_401.0"}));
    EXPECT_EQ(item("sig_401.0", "-tags"), "match_primary");
    EXPECT_EQ(item("sig_400.0", "-tags"), "");
    EXPECT_EQ(cell("sig_401.0", "freq"), "#12 Signal (TIER4) v0");
    EXPECT_EQ(item("tier3", "-text"), "Tier 3: Mid Found (#7 - #10)");
    EXPECT_EQ(item("tier3", "-tags"), "tier3");
    EXPECT_EQ(item("tier3", "-open"), "1");
    EXPECT_EQ(rows.row_count(), 4u);

    // One call for rows of several tiers; the emptied tier node goes too,
    // ids not in the tree (or named twice) are passed over.
    rows.remove({"sig_300.0", "sig_400.0", "sig_999.0", "sig_400.0"});
    EXPECT_EQ(children(""), (Ids{"tier1", "tier4"}));
    EXPECT_EQ(children("tier4"), (Ids{"sig_401.0"}));
    EXPECT_FALSE(rows.has_row("sig_400.0"));
    EXPECT_EQ(rows.row_count(), 2u);

    // A tier node made again takes its place between the others.
    rows.insert_or_update(row("sig_200.0", "tier2", "#4 Signal (TIER2)"), false);
    EXPECT_EQ(children(""), (Ids{"tier1", "tier2", "tier4"}));
    rows.remove({"sig_100.0", "sig_200.0", "sig_401.0"});
    EXPECT_TRUE(children("").empty());
    EXPECT_EQ(rows.row_count(), 0u);
}

TEST_F(DiscoveryRowsTest, AnUpdateChangesTheRowInPlace) {
    DiscoveryRows rows(*tcl_, ".t");
    for (const char* id : {"sig_1.0", "sig_2.0", "sig_3.0"})
        rows.insert_or_update(row(id, "tier1", std::string(id) + " new"), false);
    // Texts a user or a reference file could bring; the widget gets them as they are.
    rows.insert_or_update(
        row("sig_2.0", "tier1", "#2 Signal [fade 1/2] {[exit 3]} $x", "fade1_normal"), false);
    EXPECT_EQ(children("tier1"), (Ids{"sig_1.0", "sig_2.0", "sig_3.0"}));
    EXPECT_EQ(item("sig_2.0", "-text"), "#2 Signal [fade 1/2] {[exit 3]} $x");
    EXPECT_EQ(item("sig_2.0", "-tags"), "fade1_normal");
    EXPECT_EQ(cell("sig_2.0", "hits"), "#2 Signal [fade 1/2] {[exit 3]} $x v11");
    // Back to no tag.
    rows.insert_or_update(row("sig_2.0", "tier1", "#2 Signal (TIER1)"), false);
    EXPECT_EQ(item("sig_2.0", "-tags"), "");
    EXPECT_EQ(rows.row_count(), 3u);
}

// Texts that recur down a column are held once by every row showing them;
// each row must still read back as its own texts, through updates, and
// through more recurring texts than are kept at a time.
TEST_F(DiscoveryRowsTest, RecurringTextsReadBackAsEachRowsOwn) {
    DiscoveryRows rows(*tcl_, ".t");
    const auto texts = [](int i, int version) {
        scan::TreeRow r;
        r.row_id = "sig_" + std::to_string(i);
        r.tier_id = "tier4";
        r.label = "#" + std::to_string(i);
        for (std::size_t c = 0; c < r.values.size(); ++c) {
            switch (c % 3) {
                case 0:
                    r.values[c] = version == 0 ? "--" : "Band: ISM 2.4 GHz | Stable";
                    break;
                case 1:  // 70 texts in turn, more than a column keeps
                    r.values[c] = "p" + std::to_string((i + version) % 70);
                    break;
                default:
                    r.values[c] = "u" + std::to_string(i * 10 + version);
            }
        }
        r.tag = i % 2 == 0 ? "match_primary" : "";
        return r;
    };
    constexpr int kRows = 200;
    for (int i = 0; i < kRows; ++i)
        rows.insert_or_update(texts(i, 0), false);
    for (int i = 0; i < kRows; i += 5)
        rows.insert_or_update(texts(i, 1), false);
    // A cell changed through the widget itself leaves the rows sharing its text alone.
    ASSERT_TRUE(tcl_->run({".t", "set", "sig_1", "freq", "changed"}));

    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        scan::TreeRow want = texts(i, i % 5 == 0 ? 1 : 0);
        if (i == 1)
            want.values[0] = "changed";
        auto got = tcl_->call_list({".t", "item", want.row_id, "-values"});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value(), Ids(want.values.begin(), want.values.end()));
        EXPECT_EQ(item(want.row_id, "-tags"), want.tag);
    }
}

TEST_F(DiscoveryRowsTest, RowsChangedBehindItsBackAreFoundAgain) {
    // Rows already in the tree when it starts are read back from the widget.
    ASSERT_TRUE(tcl_->run({".t", "insert", "", "end", "-id", "tier4"}));
    ASSERT_TRUE(tcl_->run({".t", "insert", "tier4", "end", "-id", "sig_5.0"}));
    DiscoveryRows rows(*tcl_, ".t");
    EXPECT_TRUE(rows.has_row("sig_5.0"));

    // A row deleted by someone else is inserted again, not lost.
    rows.insert_or_update(row("sig_6.0", "tier4", "six"), false);
    ASSERT_TRUE(tcl_->run({".t", "delete", "sig_6.0"}));
    rows.insert_or_update(row("sig_6.0", "tier4", "six again"), false);
    EXPECT_EQ(item("sig_6.0", "-text"), "six again");

    // A row inserted by someone else is updated, not refused.
    ASSERT_TRUE(tcl_->run({".t", "insert", "tier4", "end", "-id", "sig_7.0"}));
    rows.insert_or_update(row("sig_7.0", "tier4", "seven"), false);
    EXPECT_EQ(item("sig_7.0", "-text"), "seven");

    // A tier node deleted with its rows: the next rows make it again, and a
    // removal naming a row already gone still removes the rest.
    ASSERT_TRUE(tcl_->run({".t", "delete", "tier4"}));
    rows.insert_or_update(row("sig_8.0", "tier4", "eight"), false);
    EXPECT_EQ(children("tier4"), (Ids{"sig_8.0"}));
    rows.insert_or_update(row("sig_9.0", "tier4", "nine"), false);
    ASSERT_TRUE(tcl_->run({".t", "delete", "sig_9.0"}));
    rows.remove({"sig_9.0", "sig_8.0"});
    EXPECT_TRUE(children("").empty());
    EXPECT_EQ(rows.row_count(), 0u);
}

TEST_F(DiscoveryRowsTest, ClearAndAGoneTreeAreHandled) {
    DiscoveryRows rows(*tcl_, ".t");
    rows.insert_or_update(row("sig_1.0", "tier1", "one"), false);
    rows.insert_or_update(row("sig_40.0", "tier4", "forty"), true);
    rows.clear();
    EXPECT_TRUE(children("").empty());
    EXPECT_EQ(rows.row_count(), 0u);
    rows.insert_or_update(row("sig_40.0", "tier4", "forty again"), false);
    EXPECT_EQ(children(""), (Ids{"tier4"}));

    // The monitor window closed under it: every later call is a no-op.
    ASSERT_TRUE(tcl_->call({"destroy", ".t"}));
    rows.insert_or_update(row("sig_41.0", "tier4", "forty-one"), true);
    EXPECT_FALSE(rows.alive());
    rows.remove({"sig_40.0"});
    rows.see("sig_40.0");
    rows.clear();
    EXPECT_FALSE(tcl_->widget_exists(".t"));
}

scan::DetectionBatch batch_of(std::int64_t pass, std::initializer_list<double> freqs_mhz) {
    scan::DetectionBatch b;
    b.pass_num = pass;
    for (double f : freqs_mhz) {
        scan::DetectionItem it;
        it.freq_mhz = f;
        it.power_db = -40.0;
        b.items.push_back(it);
    }
    return b;
}

// The tracker's deltas through the shared row functions into two trees (the
// tab's and the monitor's), one of the slots empty as while the monitor is
// closed.
TEST_F(DiscoveryRowsTest, TrackerDeltasReachEveryTree) {
    std::vector<std::string> columns(scan::TREE_COLUMNS.begin(), scan::TREE_COLUMNS.end());
    ASSERT_TRUE(tcl_->run({"ttk::treeview", ".m", "-columns", columns}));
    DiscoveryRows tab(*tcl_, ".t");
    DiscoveryRows monitor(*tcl_, ".m");
    DiscoveryRows* const trees[] = {&tab, nullptr, &monitor};
    diag::RFDiagnosticAnalyzer diagnostics{true, "tag", 0.5};
    scan::DesktopTracker tracker(diagnostics);
    tracker.begin_scan(scan::ScanSettings{});
    const scan::FixSnapshot no_fix;
    std::string scroll_row;
    const auto kids = [&](const char* tree, const char* node) {
        auto c = tcl_->call_list({tree, "children", node});
        return c ? c.value() : Ids{"<" + c.error() + ">"};
    };
    const auto text = [&](std::initializer_list<std::string_view> words) {
        auto r = tcl_->call(words);
        return r ? r.value() : "<" + r.error() + ">";
    };

    apply_row_delta(
        trees,
        tracker._register_unified_batch_ui(batch_of(1, {100.0, 433.92, 2437.12}), no_fix, {}),
        tracker, 2, scroll_row);
    for (const char* tree : {".t", ".m"}) {
        EXPECT_EQ(kids(tree, "tier1"), (Ids{"sig_100.0", "sig_433.92", "sig_2437.12"})) << tree;
        EXPECT_EQ(text({tree, "item", "sig_433.92", "-text"}), "#2 Signal (TIER1)");
        EXPECT_EQ(text({tree, "set", "sig_2437.12", "freq"}), "2437.1200");
    }
    // The scroll waits for the end of the drain.
    EXPECT_EQ(scroll_row, "sig_2437.12");
    scroll_to_pending_row(trees, scroll_row);
    EXPECT_TRUE(scroll_row.empty());

    // A revisit changes no row at once; the flush redraws it in place, in both.
    const scan::TrackerDelta again =
        tracker._register_unified_batch_ui(batch_of(2, {433.92, 100.0}), no_fix, {});
    apply_row_delta(trees, again, tracker, 2, scroll_row);
    EXPECT_TRUE(scroll_row.empty());
    EXPECT_EQ(cell("sig_433.92", "hits"), "1");
    flush_dirty_rows(trees, tracker, 1, 2);
    flush_dirty_rows(trees, tracker, 250, 2);
    for (const char* tree : {".t", ".m"}) {
        EXPECT_EQ(text({tree, "set", "sig_433.92", "hits"}), "2") << tree;
        EXPECT_EQ(text({tree, "set", "sig_100.0", "hits"}), "2") << tree;
        EXPECT_EQ(kids(tree, "tier1"), (Ids{"sig_100.0", "sig_433.92", "sig_2437.12"}));
    }
    // Both trees' items hold the same objects; a cell changed in one stays there.
    ASSERT_TRUE(tcl_->run({".m", "set", "sig_100.0", "hits", "99"}));
    EXPECT_EQ(text({".t", "set", "sig_100.0", "hits"}), "2");
    EXPECT_EQ(text({".m", "set", "sig_100.0", "hits"}), "99");

    // Expiry after the fade limit takes the row out of both trees; clearing
    // takes the rest with their tier node.
    apply_row_delta(trees,
                    tracker._age_signals_on_pass_complete(2, scan::FadeSettings{true, 1}, {}),
                    tracker, 1, scroll_row);
    for (const char* tree : {".t", ".m"})
        EXPECT_EQ(kids(tree, "tier1"), (Ids{"sig_100.0", "sig_433.92"})) << tree;
    apply_row_delta(trees, tracker.clear(), tracker, 1, scroll_row);
    for (const char* tree : {".t", ".m"})
        EXPECT_TRUE(kids(tree, "").empty()) << tree;
    EXPECT_EQ(monitor.row_count(), 0u);
}

}  // namespace
}  // namespace orvane::desktop
