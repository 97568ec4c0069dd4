#pragma once
// Clock offset against the ingest server's health endpoint: server time is
// about local wall clock + offset.
#include <optional>
#include <string_view>

#include "upstream/keep_alive_client.h"

namespace orvane::upstream {

// Desktop rule: `server_epoch` must be a JSON number above 1e8.
std::optional<double> desktop_clock_offset(std::string_view health_body, double t0_epoch,
                                           double t1_epoch);
// Service rule: `server_epoch`, or `server_time` when that is absent, zero or
// null; a number or numeric text.
std::optional<double> service_clock_offset(std::string_view health_body, double t0_epoch,
                                           double t1_epoch);

enum class ClockRule { desktop, service };

// GET of the health URL derived from the ingest URL, on its own connection
// with the pin check. nullopt on any failure: the caller keeps its offset.
// The desktop takes t1 when the response headers arrive; the service after
// the body has been read.
std::optional<double> fetch_clock_offset(std::string_view ingest_url, const HeaderList& headers,
                                         const PostOptions& opts, ClockRule rule);

}  // namespace orvane::upstream
