#pragma once
// The ingest batch as the server reads it: the top-level object around the
// signal objects, and the small value rules the signal objects share.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::upstream {

// The node's own position, sent beside the signals when the fix has one.
struct NodeGps {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> alt;
    std::string mode;
    std::string source;
};

// The first 120 characters (code points, so a multi-byte character is never
// cut) of the match reference.
std::string signature_hash(std::string_view match_ref);

// An optional number as JSON: null when absent.
nlohmann::ordered_json json_or_null(const std::optional<double>& v);

// `node_id`, `sent_at`, `sent_at_iso`, `client_clock_offset_sec` (4 decimals),
// then `signals` when the array holds anything, else the heartbeat's `node`
// {`node_id`, `status` "ONLINE"}, then `node_gps` when a position is given.
nlohmann::ordered_json make_ingest_batch(std::string_view node_id, double sent_at_epoch,
                                         double clock_offset_sec, nlohmann::ordered_json signals,
                                         const std::optional<NodeGps>& gps);

}  // namespace orvane::upstream
