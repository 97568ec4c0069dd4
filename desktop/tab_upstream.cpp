/*
 * Builds the tab that configures and watches reporting to the ingest server, and turns its buttons
 * into calls on ui::DesktopUpstream. The Tcl variables are the source of truth: entries, buttons
 * and file dialogs write them, and write traces rebuild the settings record or switch
 * auto-upstream. Detections come in through take_upstream_copies(), go to the pending queue and
 * lead to a delayed refresh() of the telemetry. Log lines and refresh requests from the worker
 * come back through the application's UI queue. Construction has to finish build() before the
 * first rebuild_config(), and shutdown() ends the timer, the upstream object and the started
 * browsers.
 */
#include "desktop/tab_upstream.h"

#include <functional>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "desktop/application.h"
#include "desktop/log_widget.h"
#include "gps/fix_state.h"
#include "upstream/push_cycle.h"
#include "upstream/tls.h"
#include "upstream/url.h"

namespace orvane::desktop {

namespace u = upstream_ui;

namespace {

// Tcl lists in the form Tk's file dialog takes: each element pairs a label with its extensions.
// The inner braces keep a label that contains spaces as one word.
constexpr const char* CERT_FILETYPES = "{{PEM / CRT Certificates} {.pem .crt .cer}} {{All Files} {*}}";
constexpr const char* KEY_FILETYPES = "{{Private Key Files} {.key .pem}} {{All Files} {*}}";

// The modes in which the CA file row can be edited; apply_mode_state() disables it for the others.
bool ca_mode(const std::string& mode) {
    return mode == upstream::TLS_MODE_CUSTOM_CA || mode == upstream::TLS_MODE_CA_NO_HOST;
}

}  // namespace

// The window's step that creates this tab. When make_unique returns, the widgets exist, the first
// configuration is set and start() has been called.
void VazaDIZovuzudoVez::build_upstream_section(const std::string& frame) {
    upstream_tab_ = std::make_unique<UpstreamTab>(*this, frame);
}

// The order matters: upstream_ exists before build(), the fields exist before the first
// rebuild_config(), and start() comes last so that the upstream object starts with a configuration
// taken from the fields.
UpstreamTab::UpstreamTab(VazaDIZovuzudoVez& app, const std::string& frame)
    : app_(app), frame_(frame) {
    ui::DesktopUpstream::Hooks hooks;
    // The hooks capture references to the application's objects and not the tab, so a call from a
    // worker touches no widget or tab member. The application's GPS state and UI queue must
    // outlive upstream_.
    hooks.gps_snapshot = [&fix = app_.gps_fix()] { return fix.get_current_gps(); };
    hooks.log = [&q = app_.ui_queue()](std::string line) {
        q._enqueue_ui_upstream_log(std::move(line));
    };
    hooks.request_refresh = [&q = app_.ui_queue()] { q._enqueue_ui_upstream_refresh(); };
    upstream_ = std::make_unique<ui::DesktopUpstream>(std::move(hooks));
    build();
    // From here on rebuild_config() and _on_upstream_toggle() act; until now both return at once.
    // The explicit calls below do the first rebuild and the first display.
    building_ = false;
    rebuild_config();
    refresh();
    upstream_->start();
}

UpstreamTab::~UpstreamTab() {
    shutdown();
}

// Runs its body once: the window's close may call it first, and the destructor's later call then
// finds shut_down_ set and returns.
void UpstreamTab::shutdown() {
    if (shut_down_)
        return;
    shut_down_ = true;
    // The pending callback captures this, so it must be cancelled before the tab can go away.
    if (refresh_timer_) {
        app_.tcl().cancel(*refresh_timer_);
        refresh_timer_.reset();
    }
    upstream_->stop();
    // Browser helpers still in the list are ended here, since reap_map_openers() will not run
    // again for them.
    for (auto& child : map_openers_)
        child.terminate(0.5);
    map_openers_.clear();
}

// A failed read gives an empty string, so callers need no error path and flag() takes it as off.
std::string UpstreamTab::var(const char* name) const {
    auto v = app_.tcl().get_var(name);
    return v ? v.value() : std::string();
}

// Relies on "1" and "0", the values Tk check buttons write by default and the ones
// toggle_auto_upstream_button() writes.
bool UpstreamTab::flag(const char* name) const {
    return var(name) == "1";
}

// Works in three stages: set the variables, create the widgets bound to them, then install the
// write traces. Installing the traces last means the starting values trigger no callback.
void UpstreamTab::build() {
    TclInterp& tcl = app_.tcl();
    const std::string password = app_.default_upstream_password();
    // Starting value for each variable of the tab. A new field needs an entry here, a widget
    // below, and either a trace or a read at the time of use.
    const std::vector<std::pair<const char*, std::string>> initial = {
        {u::URL_VAR, ui::UPSTREAM_DEFAULT_URL},
        {u::NODE_VAR, ui::UPSTREAM_DEFAULT_NODE},
        {u::INTERVAL_VAR, "2.0"},
        {u::PASSWORD_VAR, password},
        {u::SHOW_VAR, "0"},
        {u::APIKEY_VAR, ""},
        {u::MODE_VAR, std::string(upstream::TLS_MODE_SYSTEM_STRICT)},
        {u::MIN_VERSION_VAR, std::string(upstream::TLS_MIN_VERSION_CHOICES[0])},
        {u::CA_VAR, ""},
        {u::CERT_VAR, ""},
        {u::KEY_VAR, ""},
        {u::SNI_VAR, ""},
        {u::PIN_VAR, ""},
        {u::AUTO_VAR, "0"},
        {u::GPS_ONLY_VAR, "0"},
        {u::SIG_ONLY_VAR, "0"},
        {u::TYPE_ONLY_VAR, "0"},
    };
    for (const auto& [name, value] : initial)
        tcl.set_var(name, value);

    tcl.call({"ttk::labelframe", u::CFG, "-text",
              " Logging Server, Password Auth & Extensive SSL/TLS Configuration ", "-padding", "6"});
    tcl.call({"pack", u::CFG, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "4"});

    // Takes a bare child name, unlike entry() and button(), which take full paths. The "_l" ending
    // keeps a label such as "url_l" from clashing with the entry "url" under the same parent.
    auto label = [&](const std::string& name, const std::string& text, int row, int col) {
        const std::string path = std::string(u::CFG) + "." + name;
        tcl.call({"ttk::label", path, "-text", text});
        tcl.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(col),
                  "-sticky", "w", "-padx", "3", "-pady", "2"});
    };
    auto entry = [&](const char* path, const char* variable, int row, int col, int span,
                     int width) {
        tcl.call({"ttk::entry", path, "-textvariable", variable, "-width", std::to_string(width)});
        tcl.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(col),
                  "-columnspan", std::to_string(span), "-sticky", "ew", "-padx", "3", "-pady", "2"});
    };
    // Tk can only call a named command, so the callback is registered under a name made from the
    // widget path. Paths are unique, and so are the names: the first port button gets
    // "orvane_up_cmd.nb.tab8.cfg.p8080".
    auto button = [&](const char* path, const std::string& text, int row, int col,
                      std::function<void()> fn) {
        const std::string cmd = std::string("orvane_up_cmd") + path;
        tcl.create_command(cmd, [fn = std::move(fn)](const TclInterp::Words&) {
            fn();
            return std::string();
        });
        tcl.call({"ttk::button", path, "-text", text, "-command", cmd});
        tcl.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(col),
                  "-sticky", "ew", "-padx", "3", "-pady", "2"});
    };

    // Column 1 holds the long fields and stretches with the window.
    label("url_l", "Server Ingest URL:", 0, 0);
    entry(u::URL_ENTRY, u::URL_VAR, 0, 1, 1, 48);
    // The port buttons edit the URL text itself, so the entry, the configuration and later actions
    // see the same port.
    button(u::PORT_8080_BUTTON, ":8080 (Proxy)", 0, 2, [this] { _set_upstream_port(8080); });
    button(u::PORT_8081_BUTTON, ":8081 (Direct)", 0, 3, [this] { _set_upstream_port(8081); });

    label("node_l", "Node / Sensor ID:", 1, 0);
    entry(u::NODE_ENTRY, u::NODE_VAR, 1, 1, 1, 48);
    label("interval_l", "Push Interval (s):", 1, 2);
    entry(u::INTERVAL_ENTRY, u::INTERVAL_VAR, 1, 3, 1, 8);

    label("password_l", "Server Password (Optional):", 2, 0);
    entry(u::PASSWORD_ENTRY, u::PASSWORD_VAR, 2, 1, 1, 48);
    tcl.call({u::PASSWORD_ENTRY, "configure", "-show", "*"});
    tcl.call({"ttk::checkbutton", u::SHOW_CHECK, "-text", "Show", "-variable", u::SHOW_VAR});
    tcl.call({"grid", u::SHOW_CHECK, "-row", "2", "-column", "2", "-sticky", "w", "-padx", "3"});
    // Writing the variable is enough: the bound entry follows it and the write trace rebuilds the
    // configuration. The other Clear buttons work the same way.
    button(u::PASSWORD_CLEAR, "Clear", 2, 3, [this] { app_.tcl().set_var(u::PASSWORD_VAR, ""); });

    // The API key is as secret as the password; it has no "Show".
    label("apikey_l", "API Key (Optional):", 3, 0);
    entry(u::APIKEY_ENTRY, u::APIKEY_VAR, 3, 1, 1, 48);
    tcl.call({u::APIKEY_ENTRY, "configure", "-show", "*"});

    label("mode_l", "SSL/TLS Mode:", 4, 0);
    std::vector<std::string> modes(upstream::TLS_MODE_CHOICES.begin(),
                                   upstream::TLS_MODE_CHOICES.end());
    // Read-only, so the user can pick a listed mode but not type one; ca_mode() compares the text
    // exactly.
    tcl.call({"ttk::combobox", u::MODE_COMBO, "-state", "readonly", "-textvariable", u::MODE_VAR,
              "-values", tcl_list(modes), "-width", "34"});
    tcl.call({"grid", u::MODE_COMBO, "-row", "4", "-column", "1", "-sticky", "w", "-padx", "3",
              "-pady", "2"});
    label("minver_l", "Min TLS Version:", 4, 2);
    std::vector<std::string> versions(upstream::TLS_MIN_VERSION_CHOICES.begin(),
                                      upstream::TLS_MIN_VERSION_CHOICES.end());
    tcl.call({"ttk::combobox", u::MIN_VERSION_COMBO, "-state", "readonly", "-textvariable",
              u::MIN_VERSION_VAR, "-values", tcl_list(versions), "-width", "16"});
    tcl.call({"grid", u::MIN_VERSION_COMBO, "-row", "4", "-column", "3", "-sticky", "w", "-padx",
              "3", "-pady", "2"});

    label("ca_l", "TLS CA / Server Cert (.pem/.crt):", 5, 0);
    entry(u::CA_ENTRY, u::CA_VAR, 5, 1, 1, 48);
    button(u::CA_BROWSE, "Browse...", 5, 2, [this] {
        browse(u::CA_VAR, "Select Server Certificate or CA Bundle (.pem / .crt)", CERT_FILETYPES,
               "[+] Selected TLS CA/Cert: ");
    });
    button(u::CA_CLEAR, "Clear", 5, 3, [this] { app_.tcl().set_var(u::CA_VAR, ""); });

    label("cert_l", "mTLS Client Cert (.pem/.crt):", 6, 0);
    entry(u::CERT_ENTRY, u::CERT_VAR, 6, 1, 1, 48);
    button(u::CERT_BROWSE, "Browse...", 6, 2, [this] {
        browse(u::CERT_VAR, "Select mTLS Client Certificate (.pem / .crt)", CERT_FILETYPES,
               "[+] Selected mTLS Client Cert: ");
    });
    button(u::CERT_CLEAR, "Clear", 6, 3, [this] { app_.tcl().set_var(u::CERT_VAR, ""); });

    label("key_l", "mTLS Client Key (.pem/.key):", 7, 0);
    entry(u::KEY_ENTRY, u::KEY_VAR, 7, 1, 1, 48);
    button(u::KEY_BROWSE, "Browse...", 7, 2, [this] {
        browse(u::KEY_VAR, "Select mTLS Client Private Key (.pem / .key)", KEY_FILETYPES,
               "[+] Selected mTLS Client Key: ");
    });
    button(u::KEY_CLEAR, "Clear", 7, 3, [this] { app_.tcl().set_var(u::KEY_VAR, ""); });

    label("sni_l", "SNI Host Override:", 8, 0);
    entry(u::SNI_ENTRY, u::SNI_VAR, 8, 1, 1, 48);
    label("pin_l", "SHA-256 Cert Pin (Optional):", 9, 0);
    // A span of 3 from column 1 covers columns 1 to 3, as this row has no buttons.
    entry(u::PIN_ENTRY, u::PIN_VAR, 9, 1, 3, 48);

    const std::string checks = std::string(u::CFG) + ".checks";
    tcl.call({"ttk::frame", checks});
    tcl.call({"grid", checks, "-row", "10", "-column", "0", "-columnspan", "4", "-sticky", "w",
              "-pady", "4"});
    // AUTO_VAR gets a write trace below. The three filter variables get none: filters() reads them
    // when it is called, so a changed box counts from the next call.
    const std::vector<std::tuple<const char*, const char*, const char*>> check_boxes = {
        {u::AUTO_CHECK, "Enable Automatic Real-Time Upstream", u::AUTO_VAR},
        {u::GPS_ONLY_CHECK, "Only Push Signals with Valid GPS Fix", u::GPS_ONLY_VAR},
        {u::SIG_ONLY_CHECK, "Only Push Signature Matches (.bin)", u::SIG_ONLY_VAR},
        {u::TYPE_ONLY_CHECK, "Only Push Match (Signal Type)", u::TYPE_ONLY_VAR},
    };
    for (const auto& [path, text, variable] : check_boxes) {
        tcl.call({"ttk::checkbutton", path, "-text", text, "-variable", variable});
        tcl.call({"pack", path, "-side", "left", "-padx", "6"});
    }
    tcl.call({"grid", "columnconfigure", u::CFG, "1", "-weight", "1"});

    tcl.call({"ttk::frame", u::ACTIONS});
    tcl.call({"pack", u::ACTIONS, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "2"});
    // Same command naming as button(), but packed from the left, so the order of the calls below
    // is the order on screen.
    auto action = [&](const char* path, const std::string& text, std::function<void()> fn) {
        const std::string cmd = std::string("orvane_up_cmd") + path;
        tcl.create_command(cmd, [fn = std::move(fn)](const TclInterp::Words&) {
            fn();
            return std::string();
        });
        tcl.call({"ttk::button", path, "-text", text, "-command", cmd});
        tcl.call({"pack", path, "-side", "left", "-padx", "3"});
    };
    // This caption is a placeholder: refresh() rewrites it from the telemetry. A change of wording
    // has to be made in both places.
    action(u::TOGGLE_BUTTON, "\xE2\x96\xB6 Enable Auto-Upstream", [this] { toggle_auto_upstream_button(); });
    action(u::TEST_BUTTON, "Test Server Connection", [this] { test_upstream_connection(); });
    action(u::INSPECT_BUTTON, "Inspect Server SSL Cert", [this] { inspect_upstream_ssl_cert(); });
    action(u::PUSH_BUTTON, "Push All Now", [this] { push_all_signals_now(); });
    action(u::MAP_BUTTON, "Open Live Map", [this] { open_live_map_browser(); });
    action(u::CLEAR_QUEUE_BUTTON, "Clear Queue", [this] { clear_upstream_queue(); });

    // The containers are named from frame_, while their children use the fixed upstream_ui paths.
    // The two agree only if frame_ equals upstream_ui::TAB, ".nb.tab8"; with another frame the
    // status labels would have no parent and the log path would point nowhere.
    const std::string telemetry = frame_ + ".telemetry";
    tcl.call({"ttk::labelframe", telemetry, "-text", " Live Upstream Telemetry ", "-padding", "6"});
    tcl.call({"pack", telemetry, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "4"});
    tcl.call({"ttk::label", u::STATUS_LABEL, "-text", "Status: Idle (Auto-Upstream OFF)",
              "-foreground", "#444444"});
    tcl.call({"ttk::label", u::COUNTS_LABEL, "-text",
              "Queued: 0 | Sent: 0 | Failed: 0 | Last Push: --:--:--"});
    tcl.call({"pack", u::STATUS_LABEL, "-side", "left", "-padx", "4"});
    tcl.call({"pack", u::COUNTS_LABEL, "-side", "left", "-padx", "16"});

    const std::string log_frame = frame_ + ".log";
    tcl.call({"ttk::labelframe", log_frame, "-text", " Upstream & SSL/TLS Transmission Log ",
              "-padding", "4"});
    tcl.call({"pack", log_frame, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "6",
              "-pady", "4"});
    create_log_widget(tcl, log_frame + ".box", 10);
    tcl.call({"pack", log_frame + ".box", "-fill", "both", "-expand", "1"});

    // An entry writes its variable on each edit, so the configuration is rebuilt while the user
    // types and may hold a half-typed value for a moment. Code that changes a field just writes
    // the variable and needs no rebuild call.
    for (const char* name : {u::URL_VAR, u::NODE_VAR, u::INTERVAL_VAR, u::PASSWORD_VAR,
                             u::APIKEY_VAR, u::MIN_VERSION_VAR, u::CA_VAR, u::CERT_VAR, u::KEY_VAR,
                             u::SNI_VAR, u::PIN_VAR})
        tcl.trace_writes(name, [this](const std::string&) { rebuild_config(); });
    // Mode has its own trace because it also decides whether the CA row can be edited.
    tcl.trace_writes(u::MODE_VAR, [this](const std::string&) {
        apply_mode_state();
        rebuild_config();
    });
    tcl.trace_writes(u::AUTO_VAR, [this](const std::string&) { _on_upstream_toggle(); });
    // Changes only how the password entry is drawn. The password variable keeps its value, so no
    // rebuild is needed.
    tcl.trace_writes(u::SHOW_VAR, [this](const std::string& v) {
        app_.tcl().call({u::PASSWORD_ENTRY, "configure", "-show", v == "1" ? "" : "*"});
    });
    // The starting mode was written before its trace existed, so the CA row has to be set once by
    // hand.
    apply_mode_state();
}

