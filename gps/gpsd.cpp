#include "gps/gpsd.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace orvane::gps {
namespace {

using nlohmann::json;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > s.size() || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF)
            return 0;
    }
    return n;
}

// The line as text: bytes that are not part of well-formed UTF-8 are dropped,
// so one corrupt byte in a report does not cost the whole report.
std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(s, i, n);
        i += n;
    }
    return out;
}

// A JSON object parsed from one line, or nothing for text that is not one.
std::optional<json> parse_object(std::string_view line) {
    const std::string clean = drop_invalid_utf8(line);
    const std::string_view text = trim_view(clean);
    if (text.empty() || text.front() != '{')
        return std::nullopt;
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

std::string report_class(const json& doc) {
    const auto it = doc.find("class");
    if (it == doc.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// A finite number, or nothing when the member is missing or is no number.
std::optional<double> number_member(const json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

// A member that must be a number when present: fail names the member.
Result<std::optional<double>> required_number(const json& doc, const char* key) {
    if (!doc.contains(key))
        return Result<std::optional<double>>::ok(std::nullopt);
    const auto v = number_member(doc, key);
    if (!v)
        return Result<std::optional<double>>::fail(std::string("unreadable '") + key +
                                                   "' in TPV report");
    return Result<std::optional<double>>::ok(v);
}

// The fix code as an integer, truncated like a cast; absent gives `absent`.
Result<int> mode_code(const json& doc, int absent) {
    const auto m = required_number(doc, "mode");
    if (!m)
        return Result<int>::fail(m.error());
    if (!m.value())
        return Result<int>::ok(absent);
    const double v = *m.value();
    if (std::fabs(v) > 1e9)
        return Result<int>::fail("unreadable 'mode' in TPV report");
    return Result<int>::ok(static_cast<int>(v));
}

}  // namespace

std::string gpsd_watch_command() {
    nlohmann::ordered_json watch;
    watch["enable"] = true;
    watch["json"] = true;
    return "?WATCH=" + watch.dump() + "\n";
}

Result<std::optional<FixUpdate>> _gpsd_fix_update(std::string_view line,
                                                  const std::string& source) {
    using R = Result<std::optional<FixUpdate>>;
    const auto doc = parse_object(line);
    if (!doc)
        return R::ok(std::nullopt);
    const std::string cls = report_class(*doc);
    if (cls == "TPV") {
        const auto code = mode_code(*doc, 0);
        if (!code)
            return R::fail(code.error());
        const auto lat = required_number(*doc, "lat");
        if (!lat)
            return R::fail(lat.error());
        const auto lon = required_number(*doc, "lon");
        if (!lon)
            return R::fail(lon.error());
        FixUpdate upd;
        switch (code.value()) {
            case 2:
                upd.mode = "2D Fix";
                break;
            case 3:
                upd.mode = "3D Fix";
                break;
            default:
                upd.mode = "No Fix";
                break;
        }
        upd.lat = lat.value();
        upd.lon = lon.value();
        upd.alt = number_member(*doc, "altMSL");
        if (!upd.alt)
            upd.alt = number_member(*doc, "alt");
        if (!upd.alt)
            upd.alt = number_member(*doc, "altHAE");
        if (const auto speed = number_member(*doc, "speed"))
            upd.speed_kmh = *speed * 3.6;
        upd.source = source;
        return R::ok(std::move(upd));
    }
    if (cls == "SKY") {
        std::optional<int> count;
        const auto usat = doc->find("uSat");
        if (usat != doc->end() && usat->is_number_integer() && usat->get<long long>() >= 0 &&
            usat->get<long long>() <= 10000)
            count = static_cast<int>(usat->get<long long>());
        if (!count) {
            const auto sats = doc->find("satellites");
            if (sats != doc->end() && sats->is_array()) {
                int used = 0;
                for (const auto& s : *sats) {
                    if (!s.is_object())
                        continue;
                    const auto u = s.find("used");
                    if (u != s.end() && u->is_boolean() && u->get<bool>())
                        ++used;
                }
                count = used;
            }
        }
        if (!count)
            return R::ok(std::nullopt);
        FixUpdate upd;
        upd.sats = *count;
        return R::ok(std::move(upd));
    }
    return R::ok(std::nullopt);
}

Result<std::optional<GpsdPosition>> _gpsd_service_position(std::string_view line) {
    using R = Result<std::optional<GpsdPosition>>;
    const auto doc = parse_object(line);
    if (!doc || report_class(*doc) != "TPV" || !doc->contains("lat") || !doc->contains("lon"))
        return R::ok(std::nullopt);
    const auto code = mode_code(*doc, 2);
    if (!code)
        return R::fail(code.error());
    const auto lat = required_number(*doc, "lat");
    if (!lat)
        return R::fail(lat.error());
    const auto lon = required_number(*doc, "lon");
    if (!lon)
        return R::fail(lon.error());
    const auto alt = required_number(*doc, "alt");
    if (!alt)
        return R::fail(alt.error());
    // gpsd marks coordinates it does not stand behind with mode 0 or 1; they
    // would tag detections with a position the receiver has not fixed.
    if (code.value() < 2)
        return R::ok(std::nullopt);
    GpsdPosition pos;
    pos.lat = *lat.value();
    pos.lon = *lon.value();
    pos.alt = alt.value();
    pos.mode = std::to_string(code.value()) + "D";
    return R::ok(std::move(pos));
}

}  // namespace orvane::gps
