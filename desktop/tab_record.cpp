/*
 * Records two targets one after the other by running an external capture tool on a worker thread,
 * and builds the controls for it. The GUI thread turns the entry fields into a plan and hands the
 * worker its own copy; log lines and the final button reset come back as posted callbacks, so the
 * worker touches no widget. The recording flag and the session number in app_ tie both sides
 * together: start, stop and close each raise the number, and a worker holding an older one gives
 * up at its next check. Stopping changes these two first and ends the tool after that.
 */
#include "desktop/tab_record.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/application.h"
#include "desktop/log_widget.h"
#include "desktop/tab_scanner.h"
#include "desktop/tool_run.h"
#include "radio/hackrf_busy.h"
#include "radio/hackrf_error.h"

namespace orvane::desktop {

namespace {

constexpr const char* CMD_REC_START = "orvane_rec_start";
constexpr const char* CMD_REC_STOP = "orvane_rec_stop";
constexpr const char* CMD_BROWSE = "orvane_rec_browse";
constexpr const char* CMD_CLEAR = "orvane_rec_clear";

constexpr const char* PARAMS_TITLE = " Capture Parameters (2 Targets) ";
constexpr const char* CUSTOM_TITLE =
    " Load Custom Previous Recordings (Optional — Overrides Target 1 / Target 2 Input Sources) ";
constexpr const char* LOG_TITLE = " Record Log ";

// How often the worker looks at the run number while the tool is silent.
constexpr double READ_POLL_SEC = 0.1;

// A variable that cannot be read counts as empty text, so a checkbox compared with "1" reads as
// off.
std::string var_text(const TclInterp& tcl, const char* var) {
    auto v = tcl.get_var(var);
    return v ? v.value() : std::string();
}

// Enough to tell whether a run wrote the file: a tool that writes it
// truncates it first, which moves its change time.
struct FileStamp {
    // The defaults stand for a missing file, so a file absent both before and after a run compares
    // as unchanged.
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    return {true, static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The sign is always written: 1.5 becomes "+1.50" and -0.254 becomes "-0.25".
std::string signed_2f(double v) {
    return fmt::format("{:+.2f}", v);
}

}  // namespace

void VazaDIZovuzudoVez::build_record_section(const std::string& frame) {
    record_tab_ = std::make_unique<RecordTab>(*this, frame);
}

// alive_ holds a token pointing at this tab. It must exist before build() runs, because the Tcl
// commands made there take weak references to it.
RecordTab::RecordTab(VazaDIZovuzudoVez& app, const std::string& frame)
    : app_(app), frame_(frame), alive_(std::make_shared<RecordTab*>(this)) {
    build();
}

// Dropping the token first turns callbacks that are still queued into no-ops. The worker uses this
// object, and destroying a joinable std::thread ends the process, so the join must finish before
// the members go.
RecordTab::~RecordTab() {
    alive_.reset();
    ++app_._rec_session_id;
    app_.is_recording = false;
    app_.radio_processes().stop(RadioActivity::Recording);
    join_worker();
    // The interpreter may outlive the tab: nothing in it may call back in.
    TclInterp& tcl = app_.tcl();
    for (const char* cmd : {CMD_REC_START, CMD_REC_STOP, CMD_BROWSE, CMD_CLEAR})
        tcl.call({"rename", cmd, ""});
}

void RecordTab::build() {
    TclInterp& tcl = app_.tcl();
    // A default-made RecordInputs supplies the starting texts, so the defaults are kept in one
    // place.
    const auto defaults = radio::RecordInputs{};
    tcl.set_var(FREQ1_VAR, defaults.freq1_mhz);
    tcl.set_var(FREQ2_VAR, defaults.freq2_mhz);
    tcl.set_var(DURATION_VAR, defaults.duration_sec);
    tcl.set_var(DC_REMOVAL_VAR, "1");
    tcl.set_var(CUSTOM1_VAR, "");
    tcl.set_var(CUSTOM2_VAR, "");
    // The variable is named by scanner_ui, not by this tab, and whatever it held before is
    // overwritten here.
    tcl.set_var(scanner_ui::INPUT_BW_VAR, defaults.bw_mhz);

    std::weak_ptr<RecordTab*> weak = alive_;
    // Each command keeps a weak token and a copy of its function instead of this, so a call after
    // the tab has gone does nothing. The first word is the slot and defaults to 1; start and stop
    // ignore it.
    auto bind = [&](const char* name, std::function<void(RecordTab&, int)> fn) {
        tcl.create_command(name, [weak, fn](const TclInterp::Words& w) {
            if (auto self = weak.lock())
                fn(**self, w.empty() ? 1 : std::atoi(w[0].c_str()));
            return std::string();
        });
    };
    bind(CMD_REC_START, [](RecordTab& t, int) { t.start_record(); });
    bind(CMD_REC_STOP, [](RecordTab& t, int) { t.stop_record(); });
    bind(CMD_BROWSE, [](RecordTab& t, int slot) { t.browse_custom_file(slot); });
    bind(CMD_CLEAR, [](RecordTab& t, int slot) { t.clear_custom_file(slot); });

    const std::string params = child_path(frame_, "params");
    tcl.call({"ttk::labelframe", params, "-text", PARAMS_TITLE});
    tcl.call({"pack", params, "-side", "top", "-fill", "x", "-padx", "10", "-pady", "5"});
    struct Field {
        const char* name;
        const char* caption;
        const char* var;
        int row, col;
    };
    // The last two numbers are the row and the caption's column. The entry goes one column to the
    // right, so captions use columns 0 and 2 and entries 1 and 3.
    const Field fields[] = {
        {"freq1", "Freq 1 (MHz):", FREQ1_VAR, 0, 0},
        {"freq2", "Freq 2 (MHz):", FREQ2_VAR, 0, 2},
        {"bw", "Input Source BW / Sample Rate (MHz):", scanner_ui::INPUT_BW_VAR, 1, 0},
        {"duration", "Duration (s):", DURATION_VAR, 1, 2},
    };
    for (const Field& f : fields) {
        const std::string label = child_path(params, std::string(f.name) + "_l");
        const std::string entry = child_path(params, f.name);
        tcl.call({"ttk::label", label, "-text", f.caption});
        tcl.call({"ttk::entry", entry, "-textvariable", f.var, "-width", "12"});
        tcl.call({"grid", label, "-row", std::to_string(f.row), "-column", std::to_string(f.col),
                  "-sticky", "w", "-padx", "5", "-pady", "3"});
        tcl.call({"grid", entry, "-row", std::to_string(f.row), "-column",
                  std::to_string(f.col + 1), "-sticky", "w", "-padx", "5", "-pady", "3"});
    }
    const std::string dc = child_path(params, "dc");
    const std::string bias = child_path(params, "bias");
    tcl.call({"ttk::checkbutton", dc, "-text", "DC Offset Removal (strip HackRF DC spike on save)",
              "-variable", DC_REMOVAL_VAR, "-onvalue", "1", "-offvalue", "0"});
    // This checkbox is bound to a variable of the application class, and read_inputs gets the
    // setting through app_ as well.
    tcl.call({"ttk::checkbutton", bias, "-text", "Antenna Bias-Tee (+3.3V, -p 1)", "-variable",
              VazaDIZovuzudoVez::BIAS_TEE_VAR, "-onvalue", "1", "-offvalue", "0"});
    tcl.call({"grid", dc, "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx",
              "5", "-pady", "3"});
    tcl.call({"grid", bias, "-row", "2", "-column", "2", "-columnspan", "2", "-sticky", "w",
              "-padx", "5", "-pady", "3"});

    const std::string custom = child_path(frame_, "custom");
    tcl.call({"ttk::labelframe", custom, "-text", CUSTOM_TITLE});
    tcl.call({"pack", custom, "-side", "top", "-fill", "x", "-padx", "10", "-pady", "5"});
    // Only the path column has weight, so the entries take up the extra width and the buttons keep
    // their size.
    tcl.call({"grid", "columnconfigure", custom, "1", "-weight", "1"});
    for (int slot = 1; slot <= 2; ++slot) {
        // Slots count from 1 in captions, widget names and commands; index() gives the array
        // position.
        const std::size_t i = index(slot);
        const std::string n = std::to_string(slot);
        const std::string label = child_path(custom, "label" + n);
        custom_entries_[i] = child_path(custom, "path" + n);
        browse_buttons_[i] = child_path(custom, "browse" + n);
        clear_buttons_[i] = child_path(custom, "clear" + n);
        tcl.call({"ttk::label", label, "-text", "Custom Rec " + n + ":"});
        tcl.call({"ttk::entry", custom_entries_[i], "-textvariable",
                  slot == 1 ? CUSTOM1_VAR : CUSTOM2_VAR, "-width", "65"});
        // Slot 2 sends "orvane_rec_browse 2", whose word bind() turns back into the slot number.
        tcl.call({"ttk::button", browse_buttons_[i], "-text", "Browse...", "-command",
                  std::string(CMD_BROWSE) + " " + n});
        tcl.call({"ttk::button", clear_buttons_[i], "-text", "Clear", "-command",
                  std::string(CMD_CLEAR) + " " + n});
        const std::string row = std::to_string(slot - 1);
        tcl.call({"grid", label, "-row", row, "-column", "0", "-sticky", "w", "-padx", "5", "-pady",
                  "3"});
        tcl.call({"grid", custom_entries_[i], "-row", row, "-column", "1", "-sticky", "ew", "-padx",
                  "5", "-pady", "3"});
        tcl.call(
            {"grid", browse_buttons_[i], "-row", row, "-column", "2", "-padx", "5", "-pady", "3"});
        tcl.call(
            {"grid", clear_buttons_[i], "-row", row, "-column", "3", "-padx", "5", "-pady", "3"});
    }

    const std::string actions = child_path(frame_, "actions");
    tcl.call({"ttk::frame", actions});
    tcl.call({"pack", actions, "-side", "top", "-fill", "x", "-padx", "10", "-pady", "5"});
    start_button_ = child_path(actions, "start");
    stop_button_ = child_path(actions, "stop");
    tcl.call({"ttk::button", start_button_, "-text", "Start Capture Sequence", "-command",
              CMD_REC_START});
    tcl.call({"ttk::button", stop_button_, "-text", "Stop Capture", "-command", CMD_REC_STOP});
    // Nothing is recording yet; from here on set_buttons keeps exactly one of the two enabled.
    tcl.call({stop_button_, "state", "disabled"});
    tcl.call({"pack", start_button_, "-side", "left", "-padx", "0 8"});
    tcl.call({"pack", stop_button_, "-side", "left"});

    const std::string log_frame = child_path(frame_, "log");
    tcl.call({"ttk::labelframe", log_frame, "-text", LOG_TITLE});
    tcl.call({"pack", log_frame, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10",
              "-pady", "5"});
    const std::string log_box = child_path(log_frame, "box");
    log_text_ = create_log_widget(tcl, log_box, 15);
    tcl.call({log_text_, "configure", "-width", "70"});
    tcl.call({"pack", log_box, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
}

// Takes the same steps as stop_record but leaves the buttons alone and waits for the worker. The
// number and the flag change before the join, or the worker could go on to the next slot while the
// GUI thread waits. A DC removal already under way is waited for.
void RecordTab::shutdown() {
    ++app_._rec_session_id;
    app_.is_recording = false;
    app_.radio_processes().stop(RadioActivity::Recording);
    join_worker();
}

void RecordTab::join_worker() {
    // Joining a thread that never started or was already joined throws, and both occur here: no
    // capture was made, or shutdown() ran before the destructor.
    if (worker_.joinable())
        worker_.join();
}

// The texts are passed on as typed; radio::prepare_commands does the checking. This reads Tcl
// variables, so it belongs on the GUI thread.
radio::RecordInputs RecordTab::read_inputs() const {
    const TclInterp& tcl = app_.tcl();
    radio::RecordInputs in;
    in.freq1_mhz = var_text(tcl, FREQ1_VAR);
    in.freq2_mhz = var_text(tcl, FREQ2_VAR);
    in.bw_mhz = var_text(tcl, scanner_ui::INPUT_BW_VAR);
    in.duration_sec = var_text(tcl, DURATION_VAR);
    in.custom1 = var_text(tcl, CUSTOM1_VAR);
    in.custom2 = var_text(tcl, CUSTOM2_VAR);
    in.bias = app_._bias_tee_flag() == "1";
    return in;
}

// The variant for starting a capture: invalid input is shown in a dialog. slot_file and
// slot_freq_mhz build the same plan but return nothing without a message.
std::optional<radio::RecordPlan> RecordTab::prepare_commands() {
    auto plan = radio::prepare_commands(read_inputs());
    if (!plan) {
        app_.tcl().call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title",
                         radio::INVALID_INPUT_TITLE, "-message", plan.error()});
        return std::nullopt;
    }
    return std::move(plan).value();
}

// The plan is rebuilt from the fields on each call, so the answer follows edits made since the
// last capture and need not name the file last written.
std::optional<std::string> RecordTab::slot_file(int slot) const {
    auto plan = radio::prepare_commands(read_inputs());
    if (!plan)
        return std::nullopt;
    return plan->slots[index(slot)].file;
}

std::optional<double> RecordTab::slot_freq_mhz(int slot) const {
    auto plan = radio::prepare_commands(read_inputs());
    if (!plan)
        return std::nullopt;
    return plan->slots[index(slot)].freq_mhz;
}

// Writes to the widget directly, so the worker must go through post_log instead.
void RecordTab::log_record(const std::string& text) {
    _append_text_widget(app_.tcl(), log_text_, text);
}

void RecordTab::set_buttons(bool recording) {
    TclInterp& tcl = app_.tcl();
    // In ttk, "!disabled" clears the disabled state.
    tcl.call({start_button_, "state", recording ? "disabled" : "!disabled"});
    tcl.call({stop_button_, "state", recording ? "!disabled" : "disabled"});
}

void RecordTab::start_record() {
    radio::HackrfActivityFlags flags;
    flags.set(radio::HackrfActivity::Replay, app_.is_replaying.load());
    flags.set(radio::HackrfActivity::Scan, app_.is_scanning.load());
    flags.set(radio::HackrfActivity::Sa, app_.is_sa_running.load());
    // Recording is among the flags too, so a second start during a capture goes through the same
    // refusal check.
    flags.set(radio::HackrfActivity::Record, app_.is_recording.load());
    if (auto refused = flags.refusal(radio::HackrfStartAction::StartRecording)) {
        app_.tcl().call({"tk_messageBox", "-parent", ".", "-icon", "warning", "-title",
                         radio::HACKRF_BUSY_TITLE, "-message", *refused});
        return;
    }
    // The input is checked before any state changes, so a refused start leaves the session number,
    // the flag and the buttons as they were.
    auto plan = prepare_commands();
    if (!plan)
        return;
    // From here a worker left from a stopped sequence is out of date, even though is_recording is
    // about to become true again.
    const std::int64_t seq = ++app_._rec_session_id;
    // Read on the GUI thread and passed by value, so changing the checkbox during a capture does
    // not affect it.
    const bool dc_removal = var_text(app_.tcl(), DC_REMOVAL_VAR) == "1";
    // Must be set before the thread starts: the worker checks it ahead of the first slot and would
    // give up at once.
    app_.is_recording = true;
    set_buttons(true);
    log_record(fmt::format("--- Starting 2-File Capture Sequence (DC Removal: {}) ---",
                           dc_removal ? "ON" : "OFF"));
    // A stopped sequence's worker has had its tool ended: it is gone or
    // about to be.
    join_worker();
    // Assigning to a std::thread that is still joinable ends the process, which is one more reason
    // for the join above. The lambda is mutable so that the plan can be moved on out of it.
    worker_ = std::thread([this, seq, p = std::move(*plan), dc_removal]() mutable {
        _record_loop(seq, std::move(p), dc_removal);
    });
}

// Does not wait for the worker, so the window stays responsive; the next start, shutdown() or the
// destructor joins it.
void RecordTab::stop_record() {
    ++app_._rec_session_id;
    app_.is_recording = false;
    app_.radio_processes().stop(RadioActivity::Recording);
    set_buttons(false);
}

void RecordTab::reset_record_ui(std::optional<std::int64_t> seq) {
    // A worker's reset arrives late by nature. If worker 4 ends after sequence 5 has begun, 4
    // differs from 5 and the new run's flag and buttons stay untouched. Without a number the reset
    // is unconditional.
    if (seq && *seq != app_._rec_session_id.load())
        return;
    app_.is_recording = false;
    set_buttons(false);
}

void RecordTab::browse_custom_file(int slot) {
    TclInterp& tcl = app_.tcl();
    auto chosen =
        tcl.call({"tk_getOpenFile", "-parent", ".", "-title",
                  fmt::format("Select Previous Recording for Target {}", slot), "-filetypes",
                  "{{HackRF IQ Recordings} {.bin .iq .raw .cfile}} {{All Files} *}"});
    // Cancelling the dialog returns an empty string and keeps the path already loaded.
    if (!chosen || chosen.value().empty())
        return;
    // The entry is bound to this variable, so it shows the path at once, and the next read_inputs
    // picks it up.
    tcl.set_var(slot == 2 ? CUSTOM2_VAR : CUSTOM1_VAR, chosen.value());
    log_record(fmt::format("[+] Loaded Custom Rec {}: {}", slot, chosen.value()));
}

void RecordTab::clear_custom_file(int slot) {
    app_.tcl().set_var(slot == 2 ? CUSTOM2_VAR : CUSTOM1_VAR, "");
    log_record(fmt::format("[-] Cleared Custom Rec {} (reverted to live capture).", slot));
}

// Carries a function from the worker to the tab. The token is locked when the function runs, not
// when it is posted, so one that outlives the tab is dropped.
void RecordTab::post(std::function<void(RecordTab&)> fn) {
    std::weak_ptr<RecordTab*> weak = alive_;
    app_.poster()->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock())
            fn(**self);
    });
}

