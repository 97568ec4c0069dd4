/*
 * Turns one antenna-off sweep into a list of spur frequencies, and converts that list to and from
 * its JSON file. A capture runs the sweep tool, feeds its output line by line to a collector that
 * keeps the strongest power per merge key, and returns the points sorted by frequency. Saving and
 * loading both pass frequencies through the same 4-decimal rounding, so a value read back equals
 * the one written. The membership test relies on the sorted order that parsing establishes.
 */
#include "diag/spur_mask.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/numeric.h"
#include "base/text.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_parser.h"

namespace orvane::diag {

using json = nlohmann::ordered_json;

double round_4(double mhz) {
    return round_half_even(mhz * 10000.0) / 10000.0;
}

namespace {

double round_2(double v) {
    return round_half_even(v * 100.0) / 100.0;
}

void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A tolerance "reads as a number" when it is one or is text holding one.
std::optional<double> tolerance_value(const json& j) {
    // Numeric 0.01 comes back as 0.05, the minimum. The finite test has to precede std::max, which
    // would turn NaN into the minimum and let infinity through as a tolerance matching every
    // frequency.
    double v = 0.0;
    if (j.is_number()) {
        v = j.get<double>();
    } else if (j.is_string()) {
        if (!parse_number_text(j.get_ref<const std::string&>(), v))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(v))
        return std::nullopt;
    return std::max(MIN_SPUR_TOL_MHZ, v);
}

}  // namespace

// Fails as a whole or succeeds as a whole, so a caller never receives half a list. A missing or
// null "spurs" still succeeds with no frequencies, and an unusable tolerance leaves only that
// field empty.
Result<ParsedSpurMask> parse_spur_mask_json(std::string_view text) {
    json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return Result<ParsedSpurMask>::fail("not a JSON document");
    if (!doc.is_object())
        return Result<ParsedSpurMask>::fail("the top level is not a JSON object");

    ParsedSpurMask out;
    if (auto it = doc.find("spurs"); it != doc.end() && !it->is_null()) {
        if (!it->is_array())
            return Result<ParsedSpurMask>::fail("\"spurs\" is not a list");
        for (const auto& el : *it) {
            const json* num = nullptr;
            if (el.is_number()) {
                num = &el;
            } else if (el.is_object()) {
                auto f = el.find("freq_mhz");
                if (f == el.end())
                    continue;
                if (!f->is_number())
                    return Result<ParsedSpurMask>::fail("\"freq_mhz\" is not a number");
                num = &*f;
            } else {
                continue;
            }
            const double mhz = round_4(num->get<double>());
            // Tested after rounding because the multiplication by 10000 inside round_4 can
            // overflow a huge but finite input to infinity.
            if (!std::isfinite(mhz))
                return Result<ParsedSpurMask>::fail("\"freq_mhz\" is not a finite number");
            out.freqs_mhz.push_back(mhz);
        }
    }
    // Entries that differ only beyond the fourth decimal are already equal here, so exact
    // comparison removes them as duplicates.
    sort_unique(out.freqs_mhz);
    if (auto t = doc.find("tolerance_mhz"); t != doc.end())
        out.tolerance_mhz = tolerance_value(*t);
    out.meta_json = doc.dump();
    return Result<ParsedSpurMask>::ok(std::move(out));
}

std::vector<SpurPoint> normalized_spurs(std::vector<SpurPoint> spurs) {
    for (auto& s : spurs) {
        s.freq_mhz = round_4(s.freq_mhz);
        s.power_db = round_2(s.power_db);
    }
    // Duplicates stay, in their incoming order: 100.00001 and 100.00002 are both saved as 100.0
    // and both counted in spur_count, while parsing the file yields one frequency. Frequencies
    // must not be NaN, which would break the ordering the sort requires.
    std::stable_sort(spurs.begin(), spurs.end(), [](const SpurPoint& a, const SpurPoint& b) {
        return a.freq_mhz < b.freq_mhz;
    });
    return spurs;
}

std::string spur_mask_file_text(const SpurMaskFileFields& fields, std::vector<SpurPoint> spurs) {
    spurs = normalized_spurs(std::move(spurs));
    json doc = json::object();
    // The ordered JSON type writes members in insertion order, so the sequence of these
    // assignments is the file layout.
    doc["version"] = SPUR_MASK_VERSION;
    doc["created_at"] = fields.created_at;
    doc["range_mhz"] = json::array({fields.start_mhz, fields.stop_mhz});
    doc["lna_db"] = fields.lna_db;
    doc["vga_db"] = fields.vga_db;
    doc["amp"] = fields.amp;
    doc["tolerance_mhz"] = fields.tolerance_mhz;
    doc["spur_count"] = spurs.size();
    json list = json::array();
    for (const auto& s : spurs)
        list.push_back(json{{"freq_mhz", s.freq_mhz}, {"power_db", s.power_db}});
    doc["spurs"] = std::move(list);
    // Non-finite numbers would be written as null; the caller keeps them out.
    return doc.dump(2);
}

bool spur_list_contains(const std::vector<double>& freqs, double tol_mhz, double f_mhz) {
    if (freqs.empty())
        return false;
    std::ptrdiff_t low = 0;
    // Signed indices let high reach -1 when f_mhz lies below the whole list; an unsigned index
    // would wrap around.
    std::ptrdiff_t high = static_cast<std::ptrdiff_t>(freqs.size()) - 1;
    while (low <= high) {
        const std::ptrdiff_t mid = (low + high) / 2;
        const double s = freqs[static_cast<std::size_t>(mid)];
        if (std::fabs(s - f_mhz) <= tol_mhz)
            return true;
        // With s below f_mhz and out of tolerance, everything to its left is farther away still,
        // so half the list can go. For {100, 200, 300}, tolerance 0.5 and 299, the probes are 200
        // and 300, then the range is empty.
        if (s < f_mhz) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return false;
}

WholeMhzRange spur_capture_range(double start_mhz, double stop_mhz) {
    // Clamped in double first so absurd inputs cannot overflow the integers.
    const double lo = std::max(1.0, std::floor(std::clamp(start_mhz, -1e9, 1e9)));
    double hi = std::min(6000.0, std::ceil(std::clamp(stop_mhz, -1e9, 1e9)));
    // A request of 100 to 100 becomes 100 to 120, while 100.2 to 100.7 already spans 100 to 101
    // and is left alone.
    if (!(hi > lo))
        hi = std::min(6000.0, lo + 20.0);
    return {static_cast<int>(lo), static_cast<int>(hi)};
}

SpurBinCollector::SpurBinCollector(const SpurCaptureParams& params, WholeMhzRange range)
    : params_(params), range_(range) {}

void SpurBinCollector::add_line(std::string_view line) {
    auto seg = radio::_parse_hackrf_sweep_csv_line(line);
    if (!seg || seg->values.empty())
        return;
    const double med = median(std::span<const float>(seg->values), scratch_);
    for (std::size_t i = 0; i < seg->values.size(); ++i) {
        const double p = static_cast<double>(seg->values[i]);
        // The negated comparisons also reject a NaN power, which would pass a plain "less than"
        // test.
        if (!(p >= params_.power_thresh_db) || !(p - med >= params_.min_snr_db))
            continue;
        // Bin i is placed at its centre, hence the half. With hz_low 100 MHz, 500 kHz bins and a 1
        // MHz merge resolution, bins 0, 1 and 2 lie at 100.25, 100.75 and 101.25 MHz; the first
        // gets key 100, the other two share key 101.
        const double f_mhz =
            (seg->hz_low + (static_cast<double>(i) + 0.5) * seg->hz_bin) / 1'000'000.0;
        if (!(f_mhz >= range_.low_mhz && f_mhz <= range_.high_mhz))
            continue;
        const double res = params_.merge_res_mhz;
        // round_4 strips the noise of the multiplication, such as 3 * 0.1 giving
        // 0.30000000000000004.
        const double key = round_4(round_half_even(f_mhz / res) * res);
        // Inserting at the lower bound keeps best_ sorted with one entry per key, so result() can
        // copy it without sorting.
        auto it = std::lower_bound(best_.begin(), best_.end(), key,
                                   [](const auto& e, double k) { return e.first < k; });
        if (it != best_.end() && it->first == key) {
            it->second = std::max(it->second, p);
        } else {
            best_.insert(it, {key, p});
        }
    }
}

std::vector<SpurPoint> SpurBinCollector::result() const {
    std::vector<SpurPoint> out;
    out.reserve(best_.size());
    for (const auto& [k, p] : best_)
        out.push_back({k, p});
    return out;
}

Result<std::vector<SpurPoint>> capture_spur_mask_sweep(const SpurCaptureParams& params,
                                                       radio::HackrfRunner& runner,
                                                       const std::function<bool()>& stop_check) {
    using R = Result<std::vector<SpurPoint>>;
    // The collector divides by this value, so zero, negative, NaN and infinite resolutions are
    // refused before the tool is started.
    if (!(params.merge_res_mhz > 0.0) || !std::isfinite(params.merge_res_mhz))
        return R::fail("merge resolution must be greater than 0 MHz");
    const radio::HackrfGains gains = radio::floor_align_hackrf_gains(params.lna_db, params.vga_db);
    const WholeMhzRange range = spur_capture_range(params.start_mhz, params.stop_mhz);
    const radio::HackrfInvocation inv = radio::spur_mask_sweep_cmd(
        {static_cast<double>(range.low_mhz), static_cast<double>(range.high_mhz)}, gains,
        params.amp, params.bias);

    radio::RunOutcome run = runner.run(inv, stop_check);
    if (!run.started) {
        return R::fail("hackrf_sweep failed: " + (run.spawn_error.empty()
                                                      ? std::string("not found in PATH")
                                                      : run.spawn_error));
    }
    // Timeout and stop are reported ahead of the exit status, so the message names the cause.
    // Output is parsed only after all these checks, which keeps a partial sweep from becoming a
    // mask.
    if (run.timed_out)
        return R::fail("hackrf_sweep failed: no result within 60 s");
    if (run.stopped)
        return R::fail("hackrf_sweep failed: stopped");
    if (!run.status.ok())
        return R::fail(
            radio::tool_failure_text("hackrf_sweep", run.output, run.status.returncode()));

    SpurBinCollector collector(params, range);
    std::string_view rest = run.output;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a newline, nl is npos and substr yields the whole remainder, so an unterminated
        // last line is still collected.
        collector.add_line(rest.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    return R::ok(collector.result());
}

}  // namespace orvane::diag
