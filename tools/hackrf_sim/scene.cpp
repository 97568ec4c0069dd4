/*
 * Builds a radio scene, from values in code or from JSON, and works out what the receiver sees of
 * it at given gains. load_scene_file passes the file's text to parse_scene_json, while
 * default_scene fills the same Scene structure without a file. components_at and noise_density_at
 * only read that Scene, so one scene can be evaluated at several gains. Both start from the same
 * gain offset in dB, which keeps carriers and front-end noise in step.
 */
#include "scene.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace hackrf_sim {

namespace {

// How far the front end's own noise lies below the antenna's ambient noise.
constexpr double TERMINATED_NOISE_DROP_DB = 10.0;

double db_to_lin(double db) {
    return std::pow(10.0, db / 10.0);
}

CarrierKind kind_from_text(const std::string& s) {
    if (s == "tone")
        return CarrierKind::Tone;
    if (s == "fm")
        return CarrierKind::Fm;
    if (s == "multitone" || s == "multi-tone")
        return CarrierKind::MultiTone;
    if (s == "pulsed")
        return CarrierKind::Pulsed;
    throw std::runtime_error("unknown carrier kind \"" + s + "\"");
}

// Converts to Hz and seconds. A freq_scale of 2 makes a harmonic: a 98 MHz carrier 180 kHz wide
// becomes 196 MHz and 360 kHz, while FM rate, period and duty stay unscaled.
Component from_carrier(const Carrier& c, double level_db, double freq_scale) {
    Component k;
    k.freq_hz = c.freq_mhz * 1e6 * freq_scale;
    k.level_db = level_db;
    k.width_hz = (c.kind == CarrierKind::Tone ? 0.0 : c.width_khz * 1e3) * freq_scale;
    k.kind = c.kind;
    // The synthesisers divide power and width by tones, so it must be at least 1.
    k.tones = c.tones < 1 ? 1 : c.tones;
    k.fm_rate_hz = c.fm_rate_khz * 1e3;
    k.period_sec = c.period_ms * 1e-3;
    k.duty = c.duty;
    return k;
}

}  // namespace

std::vector<Component> components_at(const Scene& scene, const Gains& g) {
    std::vector<Component> out;
    const double off = g.offset_db();
    if (scene.antenna) {
        for (const auto& c : scene.carriers) {
            const double level = c.level_db + off;
            out.push_back(from_carrier(c, level, 1.0));
            // The level after gain decides, so the amplifier can bring a harmonic in: a -45 dB
            // carrier has none at the reference gains, but +14 dB lifts it to -31 dB, above the
            // default -35.
            if (level >= scene.harmonic_min_level_db) {
                out.push_back(from_carrier(c, c.level_db + scene.harmonic_rel_db + 2.0 * off, 2.0));
            }
        }
    }
    for (const auto& s : scene.spurs) {
        Component k{};
        k.freq_hz = s.freq_mhz * 1e6;
        k.level_db = s.level_db;
        k.width_hz = 0.0;
        k.kind = CarrierKind::Tone;
        k.tones = 1;
        out.push_back(k);
    }
    return out;
}

double noise_density_at(const Scene& scene, const Gains& g) {
    // A 50-ohm load brings no ambient noise in, only the load's and the front
    // end's own, which sit well below what an antenna picks up.
    const double front_end_db =
        scene.antenna ? scene.noise_dbfs_hz : scene.noise_dbfs_hz - TERMINATED_NOISE_DROP_DB;
    // Independent noise adds as power, not in dB: at the reference gains -113 and -130 give
    // 5.01e-12 + 1e-13, about -112.9 dBFS per Hz. Low gains cannot take the sum below the
    // converter's floor.
    return db_to_lin(front_end_db + g.offset_db()) + db_to_lin(scene.adc_noise_dbfs_hz);
}

