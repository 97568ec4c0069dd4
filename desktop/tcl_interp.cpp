/*
 * Wraps a Tcl/Tk interpreter so that C++ calls pass reference-counted word objects straight to the
 * evaluator, and the outcome is read back from the interpreter's result. Traffic from Tcl into C++
 * goes through static handlers that receive a raw pointer to a heap-held callable and let no
 * exception escape into Tcl. Other threads reach the GUI thread only by queueing an event that its
 * event loop later runs. Teardown has a fixed order: timers are cancelled, the poster is closed,
 * then the interpreter is deleted while the callables it may still invoke are alive.
 */
#include "desktop/tcl_interp.h"

#include <tcl.h>
#include <tk.h>
// Xlib, which tk.h brings in, defines Status as a macro.
#undef Status

#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace orvane::desktop {

namespace {

// Tcl releases this as raw memory without running a destructor, so the callable is a plain pointer
// that run_posted or drop_posted must delete.
struct PostedEvent {
    Tcl_Event header;  // first member: Tcl frees the event through it
    std::function<void()>* fn;
};

int run_posted(Tcl_Event* ev, int /*flags*/) {
    auto* posted = reinterpret_cast<PostedEvent*>(ev);
    // Ownership moves to a local first, so the callable is freed on every way out, including a
    // throw.
    std::unique_ptr<std::function<void()>> fn(posted->fn);
    posted->fn = nullptr;
    try {
        if (fn && *fn)
            (*fn)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[!] Posted call failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[!] Posted call failed.\n");
    }
    // 1 tells Tcl the event is done and can be freed; 0 would leave it queued to be run again.
    return 1;
}

// Tcl_DeleteEvents offers every event in the thread's queue. Comparing the handler leaves the
// events of Tk and others in place (0), while 1 has Tcl unlink and free the event itself.
int drop_posted(Tcl_Event* ev, ClientData /*unused*/) {
    if (ev->proc != run_posted)
        return 0;
    auto* posted = reinterpret_cast<PostedEvent*>(ev);
    delete posted->fn;
    posted->fn = nullptr;
    return 1;
}

// The words of one call as Tcl objects. Most calls have a handful of words,
// which fit in place; the command may run C++ callables that make calls of
// their own, so the buffer is the call's, never the interpreter's.
class ObjList {
  public:
    // n: the number of words that will be added, at most.
    explicit ObjList(std::size_t n) {
        // Up to 16 words use inline_; a 17th would overrun it, so larger calls get a heap array of
        // exactly n.
        if (n > INLINE_WORDS) {
            heap_ = std::make_unique<Tcl_Obj*[]>(n);
            objs_ = heap_.get();
        }
    }
    ~ObjList() {
        for (std::size_t i = 0; i < size_; ++i)
            Tcl_DecrRefCount(objs_[i]);
    }
    // objs_ may point into this object's own inline_, so a copy would share the buffer and release
    // each reference twice.
    ObjList(const ObjList&) = delete;
    ObjList& operator=(const ObjList&) = delete;

    void add(std::string_view w) { push(Tcl_NewStringObj(w.data(), static_cast<int>(w.size()))); }
    // A kept object is pushed as it is, which preserves what Tcl has cached on it; a text or a
    // list gets a new object for this call. An empty list still adds one word, an empty Tcl list.
    void add_word(const TclWord& w) {
        if (w.obj) {
            push(w.obj);
        } else if (!w.is_list) {
            add(w.text);
        } else {
            // One allocation for the list's element array, not one per append.
            std::array<Tcl_Obj*, INLINE_WORDS> in_place{};
            std::unique_ptr<Tcl_Obj*[]> spilled;
            Tcl_Obj** elements = in_place.data();
            if (w.list_size > INLINE_WORDS) {
                spilled = std::make_unique<Tcl_Obj*[]>(w.list_size);
                elements = spilled.get();
            }
            for (std::size_t i = 0; i < w.list_size; ++i)
                elements[i] =
                    Tcl_NewStringObj(w.list[i].data(), static_cast<int>(w.list[i].size()));
            push(Tcl_NewListObj(static_cast<int>(w.list_size), elements));
        }
    }
    int count() const { return static_cast<int>(size_); }
    Tcl_Obj* const* data() const { return objs_; }

