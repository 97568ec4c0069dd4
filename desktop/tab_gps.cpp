/*
 * Runs the GPS tab: it reads the typed settings, drives one receiver thread per run and shows the
 * shared fix record. Starting a run raises the run number and launches a reader, which works on
 * the record and posts log lines and refreshes to the GUI thread. The running flag and the run
 * number together tell a reader whether it is still current, and tell a late end-of-run call
 * whether it may still change the tab. Disconnecting, a reader's own end and a static fix during a
 * run all go through stop_gps, while refresh_display repaints from one snapshot of the record.
 */
#include "desktop/tab_gps.h"

#include <array>
#include <cstdio>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "desktop/application.h"
#include "desktop/log_widget.h"
#include "desktop/tab_scanner.h"
#include "gps/desktop_reader.h"

namespace orvane::desktop {

namespace {

using namespace gps_ui;

constexpr const char* CMD_CONNECT = "orvane_gps_connect";
constexpr const char* CMD_DISCONNECT = "orvane_gps_disconnect";
constexpr const char* CMD_STATIC = "orvane_gps_static";

constexpr const char* CFG = ".nb.tab7.cfg";
constexpr const char* BUTTONS = ".nb.tab7.cfg.buttons";
constexpr const char* LIVE = ".nb.tab7.live";
constexpr const char* LOG_FRAME = ".nb.tab7.log";
constexpr const char* LOG_BOX = ".nb.tab7.log.box";

constexpr const char* FIX_GREEN = "#2e7d32";
constexpr const char* NO_FIX_RED = "#b71c1c";
constexpr const char* LIVE_FONT = "Helvetica 10 bold";

constexpr std::array<const char*, 6> BAUD_RATES = {"4800",  "9600",  "19200",
                                                   "38400", "57600", "115200"};

// The static fix fields start at an example position so that "Apply Static
// Fix Now" shows what a valid entry looks like.
constexpr const char* DEFAULT_MANUAL_LAT = "52.370216";
constexpr const char* DEFAULT_MANUAL_LON = "4.895168";

// snprintf cuts the text to the buffer rather than overrunning it. With 6 decimals 4.895168 gives
// "4.895168", with 1 decimal 5.0 gives "5.0".
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A variable that cannot be read counts as empty text, so values() has no failure case of its own.
std::string var_or_empty(TclInterp& tcl, const char* name) {
    auto v = tcl.get_var(name);
    return v ? v.value() : std::string();
}

}  // namespace

void VazaDIZovuzudoVez::build_gps_settings_section(const std::string& frame) {
    gps_tab_ = std::make_unique<GpsTab>(*this, frame);
}

GpsTab::GpsTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    TclInterp& tcl = app_.tcl();
    // Set before the trace on SOURCE_VAR exists, because its callback configures entries that
    // build_config has yet to create.
    tcl.set_var(SOURCE_VAR, SOURCE_GPSD);
    tcl.set_var(HOST_VAR, "127.0.0.1");
    tcl.set_var(PORT_VAR, "2947");
    tcl.set_var(SERIAL_VAR, "/dev/ttyUSB0");
    tcl.set_var(BAUD_VAR, "9600");
    tcl.set_var(LAT_VAR, DEFAULT_MANUAL_LAT);
    tcl.set_var(LON_VAR, DEFAULT_MANUAL_LON);
    tcl.set_var(ALT_VAR, "5.0");

    tcl.create_command(CMD_CONNECT, [this](const TclInterp::Words&) {
        start_gps();
        return std::string();
    });
    tcl.create_command(CMD_DISCONNECT, [this](const TclInterp::Words&) {
        stop_gps();
        return std::string();
    });
    tcl.create_command(CMD_STATIC, [this](const TclInterp::Words&) {
        apply_manual_gps_fix();
        return std::string();
    });

    build_config(frame);
    build_live(frame);

    tcl.call({"ttk::labelframe", LOG_FRAME, "-text", " GPS Connection & NMEA / gpsd Log "});
    tcl.call({"pack", LOG_FRAME, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "8",
              "-pady", "4"});
    create_log_widget(tcl, LOG_BOX, 12);
    tcl.call({"pack", LOG_BOX, "-fill", "both", "-expand", "1", "-padx", "4", "-pady", "4"});

