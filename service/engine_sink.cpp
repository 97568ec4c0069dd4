/*
 * Passes engine callbacks on to the tracker, the console and the spectrum dump writer. The sink
 * keeps references to the console and tracker, so both must outlive it, and it takes no lock of
 * its own.
 */
#include "service/engine_sink.h"

#include <filesystem>

#include "base/utc_time.h"
#include "logs/npz_writer.h"

namespace orvane::service {

ServiceEngineSink::ServiceEngineSink(ServiceConsole& console, scan::ServiceTracker& tracker,
                                     Hooks hooks, std::string dump_dir)
    : console_(console), tracker_(tracker), hooks_(std::move(hooks)), dump_dir_(std::move(dump_dir)) {
    if (!hooks_.current_fix)
        hooks_.current_fix = [] { return scan::FixSnapshot{}; };
    if (!hooks_.clock_offset_sec)
        hooks_.clock_offset_sec = [] { return 0.0; };
}

void ServiceEngineSink::on_batch(scan::DetectionBatch batch) {
    for (const auto& d : batch.items) {
        // Both hooks run per detection, so two items of one batch can carry different fixes. The
        // match pointer points into the batch, which lives only until on_batch returns.
        tracker_._record_detection(d.freq_mhz, d.power_db, d.snr_db,
                                   d.captured_epoch ? *d.captured_epoch : now_epoch(),
                                   d.match_info ? &*d.match_info : nullptr, batch.pass_num,
                                   hooks_.clock_offset_sec(), hooks_.current_fix());
    }
}

void ServiceEngineSink::on_pass_complete(std::int64_t pass_num) {
    tracker_._age_completed_pass(pass_num);
}

void ServiceEngineSink::log(std::string_view text) {
    console_.event(text);
}

void ServiceEngineSink::log_stamped(std::string_view text) {
    console_.line(text);
}

void ServiceEngineSink::on_spectrum(std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                                    const std::vector<float>& psd_db) {
    if (dump_dir_.empty())
        return;
    // A lost dump is no reason to disturb the scan.
    const std::string path =
        (std::filesystem::path(dump_dir_) / logs::sweep_dump_file_name(pass_num, f_start_hz))
            .string();
    (void)logs::write_spectrum_npz(path, f_start_hz, f_stop_hz, psd_db);
}

void ServiceEngineSink::on_idle_point(const scan::RunCounters& counters) {
    if (hooks_.housekeeping)
        hooks_.housekeeping(counters);
}

}  // namespace orvane::service