  private:
    static constexpr std::size_t INLINE_WORDS = 16;
    // There is no bounds check: the caller must stay within the n given to the constructor. The
    // reference keeps a new object, which starts at count zero, alive through the call, and frees
    // it in the destructor unless Tcl kept it too.
    void push(Tcl_Obj* o) {
        Tcl_IncrRefCount(o);
        objs_[size_++] = o;
    }

    std::array<Tcl_Obj*, INLINE_WORDS> inline_{};
    std::unique_ptr<Tcl_Obj*[]> heap_;
    Tcl_Obj** objs_ = inline_.data();
    std::size_t size_ = 0;
};

// The text is copied at once because the next command overwrites the interpreter's result. Any
// code other than TCL_OK counts as failure, with that same text as the error.
Result<std::string> finish(Tcl_Interp* interp, int code) {
    std::string text = Tcl_GetStringResult(interp);
    if (code == TCL_OK)
        return Result<std::string>::ok(std::move(text));
    return Result<std::string>::fail(std::move(text));
}

// objv[0] is the command name, so `save a b` arrives with objc 3 and passes two arguments.
int run_command(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* fn = static_cast<TclInterp::CommandFn*>(cd);
    TclInterp::Words args;
    args.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i)
        args.emplace_back(Tcl_GetString(objv[i]));
    try {
        const std::string out = (*fn)(args);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(out.data(), static_cast<int>(out.size())));
        return TCL_OK;
    } catch (const std::exception& e) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
    } catch (...) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("command failed", -1));
    }
    return TCL_ERROR;
}

// Runs inside the write, after the new value is stored. A value that cannot be read back is passed
// on as an empty string. Returning null accepts the write; a non-null string would make it fail
// with that message.
char* run_trace(ClientData cd, Tcl_Interp* interp, const char* name1, const char* name2,
                int /*flags*/) {
    auto* entry = static_cast<std::pair<TclInterp::TraceFn, std::string>*>(cd);
    const char* value = Tcl_GetVar2(interp, name1, name2, TCL_GLOBAL_ONLY);
    try {
        entry->first(value ? value : "");
    } catch (...) {
        // A mirror that cannot take the value keeps its previous one; the
        // write itself stands.
    }
    return nullptr;
}

}  // namespace

bool GuiPoster::post(std::function<void()> fn) {
    // Held until the event is queued, so close() cannot slip in after the open_ check: an accepted
    // event is in the queue before close() sweeps it.
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_)
        return false;
    // Tcl frees events with its own allocator, so the memory has to come from Tcl_Alloc.
    auto* ev = reinterpret_cast<PostedEvent*>(Tcl_Alloc(sizeof(PostedEvent)));
    ev->header.proc = run_posted;
    ev->header.nextPtr = nullptr;
    ev->fn = new std::function<void()>(std::move(fn));
    auto* thread = const_cast<void*>(gui_thread_);
    Tcl_ThreadQueueEvent(static_cast<Tcl_ThreadId>(thread), &ev->header, TCL_QUEUE_TAIL);
    // Wakes the GUI thread if it is blocked waiting for events; queueing alone does not.
    Tcl_ThreadAlert(static_cast<Tcl_ThreadId>(thread));
    return true;
}

void GuiPoster::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }
    // Works on the calling thread's queue, hence the GUI thread rule. mu_ is already released
    // because deleting a callable destroys its captures, and one that posts would lock mu_ again.
    Tcl_DeleteEvents(drop_posted, nullptr);
}

TclObj::TclObj(std::string_view text)
    : obj_(Tcl_NewStringObj(text.data(), static_cast<int>(text.size()))) {
    Tcl_IncrRefCount(obj_);
}

// Takes an object nobody holds yet and becomes its first owner.
TclObj::TclObj(Tcl_Obj* fresh) : obj_(fresh) {
    Tcl_IncrRefCount(obj_);
}

TclObj TclObj::list(std::span<Tcl_Obj* const> elements) {
    return TclObj(Tcl_NewListObj(static_cast<int>(elements.size()), elements.data()));
}

TclObj::TclObj(const TclObj& other) : obj_(other.obj_) {
    Tcl_IncrRefCount(obj_);
}

TclObj& TclObj::operator=(const TclObj& other) {
    // Incrementing first keeps self-assignment from freeing an object whose only reference is this
    // one.
    Tcl_IncrRefCount(other.obj_);
    Tcl_DecrRefCount(obj_);
    obj_ = other.obj_;
    return *this;
}

TclObj::~TclObj() {
    Tcl_DecrRefCount(obj_);
}

