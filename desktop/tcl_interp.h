#pragma once
// A thin C++ layer over one Tcl interpreter with Tk loaded: commands are
// called with their words passed as separate Tcl objects (user text in a label
// or a path never becomes script), C++ callables become Tcl commands and
// variable write traces, and timers run callables on the GUI thread.
//
// Thread-safety: a TclInterp belongs to the thread that created it, the GUI
// thread; every member is called on that thread only. The one exception is
// the GuiPoster handed out by poster(): its post() may be called from any
// thread, also after the interpreter is gone (the call is then dropped).
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct Tcl_Interp;
struct Tcl_Obj;

namespace orvane::desktop {

// Queues calls onto the GUI thread's event loop; they run in the order posted.
class GuiPoster {
  public:
    // Thread-safe. False when the GUI thread no longer takes calls.
    bool post(std::function<void()> fn);

  private:
    friend class TclInterp;
    explicit GuiPoster(const void* gui_thread) : gui_thread_(gui_thread) {}
    // Stops taking calls and frees those still queued; GUI thread only.
    void close();

    std::mutex mu_;
    const void* gui_thread_;  // Tcl_ThreadId of the GUI thread
    bool open_ = true;
};

// A word made into a Tcl object once and passed to many calls. Tcl keeps what
// it learned about a word on its object: the command a widget path names, the
// subcommand or option a word is. A constant word kept this way costs no
// lookup after its first use, where a word made afresh for every call is
// looked up every time. A widget destroyed and created again under the same
// path is found again (Tcl checks the remembered command before using it).
//
// Make these after the first TclInterp exists; they belong to the GUI thread.
class TclObj {
  public:
    explicit TclObj(std::string_view text);
    // One list object of these objects, each of which it then holds.
    static TclObj list(std::span<Tcl_Obj* const> elements);
    TclObj(const TclObj& other);
    TclObj& operator=(const TclObj& other);
    ~TclObj();

    Tcl_Obj* get() const { return obj_; }
    std::string_view text() const;

  private:
    explicit TclObj(Tcl_Obj* fresh);
    Tcl_Obj* obj_;
};

// One word of a command: a text, a kept TclObj, or texts passed as one Tcl
// list object, so that a list-valued option (a treeview row's -values, the
// rows of one `delete`) is neither quoted into a string nor parsed back by the
// command.
struct TclWord {
    TclWord(std::string_view t) : text(t) {}
    TclWord(const std::string& t) : text(t) {}
    TclWord(const char* t) : text(t) {}
    TclWord(const TclObj& o) : obj(o.get()) {}
    TclWord(const std::vector<std::string>& l)
        : list(l.data()), list_size(l.size()), is_list(true) {}
    template <std::size_t N>
    TclWord(const std::array<std::string, N>& l) : list(l.data()), list_size(N), is_list(true) {}

    std::string_view text;
    Tcl_Obj* obj = nullptr;
    const std::string* list = nullptr;
    std::size_t list_size = 0;
    bool is_list = false;
};

class TclInterp {
  public:
    using Words = std::vector<std::string>;
    using CommandFn = std::function<std::string(const Words& args)>;
    using TraceFn = std::function<void(const std::string& value)>;
    using TimerId = std::uint64_t;

    // Creates the interpreter and loads Tcl's and Tk's start-up scripts, which
    // opens the display. The error text is Tk's own ("no display name and no
    // $DISPLAY environment variable", "couldn't connect to display ...").
    // app_name is the name other Tk processes reach this one by with `send`.
    static Result<std::unique_ptr<TclInterp>> create(const std::string& app_name);

    ~TclInterp();
    TclInterp(const TclInterp&) = delete;
    TclInterp& operator=(const TclInterp&) = delete;

    // Calls one command; every word is passed as it is, never parsed as script.
    Result<std::string> call(const Words& words);
    Result<std::string> call(std::initializer_list<std::string_view> words);
    // Calls one command for its effect only: the result text is not copied,
    // which matters for calls made hundreds of times per drain.
    Status run(std::initializer_list<TclWord> words);
    // Calls one command whose result is a list (a treeview's `children`) and
    // returns its elements, split by Tcl, never by us.
    Result<std::vector<std::string>> call_list(std::initializer_list<TclWord> words);
    // Evaluates a script written in this program's code (never user text).
    Result<std::string> eval(const std::string& script);

    // Registers a Tcl command that runs fn with the words after the command
    // name; its return value becomes the command's result. A C++ exception
    // becomes a Tcl error.
    void create_command(const std::string& name, CommandFn fn);

    // Mirrors every write of the global variable into fn (with the written
    // value), on the GUI thread, also for writes made by Tcl scripts.
    void trace_writes(const std::string& var_name, TraceFn fn);
    Result<std::string> get_var(const std::string& var_name) const;
    Status set_var(const std::string& var_name, const std::string& value);

    // Runs fn once after delay_ms on the GUI thread unless cancelled first.
    TimerId after(int delay_ms, std::function<void()> fn);
    void cancel(TimerId id);
    std::size_t pending_timers() const { return timers_.size(); }

    // True while the widget exists.
    bool widget_exists(const std::string& path);

    // Processes pending events without waiting; returns whether any ran.
    bool do_one_event_nowait();
    // Runs the event loop until every main window is destroyed.
    void main_loop();

    std::shared_ptr<GuiPoster> poster() const { return poster_; }
    Tcl_Interp* raw() const { return interp_; }

  private:
    struct Timer;
    TclInterp(Tcl_Interp* interp, const void* thread);
    static void run_timer(void* client_data);

    Tcl_Interp* interp_;
    std::shared_ptr<GuiPoster> poster_;
    // Callables of commands and traces live as long as the interpreter.
    std::vector<std::unique_ptr<CommandFn>> commands_;
    std::vector<std::unique_ptr<std::pair<TraceFn, std::string>>> traces_;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
    TimerId next_timer_ = 1;
};

// "parent.child" for widget paths, with the root "." handled.
std::string child_path(const std::string& parent, const std::string& name);

// The words as one Tcl list, each element quoted as Tcl's own `list` would,
// for list-valued options such as a treeview row's -values.
std::string tcl_list(const std::vector<std::string>& words);

}  // namespace orvane::desktop
