// Any bytes as a spur mask file: the loader must never crash, and a mask it
// accepts must be usable as loaded and survive a save and a reload unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "diag/spur_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::diag;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_spur_mask_json(text);
    if (!parsed) {
        if (parsed.error().empty())
            __builtin_trap();
        return 0;
    }
    const std::vector<double>& freqs = parsed->freqs_mhz;
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        if (!std::isfinite(freqs[i]) || (i > 0 && !(freqs[i - 1] < freqs[i])))
            __builtin_trap();
    }
    if (parsed->tolerance_mhz &&
        (!std::isfinite(*parsed->tolerance_mhz) || *parsed->tolerance_mhz < MIN_SPUR_TOL_MHZ))
        __builtin_trap();
    const double tol = parsed->tolerance_mhz.value_or(DEFAULT_SPUR_TOL_MHZ);
    for (double f : freqs) {
        if (!spur_list_contains(freqs, tol, f))
            __builtin_trap();
    }

    // Saving rounds again; beyond any radio frequency a double no longer holds
    // four decimals, so the round trip is checked only where it means something.
    for (double f : freqs) {
        if (std::fabs(f) > 1e9)
            return 0;
    }
    std::vector<SpurPoint> spurs;
    for (double f : freqs)
        spurs.push_back({f, -60.0});
    SpurMaskFileFields fields;
    fields.tolerance_mhz = tol;
    const auto again = parse_spur_mask_json(spur_mask_file_text(fields, spurs));
    if (!again || again->freqs_mhz != freqs || again->tolerance_mhz != tol)
        __builtin_trap();
    return 0;
}