Scene default_scene() {
    Scene s;
    // Values go by position, so swapping two double members of Carrier would change this table
    // without a compile error.
    s.carriers = {
        {"fm-broadcast", 98.0, -32.0, 180.0, CarrierKind::Fm, 4, 15.0, 1.0, 0.25},
        {"pager", 152.84, -45.0, 12.0, CarrierKind::Fm, 4, 1.2, 1.0, 0.25},
        {"ism-433-tone", 433.92, -40.0, 0.0, CarrierKind::Tone, 4, 1.0, 1.0, 0.25},
        {"ism-868-pulsed", 868.3, -38.0, 0.0, CarrierKind::Pulsed, 4, 1.0, 2.0, 0.5},
        {"strong-915", 915.0, -24.0, 0.0, CarrierKind::Tone, 4, 1.0, 1.0, 0.25},
        {"adsb-1090", 1090.0, -42.0, 0.0, CarrierKind::Pulsed, 4, 1.0, 1.0, 0.2},
        {"wifi-2437", 2437.0, -30.0, 16000.0, CarrierKind::MultiTone, 52, 1.0, 1.0, 0.25},
        {"lte-band-7", 2655.0, -36.0, 9000.0, CarrierKind::MultiTone, 30, 1.0, 1.0, 0.25},
    };
    // Strong enough for a capture at the default gains and threshold to find.
    s.spurs = {{375.0, -42.0}, {1250.0, -46.0}, {2500.0, -44.0}};
    return s;
}

Scene parse_scene_json(const std::string& text) {
    const auto j = nlohmann::json::parse(text);
    Scene s;
    // Fallbacks come from a plain Scene, not from default_scene(): the text {} gives no carriers
    // and no spurs.
    const Scene d;
    s.seed = j.value("seed", d.seed);
    s.antenna = j.value("antenna", d.antenna);
    // Read after antenna, so a true fifty_ohm wins over a true antenna.
    if (j.value("fifty_ohm", false))
        s.antenna = false;
    s.noise_dbfs_hz = j.value("noise_dbfs_hz", d.noise_dbfs_hz);
    s.adc_noise_dbfs_hz = j.value("adc_noise_dbfs_hz", d.adc_noise_dbfs_hz);
    s.dc_offset_db = j.value("dc_offset_db", d.dc_offset_db);
    s.harmonic_min_level_db = j.value("harmonic_min_level_db", d.harmonic_min_level_db);
    s.harmonic_rel_db = j.value("harmonic_rel_db", d.harmonic_rel_db);
    for (const auto& jc : j.value("carriers", nlohmann::json::array())) {
        Carrier c;
        c.name = jc.value("name", std::string());
        c.freq_mhz = jc.at("freq_mhz").get<double>();
        c.level_db = jc.at("level_db").get<double>();
        c.width_khz = jc.value("width_khz", 0.0);
        c.kind = kind_from_text(jc.value("kind", std::string("tone")));
        c.tones = jc.value("tones", c.tones);
        c.fm_rate_khz = jc.value("fm_rate_khz", c.fm_rate_khz);
        c.period_ms = jc.value("period_ms", c.period_ms);
        c.duty = jc.value("duty", c.duty);
        // Applies to each carrier whatever its kind; one that leaves both out passes with 1.0 and
        // 0.25.
        if (c.period_ms <= 0 || c.duty <= 0 || c.duty > 1) {
            throw std::runtime_error("pulsed carrier needs period_ms > 0 and 0 < duty <= 1");
        }
        s.carriers.push_back(c);
    }
    for (const auto& js : j.value("spurs", nlohmann::json::array())) {
        s.spurs.push_back({js.at("freq_mhz").get<double>(), js.at("level_db").get<double>()});
    }
    return s;
}

Scene load_scene_file(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open scene file " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        return parse_scene_json(ss.str());
    } catch (const std::exception& e) {
        // JSON library errors and those thrown above leave as one type, with the path in front.
        throw std::runtime_error("scene file " + path + ": " + e.what());
    }
}

}  // namespace hackrf_sim