// Disabling the row does not clear it: the path stays in CA_VAR, is still passed on by
// rebuild_config(), and is there again when the user returns to a CA mode.
void UpstreamTab::apply_mode_state() {
    const std::string state = ca_mode(var(u::MODE_VAR)) ? "normal" : "disabled";
    for (const char* w : {u::CA_ENTRY, u::CA_BROWSE, u::CA_CLEAR})
        app_.tcl().call({w, "configure", "-state", state});
}

// Reads the fields afresh and replaces the settings record as a whole, so it can be called after
// any change without knowing which field it was. The texts go over raw; make_upstream_cfg() turns
// them into settings.
void UpstreamTab::rebuild_config() {
    if (building_)
        return;
    ui::UpstreamFieldTexts f;
    f.url = var(u::URL_VAR);
    f.node = var(u::NODE_VAR);
    f.interval = var(u::INTERVAL_VAR);
    f.apikey = var(u::APIKEY_VAR);
    f.password = var(u::PASSWORD_VAR);
    // The three filter boxes are not part of this record; they travel through filters().
    f.auto_upstream = flag(u::AUTO_VAR);
    f.tls_mode = var(u::MODE_VAR);
    f.ca_cert = var(u::CA_VAR);
    f.client_cert = var(u::CERT_VAR);
    f.client_key = var(u::KEY_VAR);
    f.tls_min_version = var(u::MIN_VERSION_VAR);
    f.tls_sni = var(u::SNI_VAR);
    f.tls_pin_sha256 = var(u::PIN_VAR);
    upstream_->set_config(ui::make_upstream_cfg(f));
}

