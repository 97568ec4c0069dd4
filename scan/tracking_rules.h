#pragma once
// Rules that both faces of detection tracking share: the frequency key, match
// tags, fade opacity, order tiers and the metric text of a match result.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsp/records.h"

namespace orvane::scan {

inline constexpr double MIN_MERGE_RES_MHZ = 0.0001;
inline constexpr std::size_t MAX_BASELINE_FREQS = 50000;
inline constexpr std::size_t MAX_UPSTREAM_PENDING = 4000;

// The detection frequency rounded to 4 decimals.
double exact_freq_mhz(double freq_mhz);
// exact / r rounded to an integer (ties to even), times r, rounded to 4
// decimals; r is at least 0.0001 MHz.
double q_key(double freq_mhz, double res_mhz);
// A key as an integer in units of 0.1 kHz, for hashing without float equality.
std::int64_t key_id(double key_mhz);

// A detection's frequency as tracking keeps it: the exact frequency, its key
// at the merge resolution and the key's id, with the frequency rounded once.
struct FreqKey {
    double exact_mhz = 0.0;
    double key_mhz = 0.0;
    std::int64_t id = 0;
};
FreqKey freq_key(double freq_mhz, double res_mhz);

bool is_matched_tag(std::string_view tag);  // "PRIMARY" or "DUPLICATE/HARMONIC"

// 1.0 without a missed pass, 0.0 at the limit, else
// max(0.22, 1 - m/M * 1.08) rounded to 2 decimals.
double _compute_fade_alpha(std::int64_t missed, std::int64_t max_missed);

// Discovery order tiers, shared by the tree views, the log files and the
// reports. An order outside every range belongs to the last tier.
struct OrderTier {
    const char* id;
    const char* title;
    std::int64_t lowest;
    std::int64_t highest;
};
inline constexpr std::array<OrderTier, 4> ORDER_TIERS{{
    {"tier1", "Tier 1: First Found (#1 - #3)", 1, 3},
    {"tier2", "Tier 2: Early Found (#4 - #6)", 4, 6},
    {"tier3", "Tier 3: Mid Found (#7 - #10)", 7, 10},
    {"tier4", "Tier 4: Latest Found (#11+)", 11, 999999},
}};

// Tier 1 (orders 1-3), 2 (4-6), 3 (7-10) or 4 (11 and above).
int _get_order_tier(std::int64_t order);
// The ORDER_TIERS row of that tier.
const OrderTier& order_tier_info(std::int64_t order);

// " [Cos:..% Corr:..% JS:..% KL:.. SNR:..dB]" for a result that carries the
// 1 MHz metrics, else empty.
std::string _format_metric_detail(const dsp::MatchInfo* match);

}  // namespace orvane::scan
