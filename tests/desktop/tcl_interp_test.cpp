#include "desktop/tcl_interp.h"

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui_pump.h"
#include "xvfb_display.h"

namespace orvane::desktop {
namespace {

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new test::XvfbEnvironment);

std::unique_ptr<TclInterp> make_interp() {
    auto r = TclInterp::create("orvane-test");
    if (!r) {
        ADD_FAILURE() << r.error();
        return nullptr;
    }
    return std::move(r).value();
}

TEST(TclInterp, WordsWithScriptCharactersStayInert) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    // Each of these would run a command, substitute a variable or break the
    // word apart if it were pasted into a script.
    const std::vector<std::string> texts = {"[exit 3]",
                                            "{unbalanced",
                                            "say \"hi\" } {",
                                            "$env(HOME)",
                                            "a;b\nc",
                                            "C:\\path with\\blanks",
                                            ""};
    tcl->call({"ttk::label", ".l"});
    for (const auto& t : texts) {
        ASSERT_TRUE(tcl->call({".l", "configure", "-text", t})) << t;
        auto back = tcl->call({".l", "cget", "-text"});
        ASSERT_TRUE(back);
        EXPECT_EQ(back.value(), t);
        ASSERT_TRUE(tcl->set_var("plain", t));
        EXPECT_EQ(tcl->get_var("plain").value(), t);
    }
}

TEST(TclInterp, ListElementsReadBackExactly) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    // Blanks split an unquoted list; braces, brackets, quotes and backslashes
    // each have their own quoting rule; an empty element must still count.
    const std::vector<std::string> words = {"45.123456, 7.654321 (120.5m)", "{unbalanced", "}",
                                            "[exit 3]", "say \"hi\"", "C:\\dir\\", "$x",
                                            "", "#5 Signal (TIER2)", "62.5%"};
    const std::string list = tcl_list(words);
    ASSERT_TRUE(tcl->set_var("l", list));
    EXPECT_EQ(tcl->call({"llength", list}).value(), std::to_string(words.size()));
    for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(tcl->call({"lindex", list, std::to_string(i)}).value(), words[i]) << i;
    EXPECT_EQ(tcl_list({}), "");

    // The use it is for: a treeview row's values.
    tcl->call({"ttk::treeview", ".t", "-columns", tcl_list({"a", "b"})});
    ASSERT_TRUE(tcl->call({".t", "insert", "", "end", "-id", "r", "-values",
                           tcl_list({"x y", "{"})}));
    EXPECT_EQ(tcl->call({".t", "set", "r", "a"}).value(), "x y");
    EXPECT_EQ(tcl->call({".t", "set", "r", "b"}).value(), "{");

    // The same values handed over as a list object, with no quoting at all.
    const std::vector<std::string> values = {"[exit 3] {", "No GPS Fix"};
    ASSERT_TRUE(tcl->run({".t", "item", "r", "-values", values}));
    EXPECT_EQ(tcl->call({".t", "set", "r", "a"}).value(), "[exit 3] {");
    EXPECT_EQ(tcl->call({".t", "set", "r", "b"}).value(), "No GPS Fix");
    const Status missing = tcl->run({".t", "item", "no_such_row", "-values", values});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error.find("no_such_row"), std::string::npos) << missing.error;
}

// Words as a user might type them into a label or a field; any of them pasted
// into a script would run a command, substitute a variable, split the word or
// end it early.
const std::vector<std::string>& awkward_texts() {
    static const std::vector<std::string> texts = {
        "two words",  "{unbalanced", "}", "[exit 3]",     "$env(HOME)",    "a\\b\\",
        "say \"hi\"", "a;b\nc",      "",  "Größe 5 °C ✓", "\\u0041 not A", "#5 Signal (TIER2)"};
    return texts;
}