void UpstreamTab::log_line(const std::string& text) {
    _append_text_widget(app_.tcl(), u::LOG, "[" + gps::local_hms_now() + "] " + text);
}

// The time is taken once, so the lines of one batch carry the same stamp, and the widget is
// updated in a single append.
void UpstreamTab::append_log_lines(const std::vector<std::string>& lines) {
    // Worker lines get the time at which they are shown.
    const std::string prefix = "[" + gps::local_hms_now() + "] ";
    std::vector<std::string> stamped;
    stamped.reserve(lines.size());
    for (const auto& l : lines)
        stamped.push_back(prefix + l);
    _append_text_widget_batch(app_.tcl(), u::LOG, stamped);
}

// Built from the current check boxes on each call and not cached. The raw-sources probe also runs
// each time, so its answer is as fresh as the boxes.
scan::UpstreamFilters UpstreamTab::filters() const {
    scan::UpstreamFilters f;
    f.auto_upstream = flag(u::AUTO_VAR);
    f.gps_only = flag(u::GPS_ONLY_VAR);
    f.signature_matches_only = flag(u::SIG_ONLY_VAR);
    f.type_matches_only = flag(u::TYPE_ONLY_VAR);
    f.raw_sources_present = raw_sources_probe_ ? raw_sources_probe_() : false;
    return f;
}