// The text is moved into the closure because it is written later, when the worker may already be
// reading the next line.
void RecordTab::post_log(std::string text) {
    post([t = std::move(text)](RecordTab& tab) { tab.log_record(t); });
}

void RecordTab::_record_loop(std::int64_t seq, radio::RecordPlan plan, bool dc_removal) {
    // An exception leaving a thread's function would end the process, so it becomes a log line
    // here.
    try {
        record_slots(seq, plan, dc_removal);
    } catch (const std::exception& e) {
        post_log(fmt::format("[!] Error: {}", e.what()));
    }
    // Posted after success, failure and stop alike; reset_record_ui ignores it when the number has
    // moved on.
    post([seq](RecordTab& tab) { tab.reset_record_ui(seq); });
}

void RecordTab::record_slots(std::int64_t seq, const radio::RecordPlan& plan, bool dc_removal) {
    // Both tests are needed: after a quick stop and restart the flag is true again, and only the
    // number shows that this worker is out of date.
    auto current = [this, seq] {
        return app_.is_recording.load() && app_._rec_session_id.load() == seq;
    };
    bool failed = false;
    for (const radio::RecordSlot& slot : plan.slots) {
        if (!current()) {
            failed = true;
            break;
        }
        // A loaded file takes the place of the capture, and neither the tool nor the DC removal
        // touches it. With two custom files the sequence completes without running anything.
        if (slot.is_custom) {
            post_log("");
            post_log(fmt::format("[i] Skipping {}: using loaded custom file '{}'.", slot.name,
                                 slot.file));
            continue;
        }
        post_log("");
        post_log(fmt::format("[+] Running: {}...", slot.name));
        // Taken before the tool starts, so that a failed run can be told from one that never
        // touched the file.
        const FileStamp before = file_stamp(slot.file);
        // The run is given the application's process registry under Recording, the same key
        // stop_record uses to end it from the GUI thread.
        AdoptedToolRun run(app_.radio_processes(), RadioActivity::Recording, slot.cmd.argv);
        if (!run.started()) {
            post_log(run.not_found() ? "[!] Error: 'hackrf_transfer' not found in PATH."
                                     : fmt::format("[!] Error: {}", run.spawn_error()));
            failed = true;
            break;
        }
        // A stop that came between the start and the hand-over found no
        // process to end.
        if (!current())
            app_.radio_processes().stop(RadioActivity::Recording);
        std::string line;
        while (true) {
            // The short wait lets a stop be noticed within about 0.1 s even when the tool prints
            // nothing.
            const auto st = run.reader().read_line(line, READ_POLL_SEC);
            if (st == platform::LineReader::Status::Eof)
                break;
            if (st == platform::LineReader::Status::Line)
                post_log(trim_copy(line));
            if (!current())
                break;
        }
        const auto status = run.finish();
        // Tested before the exit status, so a tool ended by a stop is not reported as a failed
        // capture. What it wrote stays on disk, without DC removal.
        if (!current()) {
            failed = true;
            break;
        }
        if (status && !status->ok()) {
            // What a failing tool wrote (a board unplugged mid-capture) is
            // not a recording; a file it never touched (no board, a refused
            // frequency) is an earlier good one and stays.
            if (file_stamp(slot.file) != before) {
                // With an error code a failed removal does not throw, and the exit code below is
                // still logged.
                std::error_code ec;
                std::filesystem::remove(slot.file, ec);
            }
            post_log(fmt::format("[!] Capture exited with code {}.", status->returncode()));
            failed = true;
            break;
        }
        if (dc_removal && std::filesystem::exists(slot.file)) {
            post_log(fmt::format("[*] Removing DC offset from {}...", slot.file));
            auto dc = radio::_remove_dc_offset_from_file(slot.file);
            // A failed DC removal ends the sequence, so a target that comes later is not captured.
            if (!dc) {
                post_log(fmt::format("[!] Error: {}", dc.error()));
                failed = true;
                break;
            }
            post_log(fmt::format("[✓] DC offset removed (I: {}, Q: {}).", signed_2f(dc->mean_i),
                                 signed_2f(dc->mean_q)));
        }
    }
    // The loop can also end normally after a stop, for example one that came during the last
    // slot's DC removal, so the state is checked once more.
    if (!failed && current()) {
        post_log("");
        post_log("[✓] Capture sequence completed.");
    }
}

}  // namespace orvane::desktop