// The view points into the object's own string, so it must not outlive the object.
std::string_view TclObj::text() const {
    int len = 0;
    const char* t = Tcl_GetStringFromObj(obj_, &len);
    return {t, static_cast<std::size_t>(len)};
}

// Tcl holds this struct's address as client data, so it lives on the heap, where changes to the
// map do not move it.
struct TclInterp::Timer {
    TclInterp* owner = nullptr;
    TimerId id = 0;
    Tcl_TimerToken token = nullptr;
    std::function<void()> fn;
};

Result<std::unique_ptr<TclInterp>> TclInterp::create(const std::string& app_name) {
    static std::once_flag located;
    // Tcl's process-wide set-up has to come before the first interpreter and is done once, even if
    // create() is called again.
    std::call_once(located, [] { Tcl_FindExecutable(nullptr); });

    Tcl_Interp* interp = Tcl_CreateInterp();
    // Tk reads its options from argv; an empty list keeps it from taking any,
    // and argv0 names the application for `send`.
    Tcl_SetVar2(interp, "argv", nullptr, "", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "argc", nullptr, "0", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "argv0", nullptr, app_name.c_str(), TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "tcl_interactive", nullptr, "0", TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
        // Copied before the deletion, since the result belongs to the interpreter.
        std::string error = Tcl_GetStringResult(interp);
        Tcl_DeleteInterp(interp);
        return Result<std::unique_ptr<TclInterp>>::fail(error.empty() ? "unknown error" : error);
    }
    std::unique_ptr<TclInterp> self(new TclInterp(interp, Tcl_GetCurrentThread()));
    return Result<std::unique_ptr<TclInterp>>::ok(std::move(self));
}

TclInterp::TclInterp(Tcl_Interp* interp, const void* thread)
    : interp_(interp), poster_(new GuiPoster(thread)) {}

TclInterp::~TclInterp() {
    // Tcl holds raw Timer pointers, so the handlers go before the structs are freed.
    for (auto& [id, timer] : timers_)
        Tcl_DeleteTimerHandler(timer->token);
    timers_.clear();
    poster_->close();
    // Deleting the interpreter can still run Tcl code that reaches commands_ and traces_; as
    // members they are destroyed only after this body.
    if (!Tcl_InterpDeleted(interp_))
        Tcl_DeleteInterp(interp_);
}

Result<std::string> TclInterp::call(const Words& words) {
    ObjList list(words.size());
    for (const auto& w : words)
        list.add(w);
    // Global level makes variable names resolve the same way even when the call comes from a
    // command invoked inside a Tcl procedure.
    const int code = Tcl_EvalObjv(interp_, list.count(), list.data(), TCL_EVAL_GLOBAL);
    return finish(interp_, code);
}

Result<std::string> TclInterp::call(std::initializer_list<std::string_view> words) {
    ObjList list(words.size());
    for (auto w : words)
        list.add(w);
    const int code = Tcl_EvalObjv(interp_, list.count(), list.data(), TCL_EVAL_GLOBAL);
    return finish(interp_, code);
}

Status TclInterp::run(std::initializer_list<TclWord> words) {
    ObjList list(words.size());
    for (const TclWord& w : words)
        list.add_word(w);
    const int code = Tcl_EvalObjv(interp_, list.count(), list.data(), TCL_EVAL_GLOBAL);
    if (code == TCL_OK)
        return Status::ok();
    std::string error = Tcl_GetStringResult(interp_);
    return Status::fail(error.empty() ? "command failed" : std::move(error));
}

Result<std::vector<std::string>> TclInterp::call_list(std::initializer_list<TclWord> words) {
    ObjList list(words.size());
    for (const TclWord& w : words)
        list.add_word(w);
    const int code = Tcl_EvalObjv(interp_, list.count(), list.data(), TCL_EVAL_GLOBAL);
    if (code != TCL_OK)
        return Result<std::vector<std::string>>::fail(Tcl_GetStringResult(interp_));
    int n = 0;
    Tcl_Obj** elements = nullptr;
    // Fails when the result is not a well-formed list. The elements belong to the result object,
    // so they are copied before another command runs; `a {b c}` gives "a" and "b c".
    if (Tcl_ListObjGetElements(interp_, Tcl_GetObjResult(interp_), &n, &elements) != TCL_OK)
        return Result<std::vector<std::string>>::fail(Tcl_GetStringResult(interp_));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        int len = 0;
        const char* text = Tcl_GetStringFromObj(elements[i], &len);
        out.emplace_back(text, static_cast<std::size_t>(len));
    }
    return Result<std::vector<std::string>>::ok(std::move(out));
}