// Copies that arrive after shutdown() are dropped. Otherwise they would reach a stopped upstream
// object and start a new timer that nothing cancels before the destructor's early return.
void UpstreamTab::take_upstream_copies(std::vector<scan::UpstreamCopy> copies) {
    if (copies.empty() || shut_down_)
        return;
    upstream_->queue_copies(copies);
    schedule_refresh();
}

// Merges a burst into one redraw. Copies at 0, 100 and 390 ms share the timer set at 0 and lead to
// one refresh at about 400 ms. Later copies do not restart the timer, so a steady stream cannot
// hold the display back.
void UpstreamTab::schedule_refresh() {
    if (refresh_timer_)
        return;
    refresh_timer_ = app_.tcl().after(REFRESH_COALESCE_MS, [this] {
        // Cleared before refresh(), so that the next copies can set a new timer; a value left here
        // would block all later scheduled refreshes.
        refresh_timer_.reset();
        refresh();
    });
}

// Draws everything from one telemetry record, so the status, counts, button and tab title agree
// with each other. The button shows the upstream object's state, not the check box, so callers
// that change the state must do so before calling this.
void UpstreamTab::refresh() {
    TclInterp& tcl = app_.tcl();
    // The status label stands for the whole tab: if it is gone, there is nothing to draw on.
    if (!tcl.widget_exists(u::STATUS_LABEL))
        return;
    const ui::UpstreamTelemetry t = upstream_->telemetry();
    tcl.call({u::STATUS_LABEL, "configure", "-text", ui::telemetry_status_text(t), "-foreground",
              ui::telemetry_status_colour(t)});
    tcl.call({u::COUNTS_LABEL, "configure", "-text", ui::telemetry_counts_text(t)});
    tcl.call({u::TOGGLE_BUTTON, "configure", "-text",
              t.auto_upstream ? "\xE2\x96\xA0 Disable Auto-Upstream"
                              : "\xE2\x96\xB6 Enable Auto-Upstream"});
    tcl.call({VazaDIZovuzudoVez::NOTEBOOK, "tab", frame_, "-text",
              ui::upstream_tab_title(t.auto_upstream)});
}

