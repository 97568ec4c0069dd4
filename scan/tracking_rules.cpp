#include "scan/tracking_rules.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"

namespace orvane::scan {

namespace {

// round_decimals(x, 4) without its text round trip where the answer is
// certain. x * 10^4 in doubles is off the exact product by at most half a
// unit in its last place, so unless that product lies within a few units of a
// half, the exact value rounds to the same integer k; and k / 10^4, one
// correctly rounded division of exact operands, is the double nearest to
// k * 10^-4, which is what reading the decimal text back gives. Near a half
// (a tie of the decimal value, or binary noise around one) and for
// magnitudes where k is no longer exact, the text decides.
double round_4(double x) {
    constexpr double SCALE = 1e4;
    constexpr double EXACT_LIMIT = 0x1p52;
    const double y = x * SCALE;
    if (!(std::fabs(y) < EXACT_LIMIT))
        return round_decimals(x, 4);
    const double fl = std::floor(y);
    const double frac = y - fl;  // exact below 2^52
    // At least four units in the last place of y, well above the product's error.
    const double margin = std::fabs(y) * 0x1p-50;
    if (std::fabs(frac - 0.5) <= margin)
        return round_decimals(x, 4);
    const double k = frac < 0.5 ? fl : fl + 1.0;
    // The text of a negative value that rounds to zero keeps its sign.
    return k == 0.0 ? std::copysign(0.0, x) : k / SCALE;
}

}  // namespace

double exact_freq_mhz(double freq_mhz) {
    return round_4(freq_mhz);
}

FreqKey freq_key(double freq_mhz, double res_mhz) {
    const double r = std::max(MIN_MERGE_RES_MHZ, res_mhz);
    FreqKey k;
    k.exact_mhz = round_4(freq_mhz);
    k.key_mhz = round_4(round_half_even(k.exact_mhz / r) * r);
    k.id = key_id(k.key_mhz);
    return k;
}

double q_key(double freq_mhz, double res_mhz) {
    return freq_key(freq_mhz, res_mhz).key_mhz;
}

std::int64_t key_id(double key_mhz) {
    return round_half_even_int(key_mhz * 10000.0);
}

bool is_matched_tag(std::string_view tag) {
    return tag == "PRIMARY" || tag == "DUPLICATE/HARMONIC";
}

double _compute_fade_alpha(std::int64_t missed, std::int64_t max_missed) {
    if (missed <= 0)
        return 1.0;
    if (missed >= max_missed)
        return 0.0;
    const double m = static_cast<double>(missed) / static_cast<double>(max_missed);
    return round_decimals(std::max(0.22, 1.0 - m * 1.08), 2);
}

int _get_order_tier(std::int64_t order) {
    for (std::size_t i = 0; i < ORDER_TIERS.size(); ++i) {
        if (order >= ORDER_TIERS[i].lowest && order <= ORDER_TIERS[i].highest)
            return static_cast<int>(i) + 1;
    }
    return static_cast<int>(ORDER_TIERS.size());
}

const OrderTier& order_tier_info(std::int64_t order) {
    return ORDER_TIERS[static_cast<std::size_t>(_get_order_tier(order) - 1)];
}

std::string _format_metric_detail(const dsp::MatchInfo* match) {
    if (match == nullptr || !match->has_metrics)
        return {};
    return fmt::format(" [Cos:{:.0f}% Corr:{:.0f}% JS:{:.0f}% KL:{:.2f} SNR:{:.1f}dB]",
                       match->cos_pct, match->corr_pct, match->js_pct, match->kl_div,
                       match->snr_db);
}

}  // namespace orvane::scan
