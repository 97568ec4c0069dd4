/*
 * Assembles the JSON object that is sent to the ingest server, using ordered_json so that keys
 * come out in the order they are added. A batch carries either signals or a heartbeat node, not
 * both, and a position can accompany either.
 */
#include "upstream/ingest_batch.h"

#include <cmath>
#include <utility>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"

namespace orvane::upstream {

std::string signature_hash(std::string_view match_ref) {
    return utf8_prefix(match_ref, 120);
}

nlohmann::ordered_json json_or_null(const std::optional<double>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json make_ingest_batch(std::string_view node_id, double sent_at_epoch,
                                         double clock_offset_sec, nlohmann::ordered_json signals,
                                         const std::optional<NodeGps>& gps) {
    nlohmann::ordered_json batch = nlohmann::ordered_json::object();
    batch["node_id"] = std::string(node_id);
    batch["sent_at"] = sent_at_epoch;
    batch["sent_at_iso"] = utc_iso_from_epoch(sent_at_epoch);
    // Rounded to four decimals, so 1.23456 is sent as 1.2346.
    batch["client_clock_offset_sec"] = round_decimals_half_away(clock_offset_sec, 4);
    // A null or non-array value is treated like an empty array and yields a heartbeat. The signals
    // are moved in, not copied.
    if (signals.is_array() && !signals.empty()) {
        batch["signals"] = std::move(signals);
    } else {
        nlohmann::ordered_json node = nlohmann::ordered_json::object();
        node["node_id"] = std::string(node_id);
        node["status"] = "ONLINE";
        batch["node"] = std::move(node);
    }
    if (gps) {
        nlohmann::ordered_json g = nlohmann::ordered_json::object();
        g["lat"] = gps->lat;
        g["lon"] = gps->lon;
        // The alt key is present even without an altitude, as null, whereas node_gps as a whole is
        // left out when there is no position.
        g["alt"] = json_or_null(gps->alt);
        g["mode"] = gps->mode;
        g["source"] = gps->source;
        batch["node_gps"] = std::move(g);
    }
    return batch;
}

}  // namespace orvane::upstream