void UpstreamTab::note_gps_refresh(bool has_position) {
    upstream_->note_gps_refresh(has_position);
}

void UpstreamTab::toggle_auto_upstream_button() {
    // The write trace applies it.
    app_.tcl().set_var(u::AUTO_VAR, flag(u::AUTO_VAR) ? "0" : "1");
}

// Runs from the trace on AUTO_VAR, so the check box and the toggle button take the same path. When
// switched on, it queues the tracker's history that passes the current filters, then enables
// sending. When switched off, it leaves the queue as it is; clear_upstream_queue() empties it.
void UpstreamTab::_on_upstream_toggle() {
    if (building_)
        return;
    rebuild_config();
    const bool on = flag(u::AUTO_VAR);
    if (on) {
        log_line("[\xE2\x9C\x93] Auto-upstream ENABLED -> " +
                 upstream::url_for_display(trim_copy(var(u::URL_VAR))));
        upstream_->enqueue_all(app_.tracker().upstream_copies_of_history(filters()));
    } else {
        log_line("[-] Auto-upstream DISABLED.");
    }
    // After the rebuild and the queueing, and before refresh(), which reads this state for the
    // button and the title.
    upstream_->set_auto_upstream(on);
    refresh();
}

void UpstreamTab::clear_upstream_queue() {
    const std::size_t n = upstream_->clear_queue();
    log_line("[-] Cleared " + std::to_string(n) + " pending signal(s).");
    refresh();
}