TEST(TclInterp, EveryKindOfWordReachesTheWidgetUnchanged) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    ASSERT_TRUE(tcl->run({"ttk::treeview", ".t", "-columns", std::vector<std::string>{"a", "b"}}));
    ASSERT_TRUE(tcl->run({".t", "insert", "", "end", "-id", "r"}));
    const TclObj tree(".t");
    const TclObj text_opt("-text");
    for (const std::string& t : awkward_texts()) {
        // As a plain word, a kept word and a list element.
        ASSERT_TRUE(tcl->run({".t", "item", "r", "-text", t})) << t;
        EXPECT_EQ(tcl->call({".t", "item", "r", "-text"}).value(), t);
        const TclObj kept(t);
        ASSERT_TRUE(tcl->run({tree, "item", "r", text_opt, kept})) << t;
        EXPECT_EQ(tcl->call({".t", "item", "r", "-text"}).value(), t);
        EXPECT_EQ(kept.text(), t);
        const std::vector<std::string> pair{t, "x " + t};
        ASSERT_TRUE(tcl->run({tree, "item", "r", "-values", pair}));
        EXPECT_EQ(tcl->call({".t", "set", "r", "a"}).value(), t);
        EXPECT_EQ(tcl->call({".t", "set", "r", "b"}).value(), "x " + t);
        // Rows named by such texts, and a list result split back into them.
        ASSERT_TRUE(tcl->run({tree, "insert", "r", "end", "-id", "child " + t})) << t;
    }
    auto children = tcl->call_list({tree, "children", "r"});
    ASSERT_TRUE(children) << children.error();
    ASSERT_EQ(children.value().size(), awkward_texts().size());
    for (std::size_t i = 0; i < awkward_texts().size(); ++i)
        EXPECT_EQ(children.value()[i], "child " + awkward_texts()[i]);
    // One `delete` of them all, passed as a list word.
    ASSERT_TRUE(tcl->run({tree, "delete", children.value()}));
    EXPECT_TRUE(tcl->call_list({tree, "children", "r"}).value().empty());
}

TEST(TclInterp, LongCallsAndListsArePassedWhole) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    // More words, and more list elements, than a call keeps in place.
    std::vector<std::string> columns;
    for (int i = 0; i < 40; ++i)
        columns.push_back("c" + std::to_string(i));
    ASSERT_TRUE(tcl->run({"ttk::treeview", ".t", "-columns", columns}));
    std::vector<std::string> values;
    for (int i = 0; i < 40; ++i)
        values.push_back("v " + std::to_string(i));
    ASSERT_TRUE(tcl->run({".t", "insert", "", "end", "-id", "r", "-values", values}));
    for (int i : {0, 15, 16, 39})
        EXPECT_EQ(tcl->call({".t", "set", "r", columns[static_cast<std::size_t>(i)]}).value(),
                  values[static_cast<std::size_t>(i)]);
    auto many = tcl->call_list({"list", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                "11", "12", "13", "14", "15", "16", "17", "18 19"});
    ASSERT_TRUE(many);
    ASSERT_EQ(many.value().size(), 19u);
    EXPECT_EQ(many.value().back(), "18 19");
}

TEST(TclInterp, KeptWordsFollowTheWidgetTheyName) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    const TclObj label(".l");
    const TclObj configure("configure");
    const TclObj text_opt("-text");
    ASSERT_TRUE(tcl->call({"ttk::label", ".l"}));
    ASSERT_TRUE(tcl->run({label, configure, text_opt, "first"}));
    EXPECT_EQ(tcl->call({".l", "cget", "-text"}).value(), "first");
    // Gone: the kept path no longer reaches anything, and says so.
    ASSERT_TRUE(tcl->call({"destroy", ".l"}));
    const Status gone = tcl->run({label, configure, text_opt, "lost"});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error.find("invalid command name \".l\""), std::string::npos) << gone.error;
    // Made again under the same path: the same kept words reach the new one.
    ASSERT_TRUE(tcl->call({"ttk::button", ".l"}));
    ASSERT_TRUE(tcl->run({label, configure, text_opt, "second"}));
    EXPECT_EQ(tcl->call({".l", "cget", "-text"}).value(), "second");
    EXPECT_EQ(tcl->call({"winfo", "class", ".l"}).value(), "TButton");
    // A list call's error comes back as text too.
    auto bad = tcl->call_list({label, "no_such_subcommand"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("no_such_subcommand"), std::string::npos) << bad.error();
}

