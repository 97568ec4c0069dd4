/*
 * Estimates the gap between the local wall clock and the server's from one GET of the health URL.
 * The server epoch in the JSON body is compared with the midpoint of the local times around the
 * request. The rule passed in picks both the parser for the body and the moment the end time is
 * taken. A failure at any step yields nullopt rather than an offset of zero, so the two cannot be
 * confused.
 */
#include "upstream/clock_sync.h"

#include <nlohmann/json.hpp>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "upstream/url.h"

namespace orvane::upstream {

namespace {

std::optional<nlohmann::json> parse_object(std::string_view body) {
    // A blank body becomes an empty object, so callers fail later on the missing key; malformed
    // JSON and non-object roots fail here, without exceptions.
    if (trim_view(body).empty())
        return nlohmann::json::object();
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

std::optional<double> number_or_numeric_text(const nlohmann::json& v) {
    if (v.is_number())
        return v.get<double>();
    if (v.is_string())
        return parse_bare_number(trim_view(v.get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace

std::optional<double> desktop_clock_offset(std::string_view body, double t0, double t1) {
    const auto j = parse_object(body);
    if (!j)
        return std::nullopt;
    const auto it = j->find("server_epoch");
    if (it == j->end() || !it->is_number())
        return std::nullopt;
    const double server_epoch = it->get<double>();
    // 1e8 seconds falls in 1973, so a smaller number cannot be a current epoch.
    if (!(server_epoch > 1e8))
        return std::nullopt;
    // The midpoint assumes equal delay each way: t0 1700000000, t1 1700000002 and server
    // 1700000011 give 1700000011 - 1700000001 = +10.
    return server_epoch - (t0 + t1) / 2.0;
}

std::optional<double> service_clock_offset(std::string_view body, double t0, double t1) {
    const auto j = parse_object(body);
    if (!j)
        return std::nullopt;
    auto empty_value = [](const nlohmann::json& v) {
        return v.is_null() || (v.is_number() && v.get<double>() == 0.0);
    };
    const nlohmann::json* value = nullptr;
    // A server_epoch of an unusable type is still chosen here, so server_time is not tried and the
    // result is nullopt.
    if (auto it = j->find("server_epoch"); it != j->end() && !empty_value(*it))
        value = &*it;
    else if (auto jt = j->find("server_time"); jt != j->end() && !jt->is_null())
        value = &*jt;
    if (!value)
        return std::nullopt;
    const auto v = number_or_numeric_text(*value);
    if (!v)
        return std::nullopt;
    return *v - (t0 + t1) / 2.0;
}

std::optional<double> fetch_clock_offset(std::string_view ingest_url, const HeaderList& headers,
                                         const PostOptions& opts, ClockRule rule) {
    const std::string health = health_url_from(ingest_url);
    if (health.empty())
        return std::nullopt;
    const double t0 = now_epoch();
    const OneShotReply r = http_get_once(health, headers, opts);
    if (!r.result.ok())
        return std::nullopt;
    if (rule == ClockRule::desktop)
        return desktop_clock_offset(r.result.body, t0, r.headers_at_epoch);
    return service_clock_offset(r.result.body, t0, now_epoch());
}

}  // namespace orvane::upstream