// Works whether or not auto-upstream is on. It checks the URL first, so a bad one queues nothing,
// then queues the filtered history and starts a push.
void UpstreamTab::push_all_signals_now() {
    TclInterp& tcl = app_.tcl();
    const std::string url = upstream::_normalize_ingest_url(var(u::URL_VAR));
    if (url.empty()) {
        tcl.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title", "Missing URL",
                  "-message", "Enter a valid Server Ingest URL first."});
        return;
    }
    const std::size_t count =
        upstream_->enqueue_all(app_.tracker().upstream_copies_of_history(filters()));
    const gps::GpsSnapshot snap = app_.gps_fix().get_current_gps();
    // Having no signals is not enough to stop: with a GPS fix the push goes on and can report the
    // position alone. With 0 signals and no latitude the user gets the message; with 3 signals and
    // no fix the push runs.
    if (count == 0 && !snap.fix.lat) {
        tcl.call({"tk_messageBox", "-parent", ".", "-icon", "info", "-title", "Nothing to Push",
                  "-message", "No signals or GPS fix available to push yet."});
        return;
    }
    // The URL is the normalized one checked above; the rest comes from the stored record, which
    // the write traces keep in step with the fields.
    const ui::DesktopUpstreamConfig cfg = upstream_->config();
    upstream_->push_now(url, cfg.node, cfg.apikey, cfg.password, cfg.tls);
    refresh();
}

