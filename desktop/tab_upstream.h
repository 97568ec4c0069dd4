#pragma once
// Tab 8: reporting to the ingest server. The settings, the pending map and
// the worker live in ui::DesktopUpstream; the tab holds the fields, rebuilds
// the settings record on every change and shows the telemetry and the log.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's UI event queue.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tcl_interp.h"
#include "platform/process.h"
#include "scan/desktop_tracker.h"
#include "ui/desktop_upstream.h"

namespace orvane::desktop {

class VazaDIZovuzudoVez;

// Widget paths and Tcl variables of the tab, for its code and for tests.
namespace upstream_ui {
inline constexpr const char* TAB = ".nb.tab8";
inline constexpr const char* CFG = ".nb.tab8.cfg";
inline constexpr const char* URL_ENTRY = ".nb.tab8.cfg.url";
inline constexpr const char* PORT_8080_BUTTON = ".nb.tab8.cfg.p8080";
inline constexpr const char* PORT_8081_BUTTON = ".nb.tab8.cfg.p8081";
inline constexpr const char* NODE_ENTRY = ".nb.tab8.cfg.node";
inline constexpr const char* INTERVAL_ENTRY = ".nb.tab8.cfg.interval";
inline constexpr const char* PASSWORD_ENTRY = ".nb.tab8.cfg.password";
inline constexpr const char* SHOW_CHECK = ".nb.tab8.cfg.show";
inline constexpr const char* PASSWORD_CLEAR = ".nb.tab8.cfg.pw_clear";
inline constexpr const char* APIKEY_ENTRY = ".nb.tab8.cfg.apikey";
inline constexpr const char* MODE_COMBO = ".nb.tab8.cfg.mode";
inline constexpr const char* MIN_VERSION_COMBO = ".nb.tab8.cfg.minver";
inline constexpr const char* CA_ENTRY = ".nb.tab8.cfg.ca";
inline constexpr const char* CA_BROWSE = ".nb.tab8.cfg.ca_browse";
inline constexpr const char* CA_CLEAR = ".nb.tab8.cfg.ca_clear";
inline constexpr const char* CERT_ENTRY = ".nb.tab8.cfg.cert";
inline constexpr const char* CERT_BROWSE = ".nb.tab8.cfg.cert_browse";
inline constexpr const char* CERT_CLEAR = ".nb.tab8.cfg.cert_clear";
inline constexpr const char* KEY_ENTRY = ".nb.tab8.cfg.key";
inline constexpr const char* KEY_BROWSE = ".nb.tab8.cfg.key_browse";
inline constexpr const char* KEY_CLEAR = ".nb.tab8.cfg.key_clear";
inline constexpr const char* SNI_ENTRY = ".nb.tab8.cfg.sni";
inline constexpr const char* PIN_ENTRY = ".nb.tab8.cfg.pin";
inline constexpr const char* AUTO_CHECK = ".nb.tab8.cfg.checks.auto";
inline constexpr const char* GPS_ONLY_CHECK = ".nb.tab8.cfg.checks.gps_only";
inline constexpr const char* SIG_ONLY_CHECK = ".nb.tab8.cfg.checks.sig_only";
inline constexpr const char* TYPE_ONLY_CHECK = ".nb.tab8.cfg.checks.type_only";

inline constexpr const char* ACTIONS = ".nb.tab8.actions";
inline constexpr const char* TOGGLE_BUTTON = ".nb.tab8.actions.toggle";
inline constexpr const char* TEST_BUTTON = ".nb.tab8.actions.test";
inline constexpr const char* INSPECT_BUTTON = ".nb.tab8.actions.inspect";
inline constexpr const char* PUSH_BUTTON = ".nb.tab8.actions.push";
inline constexpr const char* MAP_BUTTON = ".nb.tab8.actions.map";
inline constexpr const char* CLEAR_QUEUE_BUTTON = ".nb.tab8.actions.clear";

inline constexpr const char* STATUS_LABEL = ".nb.tab8.telemetry.status";
inline constexpr const char* COUNTS_LABEL = ".nb.tab8.telemetry.counts";
inline constexpr const char* LOG = ".nb.tab8.log.box.text";

inline constexpr const char* URL_VAR = "orvane_up_url";
inline constexpr const char* NODE_VAR = "orvane_up_node";
inline constexpr const char* INTERVAL_VAR = "orvane_up_interval";
inline constexpr const char* PASSWORD_VAR = "orvane_up_password";
inline constexpr const char* SHOW_VAR = "orvane_up_show";
inline constexpr const char* APIKEY_VAR = "orvane_up_apikey";
inline constexpr const char* MODE_VAR = "orvane_up_tls_mode";
inline constexpr const char* MIN_VERSION_VAR = "orvane_up_tls_min";
inline constexpr const char* CA_VAR = "orvane_up_ca";
inline constexpr const char* CERT_VAR = "orvane_up_cert";
inline constexpr const char* KEY_VAR = "orvane_up_key";
inline constexpr const char* SNI_VAR = "orvane_up_sni";
inline constexpr const char* PIN_VAR = "orvane_up_pin";
inline constexpr const char* AUTO_VAR = "orvane_up_auto";
inline constexpr const char* GPS_ONLY_VAR = "orvane_up_gps_only";
inline constexpr const char* SIG_ONLY_VAR = "orvane_up_sig_only";
inline constexpr const char* TYPE_ONLY_VAR = "orvane_up_type_only";
}  // namespace upstream_ui

class UpstreamTab {
  public:
    // Browsers started by "Open Live Map" that have not ended yet.
    static constexpr std::size_t MAX_MAP_OPENERS = 4;
    // A queued entry asks for one tab refresh this long after it.
    static constexpr int REFRESH_COALESCE_MS = 400;

    UpstreamTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~UpstreamTab();
    UpstreamTab(const UpstreamTab&) = delete;
    UpstreamTab& operator=(const UpstreamTab&) = delete;

    // The window's close: workers told to stop and joined (each ends within
    // its network time-out), browsers reaped. Pending copies are not sent.
    void shutdown();

    // What detections may queue for the server (auto-upstream and filters).
    scan::UpstreamFilters filters() const;
    // Copies the tracker passed for the pending map.
    void take_upstream_copies(std::vector<scan::UpstreamCopy> copies);
    // The drain's upstream log lines, in one append.
    void append_log_lines(const std::vector<std::string>& lines);
    // `_refresh_upstream_ui`: status, counts, toggle button and tab title.
    void refresh();

    // The GPS display refresh (the GPS tab calls it whenever it shows a fix).
    void note_gps_refresh(bool has_position);
    // Whether recordings are named or signatures analysed; the record and
    // analysis tabs provide it. Without one, no raw sources are present.
    void set_raw_sources_probe(std::function<bool()> probe) { raw_sources_probe_ = std::move(probe); }

    // The buttons' actions.
    void toggle_auto_upstream_button();
    void _on_upstream_toggle();
    void push_all_signals_now();
    void clear_upstream_queue();
    void test_upstream_connection();
    void inspect_upstream_ssl_cert();
    void open_live_map_browser();
    void _set_upstream_port(int port);
    // Rebuilds `_upstream_cfg` from the fields.
    void rebuild_config();

    ui::DesktopUpstream& upstream() { return *upstream_; }
    std::size_t map_opener_count() const { return map_openers_.size(); }

  private:
    void build();
    void log_line(const std::string& text);
    void apply_mode_state();
    void browse(const char* var, const char* title, const std::string& filetypes,
                const char* log_prefix);
    void schedule_refresh();
    void reap_map_openers();
    std::string var(const char* name) const;
    bool flag(const char* name) const;

    VazaDIZovuzudoVez& app_;
    std::string frame_;
    std::unique_ptr<ui::DesktopUpstream> upstream_;
    std::function<bool()> raw_sources_probe_;
    std::deque<platform::ChildProcess> map_openers_;
    std::optional<TclInterp::TimerId> refresh_timer_;
    bool building_ = true;
    bool shut_down_ = false;
};

}  // namespace orvane::desktop