TEST(TclInterp, ErrorsComeBackAsValues) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    auto bad = tcl->call({"no_such_command", "x"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("invalid command name"), std::string::npos) << bad.error();
    EXPECT_FALSE(tcl->get_var("never_set"));
    EXPECT_EQ(tcl->eval("expr {6 * 7}").value(), "42");
}

TEST(TclInterp, CommandsRunCppCallables) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    std::vector<TclInterp::Words> seen;
    tcl->create_command("orvane_join", [&](const TclInterp::Words& args) {
        seen.push_back(args);
        std::string out;
        for (const auto& a : args)
            out += "<" + a + ">";
        return out;
    });
    tcl->create_command("orvane_fail", [](const TclInterp::Words&) -> std::string {
        throw std::runtime_error("refused on purpose");
    });
    EXPECT_EQ(tcl->eval("orvane_join a {b c} [expr {1+1}]").value(), "<a><b c><2>");
    EXPECT_EQ(tcl->call({"orvane_join", "[x]", "$y"}).value(), "<[x]><$y>");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (TclInterp::Words{"[x]", "$y"}));
    auto failed = tcl->eval("orvane_fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "refused on purpose");
    // A widget's -command reaches the callable too.
    tcl->call({"ttk::button", ".b", "-command", "orvane_join pressed"});
    tcl->call({".b", "invoke"});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], (TclInterp::Words{"pressed"}));
}

TEST(TclInterp, WriteTracesMirrorEveryWriter) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    std::vector<std::string> mirrored;
    tcl->set_var("cores", "2");
    tcl->trace_writes("cores", [&](const std::string& v) { mirrored.push_back(v); });
    tcl->set_var("cores", "3");
    tcl->eval("set cores 5");
    // A widget bound to the variable writes through Tcl as a user would.
    tcl->call({"ttk::entry", ".e", "-textvariable", "cores"});
    tcl->call({".e", "insert", "end", "7"});
    EXPECT_EQ(mirrored, (std::vector<std::string>{"3", "5", "57"}));
}

TEST(TclInterp, TimersRunOnceInDelayOrderAndCancel) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    std::vector<int> ran;
    tcl->after(60, [&] { ran.push_back(60); });
    tcl->after(10, [&] { ran.push_back(10); });
    const auto cancelled = tcl->after(30, [&] { ran.push_back(30); });
    // A timer that re-arms itself, as the drain does.
    int ticks = 0;
    std::function<void()> tick = [&] {
        if (++ticks < 3)
            tcl->after(5, tick);
    };
    tcl->after(5, tick);
    tcl->cancel(cancelled);
    tcl->cancel(cancelled);  // twice is harmless
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return ran.size() == 2 && ticks == 3; }));
    test::pump_for(*tcl, 0.1);
    EXPECT_EQ(ran, (std::vector<int>{10, 60}));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(tcl->pending_timers(), 0u);
}

TEST(PostedCalls, RunOnTheGuiThreadInTheOrderPosted) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    const auto gui_thread = std::this_thread::get_id();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::map<int, std::vector<int>> order;  // GUI thread only
    int ran = 0;
    bool off_gui = false;
    auto poster = tcl->poster();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(poster->post([&, t, i] {
                    off_gui = off_gui || std::this_thread::get_id() != gui_thread;
                    order[t].push_back(i);
                    ++ran;
                }));
            }
        });
    }
    // The GUI thread keeps serving while the workers post.
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return ran == kThreads * kPerThread; }));
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(off_gui);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(order[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(order[t][static_cast<std::size_t>(i)], i) << "thread " << t;
    }
}

TEST(PostedCalls, DroppedOnceTheInterpreterIsGone) {
    auto tcl = make_interp();
    ASSERT_TRUE(tcl);
    auto poster = tcl->poster();
    auto witness = std::make_shared<int>(0);
    // Queued but never served: freed with the interpreter, not run.
    ASSERT_TRUE(poster->post([witness] { ++*witness; }));
    tcl.reset();
    EXPECT_EQ(witness.use_count(), 1);
    EXPECT_EQ(*witness, 0);
    EXPECT_FALSE(poster->post([witness] { ++*witness; }));
    EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
}  // namespace orvane::desktop