// Starts the test and returns; the answer comes later as a log line through the UI queue. The
// start line is written only once the test has been accepted, so a repeated click adds nothing to
// the log.
void UpstreamTab::test_upstream_connection() {
    const std::string health =
        upstream::_derive_server_root_url(var(u::URL_VAR)) + "/api/health";
    if (!upstream_->start_connection_test(health))
        return;  // the previous test is still waiting for its answer
    log_line(ui::connection_test_start_line(upstream::url_for_display(health), upstream_->config()));
}

// Only an https server has a certificate to show, so another scheme is refused with a log line
// before any connection is tried. A refused start, as in the connection test, leaves no line.
void UpstreamTab::inspect_upstream_ssl_cert() {
    const std::string root = upstream::_derive_server_root_url(var(u::URL_VAR));
    if (upstream::split_url_pieces(root).scheme != "https") {
        log_line("[!] Server URL is HTTP (not HTTPS). Change URL to https:// to inspect SSL cert.");
        return;
    }
    if (!upstream_->start_inspection(root))
        return;
    log_line("[*] Inspecting SSL/TLS certificate at " + upstream::url_for_display(root) + "...");
}

// Drops the helpers that have ended and keeps the running ones in order, oldest first. erase()
// returns the next position, so the iterator advances by hand only when nothing is removed.
void UpstreamTab::reap_map_openers() {
    for (auto it = map_openers_.begin(); it != map_openers_.end();) {
        if (it->try_wait())
            it = map_openers_.erase(it);
        else
            ++it;
    }
}

void UpstreamTab::open_live_map_browser() {
    const std::string url = upstream::_derive_server_root_url(var(u::URL_VAR)) + "/";
    // Done before the limit is checked, so helpers that have already ended do not cost a running
    // one its place.
    reap_map_openers();
    platform::ProcessOptions opts;
    // The output is not captured, as nothing here would read it.
    opts.capture_stdout = false;
    opts.stderr_mode = platform::StderrMode::Discard;
    platform::SpawnFault fault{};
    std::string error;
    auto child = platform::ChildProcess::start({"xdg-open", url}, opts, fault, error);
    if (!child) {
        log_line("[!] Cannot open the live map: " + error);
        return;
    }
    log_line("[*] Opening live map: " + upstream::url_for_display(url));
    // A browser handler that never ends is ended when the list is full.
    if (map_openers_.size() >= MAX_MAP_OPENERS) {
        // New helpers go to the back, so the front is the oldest. With the limit of 4, a fifth
        // start ends the first, leaving 3, and the push below brings the list back to 4.
        map_openers_.front().terminate(0.5);
        map_openers_.pop_front();
    }
    map_openers_.push_back(std::move(*child));
}

void UpstreamTab::_set_upstream_port(int port) {
    const std::string new_url = upstream::_set_upstream_port(var(u::URL_VAR), port);
    // The write trace rebuilds the configuration during this call, so the new port is in force
    // before the log line appears.
    app_.tcl().set_var(u::URL_VAR, new_url);
    log_line("[+] Upstream port switched -> :" + std::to_string(port) + " (" +
             upstream::url_for_display(new_url) + ")");
}

// Shared by the three file rows. The chosen path is written to the variable, from which the entry
// and the configuration follow.
void UpstreamTab::browse(const char* variable, const char* title, const std::string& filetypes,
                         const char* log_prefix) {
    auto r = app_.tcl().call({"tk_getOpenFile", "-parent", ".", "-title", title, "-filetypes",
                              filetypes});
    // Tk returns an empty string when the dialog is cancelled; this and a failed call leave the
    // earlier path in place.
    if (!r || r.value().empty())
        return;
    app_.tcl().set_var(variable, r.value());
    log_line(log_prefix + r.value());
}

}  // namespace orvane::desktop