    tcl.trace_writes(SOURCE_VAR, [this](const std::string&) { _toggle_gps_fields(); });
    // The first value was written before the trace was installed, so the fields are brought into
    // line with it by hand.
    _toggle_gps_fields();
    // No refresh here: until the first fix change the scanner keeps its
    // "Configure in Tab 7" hint.
}

void GpsTab::build_config(const std::string& /*frame*/) {
    TclInterp& tcl = app_.tcl();
    tcl.call({"ttk::labelframe", CFG, "-text", " GPS Source Configuration "});
    tcl.call({"pack", CFG, "-side", "top", "-fill", "x", "-padx", "8", "-pady", "6"});

    // Caption and field pairs on a grid, one source per row, so the fields a
    // source enables sit together.
    auto caption = [&](const std::string& name, const std::string& text, int row, int col) {
        const std::string path = child_path(CFG, name);
        tcl.call({"ttk::label", path, "-text", text});
        tcl.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(col),
                  "-sticky", "w", "-padx", "6", "-pady", "3"});
    };
    auto place = [&](const std::string& path, int row, int col) {
        tcl.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(col),
                  "-sticky", "w", "-padx", "6", "-pady", "3"});
    };
    auto entry = [&](const char* path, const char* var, int width, int row, int col) {
        tcl.call({"ttk::entry", path, "-textvariable", var, "-width", std::to_string(width)});
        place(path, row, col);
    };

    caption("source_l", "GPS Source Mode:", 0, 0);
    // Read-only keeps the source to these three strings, which start_gps and _toggle_gps_fields
    // compare exactly.
    tcl.run({"ttk::combobox", SOURCE_COMBO, "-textvariable", SOURCE_VAR, "-values",
             std::vector<std::string>{SOURCE_GPSD, SOURCE_SERIAL, SOURCE_MANUAL}, "-state",
             "readonly", "-width", "18"});
    place(SOURCE_COMBO, 0, 1);

    caption("host_l", "gpsd Host:", 1, 0);
    entry(HOST_ENTRY, HOST_VAR, 20, 1, 1);
    caption("port_l", "gpsd Port:", 1, 2);
    entry(PORT_ENTRY, PORT_VAR, 8, 1, 3);

    caption("serial_l", "Serial Port:", 2, 0);
    entry(SERIAL_ENTRY, SERIAL_VAR, 20, 2, 1);
    caption("baud_l", "Baud Rate:", 2, 2);
    tcl.run({"ttk::combobox", BAUD_COMBO, "-textvariable", BAUD_VAR, "-values",
             std::vector<std::string>(BAUD_RATES.begin(), BAUD_RATES.end()), "-state",
             "readonly", "-width", "8"});
    place(BAUD_COMBO, 2, 3);

    caption("lat_l", "Manual Lat (°):", 3, 0);
    entry(LAT_ENTRY, LAT_VAR, 14, 3, 1);
    caption("lon_l", "Manual Lon (°):", 3, 2);
    entry(LON_ENTRY, LON_VAR, 14, 3, 3);
    caption("alt_l", "Manual Alt (m):", 3, 4);
    entry(ALT_ENTRY, ALT_VAR, 8, 3, 5);

    // The buttons get a frame of their own because they are packed, and Tk does not let pack and
    // grid manage children of the same parent.
    tcl.call({"ttk::frame", BUTTONS});
    tcl.call({"grid", BUTTONS, "-row", "4", "-column", "0", "-columnspan", "6", "-sticky", "w",
              "-padx", "4", "-pady", "6"});
    tcl.call({"ttk::button", CONNECT_BUTTON, "-text", "Connect / Enable GPS", "-command",
              CMD_CONNECT});
    tcl.call({"ttk::button", DISCONNECT_BUTTON, "-text", "Disconnect GPS", "-command",
              CMD_DISCONNECT});
    tcl.call({"ttk::button", STATIC_BUTTON, "-text", "Apply Static Fix Now", "-command",
              CMD_STATIC});
    for (const char* b : {CONNECT_BUTTON, DISCONNECT_BUTTON, STATIC_BUTTON})
        tcl.call({"pack", b, "-side", "left", "-padx", "4"});
    tcl.call({DISCONNECT_BUTTON, "state", "disabled"});
}

