#include "scan/tracking_rules.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"

namespace orvane::scan {

double exact_freq_mhz(double freq_mhz) {
    return round_decimals(freq_mhz, 4);
}

double q_key(double freq_mhz, double res_mhz) {
    const double r = std::max(MIN_MERGE_RES_MHZ, res_mhz);
    const double exact = exact_freq_mhz(freq_mhz);
    return round_decimals(round_half_even(exact / r) * r, 4);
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
