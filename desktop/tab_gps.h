#pragma once
// Tab 7: the GPS sources (gpsd, a serial NMEA receiver, a typed-in position),
// the live fix and the GPS log; it also keeps the scanner tab's GPS label in
// step with the fix.
//
// Thread-safety: the tab belongs to the GUI thread. Its receiver worker (one
// per run, at most one current) touches only the window's fix record, the run
// flag and run number (atomics) and the poster; everything it reports reaches
// the widgets as posted calls, which do nothing once the tab is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::desktop {

class VazaDIZovuzudoVez;

// Widget paths and Tcl variables of the tab, for its code and for tests.
namespace gps_ui {
inline constexpr const char* TAB = ".nb.tab7";
inline constexpr const char* SOURCE_COMBO = ".nb.tab7.cfg.source";
inline constexpr const char* HOST_ENTRY = ".nb.tab7.cfg.host";
inline constexpr const char* PORT_ENTRY = ".nb.tab7.cfg.port";
inline constexpr const char* SERIAL_ENTRY = ".nb.tab7.cfg.serial";
inline constexpr const char* BAUD_COMBO = ".nb.tab7.cfg.baud";
inline constexpr const char* LAT_ENTRY = ".nb.tab7.cfg.lat";
inline constexpr const char* LON_ENTRY = ".nb.tab7.cfg.lon";
inline constexpr const char* ALT_ENTRY = ".nb.tab7.cfg.alt";
inline constexpr const char* CONNECT_BUTTON = ".nb.tab7.cfg.buttons.connect";
inline constexpr const char* DISCONNECT_BUTTON = ".nb.tab7.cfg.buttons.disconnect";
inline constexpr const char* STATIC_BUTTON = ".nb.tab7.cfg.buttons.static";
inline constexpr const char* MODE_LABEL = ".nb.tab7.live.mode";
inline constexpr const char* COORD_LABEL = ".nb.tab7.live.coord";
inline constexpr const char* ALT_LABEL = ".nb.tab7.live.alt";
inline constexpr const char* SATS_LABEL = ".nb.tab7.live.sats";
inline constexpr const char* LOG = ".nb.tab7.log.box.text";

inline constexpr const char* SOURCE_VAR = "orvane_gps_source";
inline constexpr const char* HOST_VAR = "orvane_gpsd_host";
inline constexpr const char* PORT_VAR = "orvane_gpsd_port";
inline constexpr const char* SERIAL_VAR = "orvane_gps_serial";
inline constexpr const char* BAUD_VAR = "orvane_gps_baud";
inline constexpr const char* LAT_VAR = "orvane_gps_lat";
inline constexpr const char* LON_VAR = "orvane_gps_lon";
inline constexpr const char* ALT_VAR = "orvane_gps_alt";

inline constexpr const char* SOURCE_GPSD = "gpsd (TCP)";
inline constexpr const char* SOURCE_SERIAL = "Serial NMEA";
inline constexpr const char* SOURCE_MANUAL = "Manual / Static";
}  // namespace gps_ui

// What the settings export reads from the tab: its texts as typed.
struct GpsTabValues {
    std::string source;
    std::string gpsd_host;
    std::string gpsd_port;
    std::string serial_port;
    std::string baud;
    std::string manual_lat;
    std::string manual_lon;
    std::string manual_alt;
};

class GpsTab {
  public:
    GpsTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~GpsTab();
    GpsTab(const GpsTab&) = delete;
    GpsTab& operator=(const GpsTab&) = delete;

    // "Connect / Enable GPS": the static fix for the manual source, otherwise
    // the chosen receiver on a worker of a new run (nothing while one runs).
    void start_gps();
    // `run_id` set: a worker's own end, ignored unless that run is current.
    // Unset: the user's stop, which moves the run number on. The last
    // position stays either way; `clear_fix` marks the record "Disconnected".
    void stop_gps(bool clear_fix = true, std::optional<std::int64_t> run_id = std::nullopt);
    // "Apply Static Fix Now".
    void apply_manual_gps_fix();
    // Rewrites the live labels and the scanner's GPS label from the record.
    void refresh_display();
    void _toggle_gps_fields();

    GpsTabValues values() const;

    // Called from a display refresh that shows a position, at most once per
    // 3.0 monotonic seconds: the upstream side sets its GPS-dirty flag and
    // wakes its worker here when auto-upstream is on. GUI thread.
    std::function<void()> on_position_refresh;
    // Receiver threads not joined yet (an ended run's thread goes at the next
    // start or stop).
    std::size_t worker_count() const { return workers_.size(); }

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

  private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void build_config(const std::string& frame);
    void build_live(const std::string& frame);
    void set_buttons(bool running);
    void append_log(const std::string& line);
    void post_refresh();
    void join_ended_workers();

    VazaDIZovuzudoVez& app_;
    std::string frame_;
    // Posted calls check this before touching the tab; cleared by the destructor.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Coalesces a burst of fix updates into one posted refresh.
    std::shared_ptr<std::atomic<bool>> refresh_pending_ =
        std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> workers_;
    std::string last_scanner_label_;
    std::optional<double> last_position_trigger_sec_;
};

}  // namespace orvane::desktop