void GpsTab::build_live(const std::string& /*frame*/) {
    TclInterp& tcl = app_.tcl();
    tcl.call({"ttk::labelframe", LIVE, "-text", " Live GPS Fix & Telemetry "});
    tcl.call({"pack", LIVE, "-side", "top", "-fill", "x", "-padx", "8", "-pady", "4"});
    // These texts stand until the first refresh_display, which rewrites all four labels.
    const std::array<std::pair<const char*, const char*>, 4> labels = {{
        {MODE_LABEL, "Fix Mode: No Fix"},
        {COORD_LABEL, "Coordinates: -- , --"},
        {ALT_LABEL, "Altitude: -- m"},
        {SATS_LABEL, "Satellites: 0 | Updated: --:--:--"},
    }};
    for (const auto& [path, text] : labels) {
        tcl.call({"ttk::label", path, "-text", text, "-font", LIVE_FONT});
        tcl.call({"pack", path, "-side", "top", "-anchor", "w", "-padx", "8", "-pady", "2"});
    }
    tcl.call({MODE_LABEL, "configure", "-foreground", NO_FIX_RED});
}

// Raising the run number makes is_current false for every reader, and all are asked to stop before
// the first join, so they wind down together and not one after another.
GpsTab::~GpsTab() {
    *alive_ = false;
    ++app_._gps_session_id;
    for (auto& w : workers_)
        w.thread.request_stop();
    workers_.clear();  // joins
    TclInterp& tcl = app_.tcl();
    // Renaming a Tcl command to the empty name deletes it. These commands capture `this` and must
    // not outlive the tab.
    for (const char* cmd : {CMD_CONNECT, CMD_DISCONNECT, CMD_STATIC})
        tcl.call({"rename", cmd, ""});
    // Unsetting a variable also removes its traces, so the source trace, which captures `this`,
    // goes here too.
    for (const char* var :
         {SOURCE_VAR, HOST_VAR, PORT_VAR, SERIAL_VAR, BAUD_VAR, LAT_VAR, LON_VAR, ALT_VAR})
        tcl.call({"unset", "-nocomplain", var});
}

// Only signals the readers and does not wait for them; the joining is left to the destructor.
void GpsTab::shutdown() {
    app_.is_gps_running = false;
    ++app_._gps_session_id;
    // The readers' waits watch the stop token, so each thread ends within
    // moments and closes its socket or port on the way out.
    for (auto& w : workers_)
        w.thread.request_stop();
}

GpsTabValues GpsTab::values() const {
    TclInterp& tcl = app_.tcl();
    // Filled by position, so the order must follow the fields of GpsTabValues.
    return GpsTabValues{var_or_empty(tcl, SOURCE_VAR), var_or_empty(tcl, HOST_VAR),
                        var_or_empty(tcl, PORT_VAR),   var_or_empty(tcl, SERIAL_VAR),
                        var_or_empty(tcl, BAUD_VAR),   var_or_empty(tcl, LAT_VAR),
                        var_or_empty(tcl, LON_VAR),    var_or_empty(tcl, ALT_VAR)};
}

void GpsTab::_toggle_gps_fields() {
    TclInterp& tcl = app_.tcl();
    const std::string source = var_or_empty(tcl, SOURCE_VAR);
    const bool serial = source == SOURCE_SERIAL;
    const bool manual = source == SOURCE_MANUAL;
    // Any text other than the serial and manual names counts as gpsd, in line with the choice of
    // reader in start_gps.
    const bool gpsd = !serial && !manual;
    auto enable = [&](const char* path, bool on, const char* on_state) {
        tcl.call({path, "configure", "-state", on ? on_state : "disabled"});
    };
    enable(HOST_ENTRY, gpsd, "normal");
    enable(PORT_ENTRY, gpsd, "normal");
    enable(SERIAL_ENTRY, serial, "normal");
    // When enabled the baud box returns to "readonly", not "normal", so that a rate can be picked
    // but not typed.
    enable(BAUD_COMBO, serial, "readonly");
    for (const char* e : {LAT_ENTRY, LON_ENTRY, ALT_ENTRY})
        enable(e, manual, "normal");
}

void GpsTab::set_buttons(bool running) {
    TclInterp& tcl = app_.tcl();
    tcl.call({CONNECT_BUTTON, "state", running ? "disabled" : "!disabled"});
    tcl.call({DISCONNECT_BUTTON, "state", running ? "!disabled" : "disabled"});
}