Result<std::string> TclInterp::eval(const std::string& script) {
    const int code =
        Tcl_EvalEx(interp_, script.c_str(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
    return finish(interp_, code);
}

void TclInterp::create_command(const std::string& name, CommandFn fn) {
    // Tcl keeps the inner pointer, which stays put when the vector grows. Registering a name again
    // leaves the old callable here, so one that replaces its own command is not freed while
    // running.
    commands_.push_back(std::make_unique<CommandFn>(std::move(fn)));
    Tcl_CreateObjCommand(interp_, name.c_str(), run_command, commands_.back().get(), nullptr);
}

void TclInterp::trace_writes(const std::string& var_name, TraceFn fn) {
    traces_.push_back(std::make_unique<std::pair<TraceFn, std::string>>(std::move(fn), var_name));
    Tcl_TraceVar2(interp_, var_name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, run_trace,
                  traces_.back().get());
}

// A variable set to an empty string succeeds; only one that cannot be read fails.
Result<std::string> TclInterp::get_var(const std::string& var_name) const {
    const char* v = Tcl_GetVar2(interp_, var_name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!v)
        return Result<std::string>::fail("no such variable: " + var_name);
    return Result<std::string>::ok(v);
}

Status TclInterp::set_var(const std::string& var_name, const std::string& value) {
    Tcl_Obj* v = Tcl_NewStringObj(value.data(), static_cast<int>(value.size()));
    // Our own reference makes the release below correct whether or not the write succeeds. Write
    // traces run inside the set, so mirrors have the value before this returns.
    Tcl_IncrRefCount(v);
    Tcl_Obj* r =
        Tcl_SetVar2Ex(interp_, var_name.c_str(), nullptr, v, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(v);
    if (!r)
        return Status::fail(Tcl_GetStringResult(interp_));
    return Status::ok();
}

TclInterp::TimerId TclInterp::after(int delay_ms, std::function<void()> fn) {
    auto timer = std::make_unique<Timer>();
    timer->owner = this;
    timer->id = next_timer_++;
    timer->fn = std::move(fn);
    // Fires only from the event loop, so even a delay of 0 cannot run before the timer is in the
    // table. Negative delays become 0.
    timer->token = Tcl_CreateTimerHandler(delay_ms < 0 ? 0 : delay_ms, run_timer, timer.get());
    const TimerId id = timer->id;
    timers_.emplace(id, std::move(timer));
    return id;
}

// Tcl timers fire once and the token is spent by now, so only the table entry is removed. Neither
// the timer nor its owner is touched after that.
void TclInterp::run_timer(void* client_data) {
    auto* timer = static_cast<Timer*>(client_data);
    TclInterp* owner = timer->owner;
    // Out of the table before the call, so that the callable may arm a new
    // timer or cancel this one; `timer` is freed by the erase.
    std::function<void()> fn = std::move(timer->fn);
    owner->timers_.erase(timer->id);
    try {
        if (fn)
            fn();
    } catch (...) {
        // A timer callable reports its own failures; nothing escapes into Tcl.
    }
}

// An id that has already run or been cancelled is ignored.
void TclInterp::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    Tcl_DeleteTimerHandler(it->second->token);
    timers_.erase(it);
}

bool TclInterp::widget_exists(const std::string& path) {
    auto r = call({"winfo", "exists", path});
    // A failed call counts as "does not exist".
    return r && r.value() == "1";
}

bool TclInterp::do_one_event_nowait() {
    // Handles one event, or the waiting idle callbacks, per call; draining the queue means
    // repeating until it returns false.
    return Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
}

void TclInterp::main_loop() {
    Tk_MainLoop();
}

// The root already is a dot: "." and "ok" give ".ok", not "..ok", while ".ok" and "x" give
// ".ok.x".
std::string child_path(const std::string& parent, const std::string& name) {
    if (parent == ".")
        return "." + name;
    return parent + "." + name;
}

std::string tcl_list(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& w : words)
        argv.push_back(w.c_str());
    // "a b" and "c" merge to `{a b} c`, and an empty word becomes `{}`. The buffer is Tcl's, so it
    // is copied and returned with Tcl_Free.
    char* merged = Tcl_Merge(static_cast<int>(argv.size()), argv.data());
    std::string out = merged;
    Tcl_Free(merged);
    return out;
}

}  // namespace orvane::desktop