void GpsTab::append_log(const std::string& line) { _append_text_widget(app_.tcl(), LOG, line); }

// Erasing a Worker destroys its jthread, which joins. Only readers that have set `done` are taken,
// and they have at most their final post left to do, so the GUI thread hardly waits.
void GpsTab::join_ended_workers() {
    std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
}

void GpsTab::start_gps() {
    const GpsTabValues v = values();
    // Handled before the running check, so a static fix can also replace a receiver that is still
    // running.
    if (v.source == SOURCE_MANUAL) {
        apply_manual_gps_fix();
        return;
    }
    if (app_.is_gps_running)
        return;
    join_ended_workers();
    // The number is raised before the flag is set. The other way round, a leftover reader of the
    // previous run could briefly see the flag true with its own number still current.
    const std::int64_t run_id = ++app_._gps_session_id;
    app_.is_gps_running = true;
    set_buttons(true);

    auto poster = app_.poster();
    auto alive = alive_;
    // A plain pointer that the posted calls follow only after testing `alive`. The token is
    // shared, so it can still be read when the tab is gone.
    auto* self = this;
    gps::DesktopGpsHooks hooks;
    VazaDIZovuzudoVez* app = &app_;
    // Called from the reader thread; it reads two atomics of the window and nothing of the tab.
    hooks.is_current = [app, run_id] {
        return app->is_gps_running.load() && app->_gps_session_id.load() == run_id;
    };
    hooks.log = [poster, alive, self](const std::string& line) {
        poster->post([alive, self, line] {
            if (*alive)
                self->append_log(line);
        });
    };
    // Held by shared pointer because the posted call writes it before it tests `alive`, possibly
    // after the tab has gone.
    auto pending = refresh_pending_;
    hooks.on_fix = [poster, alive, self, pending](const gps::GpsSnapshot&) {
        // If a refresh is already queued, this fix needs no post of its own: three fixes before
        // the GUI thread gets its turn cause one refresh, which reads the newest record.
        if (pending->exchange(true))
            return;
        poster->post([alive, self, pending] {
            // Cleared before the refresh, so a fix that arrives while the labels are being drawn
            // queues another one. Clearing it afterwards could leave that fix unshown.
            pending->store(false);
            if (*alive)
                self->refresh_display();
        });
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool serial = v.source == SOURCE_SERIAL;
    gps::DesktopGpsdSettings gpsd_settings{v.gpsd_host, v.gpsd_port};
    // Text that does not parse as an integer falls back to 9600.
    gps::DesktopSerialSettings serial_settings{v.serial_port,
                                               parse_bare_integer<int>(trim_view(v.baud))
                                                   .value_or(9600)};
    Worker w;
    w.done = done;
    // The settings are captured by value, so edits made in the fields during a run take effect
    // only at the next start. The jthread passes its own stop token as the argument.
    w.thread = std::jthread([app, hooks, serial, gpsd_settings, serial_settings, poster, alive,
                             self, run_id, done](std::stop_token stop) {
        if (serial)
            gps::_serial_nmea_worker(serial_settings, app->gps_fix(), hooks, stop);
        else
            gps::_gpsd_worker(gpsd_settings, app->gps_fix(), hooks, stop);
        // Done before the post, so the posted stop finds the thread ready to
        // join. For a run that ended by itself the receiver goes back to
        // stopped, the last position kept; for an old run it only joins.
        done->store(true);
        poster->post([alive, self, run_id] {
            if (*alive)
                self->stop_gps(false, run_id);
        });
    });
    workers_.push_back(std::move(w));
}

// Suppose run 5 ends by itself, but before its posted call arrives the user disconnects (number 6)
// and connects again (number 7). The call carries 5, which differs from 7, so it only joins ended
// threads and leaves the new run's flag and buttons alone.
void GpsTab::stop_gps(bool clear_fix, std::optional<std::int64_t> run_id) {
    join_ended_workers();
    if (run_id && *run_id != app_._gps_session_id.load())
        return;
    app_.is_gps_running = false;
    if (!run_id) {
        // Moving the number on also makes the stopped reader's own end-of-run call stale, so it
        // cannot reset a run started later.
        ++app_._gps_session_id;
        // Joined here, not later: a reader in the middle of a chunk could
        // otherwise write one more fix over "Disconnected". Every wait in the
        // readers watches the stop token, so this takes moments, never a
        // network time-out.
        for (auto& w : workers_)
            w.thread.request_stop();
        workers_.clear();
    }
    set_buttons(false);
    if (clear_fix) {
        // Only mode and source are set here; the remaining fields keep the defaults of FixUpdate.
        gps::FixUpdate upd;
        upd.mode = "Disconnected";
        upd.source = "Disconnected";
        app_.gps_fix()._set_gps_fix(upd);
        refresh_display();
    }
}

void GpsTab::apply_manual_gps_fix() {
    TclInterp& tcl = app_.tcl();
    const GpsTabValues v = values();
    auto upd = gps::manual_fix_update(v.manual_lat, v.manual_lon, v.manual_alt);
    // Checked before anything is stopped, so a mistyped coordinate leaves a running receiver and
    // the current fix as they were.
    if (!upd) {
        tcl.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title",
                  "Invalid Coordinates", "-message", upd.error()});
        return;
    }
    // Without a run id this joins the readers, so none can write over the static fix stored next.
    // Passing false skips the "Disconnected" record that would otherwise show in between.
    if (app_.is_gps_running)
        stop_gps(false);
    app_.gps_fix()._set_gps_fix(upd.value());
    refresh_display();
    append_log(gps::manual_fix_log_line(upd.value()));
}

void GpsTab::refresh_display() {
    TclInterp& tcl = app_.tcl();
    // One local snapshot feeds every label, so they all describe the same fix even if a reader
    // updates the record meanwhile.
    const gps::GpsSnapshot snap = app_.gps_fix().get_current_gps();
    const gps::GpsFix& f = snap.fix;
    // Guards the dereferences of lat and lon below. The mode label's colour follows this flag and
    // not the mode text.
    const bool has_pos = f.has_position();
    tcl.call({MODE_LABEL, "configure", "-text", "Fix Mode: " + f.mode + " (" + f.source + ")",
              "-foreground", has_pos ? FIX_GREEN : NO_FIX_RED});
    tcl.call({COORD_LABEL, "configure", "-text",
              has_pos ? "Coordinates: " + fixed(*f.lat, 6) + "°, " + fixed(*f.lon, 6) + "°"
                      : std::string("Coordinates: -- , --")});
    // Altitude is optional apart from the position, so a fix can show coordinates and still "--"
    // here.
    tcl.call({ALT_LABEL, "configure", "-text",
              f.alt ? "Altitude: " + fixed(*f.alt, 1) + " m" : std::string("Altitude: -- m")});
    // Left out altogether when unknown: 8 satellites at 12.34 km/h read "Satellites: 8 | Speed:
    // 12.3 km/h | Updated: ...", and without a speed the middle part is missing.
    const std::string speed =
        f.speed_kmh ? " | Speed: " + fixed(*f.speed_kmh, 1) + " km/h" : std::string();
    tcl.call({SATS_LABEL, "configure", "-text",
              "Satellites: " + std::to_string(f.sats) + speed + " | Updated: " + f.updated});
    // The scanner's label changes only when its text does: a receiver at
    // 5 Hz would otherwise re-layout the scanner's status strip every time.
    const std::string banner = "GPS: " + snap.formatted + " (" + f.mode + ")";
    // The text is remembered only once it has been written. If the scanner's label does not exist
    // yet, the same banner is tried again at the next refresh.
    if (banner != last_scanner_label_ && tcl.widget_exists(scanner_ui::GPS_LABEL)) {
        tcl.call({scanner_ui::GPS_LABEL, "configure", "-text", banner});
        last_scanner_label_ = banner;
    }
    if (has_pos && on_position_refresh) {
        const double now = monotonic_sec();
        // The first position triggers at once. After a trigger at 100.0 s, refreshes at 101.0 and
        // 102.9 are passed over and one at 103.0 triggers again.
        if (!last_position_trigger_sec_ || now - *last_position_trigger_sec_ >= 3.0) {
            // Stored before the call, so a refresh made from inside the callback does not trigger
            // it a second time.
            last_position_trigger_sec_ = now;
            on_position_refresh();
        }
    }
}

}  // namespace orvane::desktop
