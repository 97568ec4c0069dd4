// 1 MHz templates, feature vectors and the similarity metrics between them.
#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/numeric.h"
#include "dsp/engine.h"
#include "dsp/fast_log.h"
#include "dsp/peak_search.h"
#include "dsp/scoring_kernels.h"

namespace orvane::dsp {

namespace {

constexpr double NORM_EPS = 1e-9;
constexpr double PROB_EPS = 1e-9;
constexpr double COMPOSITE_W_COS = 0.45;
constexpr double COMPOSITE_W_CORR = 0.35;
constexpr double COMPOSITE_W_JS = 0.20;
// Plain cosine a slice needs before the +-2 bin alignment is worth trying.
constexpr double LAG_SEARCH_MIN_COS = 0.30;
constexpr std::size_t LAG_SEARCH_MIN_BINS = 32;
constexpr int MAX_LAG = 2;

// Products summed in four interleaved double accumulators: one long chain
// of dependent additions would wait on each addition's latency, four chains
// overlap (and vectorise). The order differs from a plain running sum only
// by rounding.
constexpr std::size_t SUM_LANES = 4;

// Products summed in more lanes still: a dot product has one sum, which in
// four lanes is a single vector chain waiting on each addition; sixteen keep
// four additions in flight.
constexpr std::size_t DOT_LANES = 16;

template <std::size_t N>
double lane_total(const double (&lane)[N]) {
    double part[N];
    for (std::size_t l = 0; l < N; ++l)
        part[l] = lane[l];
    for (std::size_t w = N / 2; w > 0; w /= 2) {
        for (std::size_t l = 0; l < w; ++l)
            part[l] = part[l] + part[l + w];
    }
    return part[0];
}

ORVANE_VECTOR_CLONES double dot(const float* a, const float* b, std::size_t n) {
    double lane[DOT_LANES] = {};
    std::size_t i = 0;
    for (; i + DOT_LANES <= n; i += DOT_LANES) {
        for (std::size_t l = 0; l < DOT_LANES; ++l)
            lane[l] += static_cast<double>(a[i + l]) * static_cast<double>(b[i + l]);
    }
    double sum = lane_total(lane);
    for (; i < n; ++i)
        sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

// The sum of a[i] + offset, and that of (a[i] - mu) squared, in lanes like
// the products above: a slice's mean, deviation and probability total would
// otherwise be three dependent chains of thousands of additions each.
ORVANE_VECTOR_CLONES double float_sum(const float* a, std::size_t n, double offset) {
    double lane[SUM_LANES] = {};
    std::size_t i = 0;
    for (; i + SUM_LANES <= n; i += SUM_LANES) {
        for (std::size_t l = 0; l < SUM_LANES; ++l)
            lane[l] += static_cast<double>(a[i + l]) + offset;
    }
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; i < n; ++i)
        sum += static_cast<double>(a[i]) + offset;
    return sum;
}

ORVANE_VECTOR_CLONES double squared_deviations(const float* a, std::size_t n, double mu) {
    double lane[SUM_LANES] = {};
    std::size_t i = 0;
    for (; i + SUM_LANES <= n; i += SUM_LANES) {
        for (std::size_t l = 0; l < SUM_LANES; ++l) {
            const double d = static_cast<double>(a[i + l]) - mu;
            lane[l] += d * d;
        }
    }
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - mu;
        sum += d * d;
    }
    return sum;
}

ORVANE_VECTOR_CLONES double sum_of(const double* a, std::size_t n) {
    double lane[SUM_LANES] = {};
    std::size_t i = 0;
    for (; i + SUM_LANES <= n; i += SUM_LANES) {
        for (std::size_t l = 0; l < SUM_LANES; ++l)
            lane[l] += a[i + l];
    }
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; i < n; ++i)
        sum += a[i];
    return sum;
}

// Sum of s[i] * r[i - lag] over every i for which both exist.
double overlap_dot(const std::vector<float>& s, const std::vector<float>& r, int lag) {
    const std::size_t n = s.size();
    const std::size_t k = static_cast<std::size_t>(std::abs(lag));
    if (k >= n)
        return 0.0;
    return dot(s.data() + (lag > 0 ? k : 0), r.data() + (lag < 0 ? k : 0), n - k);
}

double norm_of(std::span<const float> v) {
    return std::sqrt(dot(v.data(), v.data(), v.size()));
}

struct PairSums {
    double dot_cos = 0.0;
    double dot_z = 0.0;
    double euc_ss = 0.0;
};

ORVANE_VECTOR_CLONES PairSums pair_sums(const float* sc, const float* rc, const float* sz,
                                        const float* rz, std::size_t m) {
    constexpr std::size_t L = 8;
    double dc[L] = {}, dz[L] = {}, de[L] = {};
    std::size_t i = 0;
    for (; i + L <= m; i += L) {
        for (std::size_t l = 0; l < L; ++l) {
            const double a = static_cast<double>(sc[i + l]);
            const double b = static_cast<double>(rc[i + l]);
            dc[l] += a * b;
            dz[l] += static_cast<double>(sz[i + l]) * static_cast<double>(rz[i + l]);
            de[l] += (a - b) * (a - b);
        }
    }
    PairSums out;
    out.dot_cos = lane_total(dc);
    out.dot_z = lane_total(dz);
    out.euc_ss = lane_total(de);
    for (; i < m; ++i) {
        const double a = static_cast<double>(sc[i]);
        const double b = static_cast<double>(rc[i]);
        out.dot_cos += a * b;
        out.dot_z += static_cast<double>(sz[i]) * static_cast<double>(rz[i]);
        out.euc_ss += (a - b) * (a - b);
    }
    return out;
}

struct DivergenceSums {
    double js_s = 0.0;  // sum of sp * ln(sp / mix)
    double js_r = 0.0;  // sum of rp * ln(rp / mix)
    double kl = 0.0;    // sum of sp * ln(sp / rp)
};

// Over aligned probability vectors divided by s_sum and r_sum (1 when not
// cut); ls and lr are their logarithms before that division, so only the
// mixture needs a logarithm per bin.
ORVANE_VECTOR_CLONES DivergenceSums divergence_sums(const double* s_prob, const double* s_log,
                                                    const double* r_prob, const double* r_log,
                                                    std::size_t m, double s_sum, double r_sum) {
    const double s_log_sum = std::log(s_sum);
    const double r_log_sum = std::log(r_sum);
    // Multiplying by the reciprocals differs from dividing by at most one
    // rounding (not at all when nothing was cut) and keeps the vector divider
    // free for the logarithm's one division per bin.
    const double s_inv = 1.0 / s_sum;
    const double r_inv = 1.0 / r_sum;
    double js[SUM_LANES] = {}, jr[SUM_LANES] = {}, kl[SUM_LANES] = {};
    auto term = [&](std::size_t i, double& a, double& b, double& c) {
        const double sp = s_prob[i] * s_inv;
        const double rp = r_prob[i] * r_inv;
        const double ls = s_log[i] - s_log_sum;
        const double lr = r_log[i] - r_log_sum;
        const double lm = fast_log((sp + rp) * 0.5);
        a += sp * (ls - lm);
        b += rp * (lr - lm);
        c += sp * (ls - lr);
    };
    std::size_t i = 0;
    for (; i + SUM_LANES <= m; i += SUM_LANES) {
        for (std::size_t l = 0; l < SUM_LANES; ++l)
            term(i + l, js[l], jr[l], kl[l]);
    }
    DivergenceSums out;
    out.js_s = (js[0] + js[1]) + (js[2] + js[3]);
    out.js_r = (jr[0] + jr[1]) + (jr[2] + jr[3]);
    out.kl = (kl[0] + kl[1]) + (kl[2] + kl[3]);
    for (; i < m; ++i)
        term(i, out.js_s, out.js_r, out.kl);
    return out;
}

// The per-bin passes of a slice's vectors, each built for AVX2 as well.
ORVANE_VECTOR_CLONES void above_floor(const float* a, std::size_t n, double floor_db, float* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::max(static_cast<float>(static_cast<double>(a[i]) - floor_db), 0.0f);
}

// out[i] = (x[i] - offset) / divisor, divided in double precision.
ORVANE_VECTOR_CLONES void divided_floats(const float* x, std::size_t n, double offset,
                                         double divisor, float* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>((static_cast<double>(x[i]) - offset) / divisor);
}

ORVANE_VECTOR_CLONES void probabilities(const float* x, std::size_t n, double eps, double total,
                                        double* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (static_cast<double>(x[i]) + eps) / total;
}

ORVANE_VECTOR_CLONES void log_of(const double* x, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = fast_log(x[i]);
}

ScoreResult degenerate_score() {
    ScoreResult r;
    r.kl_div = 99.0;
    r.euc_dist = Orvane20MHzEngine::SQRT2;
    return r;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVANE_HAVE_PEAK_AVX2 1
// The compiler leaves a running maximum of floats scalar (an ordered
// reduction), so the lanes are written out. max_ps(x, m) is x > m ? x : m,
// the comparison max_element makes, and never picks a NaN.
__attribute__((target("avx2"))) std::size_t peak_index_avx2(const float* a, std::size_t n) {
    constexpr std::size_t W = 8;
    __m256 mx0 = _mm256_set1_ps(a[0]);
    __m256 mx1 = mx0;
    __m256 unordered = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        const __m256 x0 = _mm256_loadu_ps(a + i);
        const __m256 x1 = _mm256_loadu_ps(a + i + W);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x0, x1, _CMP_UNORD_Q));
        mx0 = _mm256_max_ps(x0, mx0);
        mx1 = _mm256_max_ps(x1, mx1);
    }
    alignas(32) float lanes[2 * W];
    _mm256_store_ps(lanes, mx0);
    _mm256_store_ps(lanes + W, mx1);
    bool has_nan = _mm256_movemask_ps(unordered) != 0;
    float m = lanes[0];
    for (std::size_t l = 1; l < 2 * W; ++l)
        m = lanes[l] > m ? lanes[l] : m;
    for (std::size_t k = i; k < n; ++k) {
        has_nan |= a[k] != a[k];
        m = a[k] > m ? a[k] : m;
    }
    // Where a NaN stands decides what max_element returns; such a slice is
    // rare enough to take it.
    if (has_nan)
        return static_cast<std::size_t>(std::max_element(a, a + n) - a);
    // Without NaN the first value equal to the largest is max_element's answer.
    const __m256 target = _mm256_set1_ps(m);
    i = 0;
    for (; i + W <= n; i += W) {
        const int hit =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(a + i), target, _CMP_EQ_OQ));
        if (hit != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    }
    while (a[i] != m)
        ++i;
    return i;
}

bool peak_cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

std::size_t first_max_index(std::span<const float> values) {
#if defined(ORVANE_HAVE_PEAK_AVX2)
    if (!values.empty() && peak_cpu_has_avx2())
        return peak_index_avx2(values.data(), values.size());
#endif
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) -
                                    values.begin());
}

std::vector<float> Orvane20MHzEngine::resample_1d(std::span<const float> arr, int target_bins) {
    const std::size_t n = arr.size();
    const std::size_t T = static_cast<std::size_t>(std::max(8, target_bins));
    if (n == T)
        return {arr.begin(), arr.end()};
    std::vector<float> out(T, 0.0f);
    if (n == 0)
        return out;
    if (T < n) {
        // Pool in linear power so a narrow peak survives instead of being
        // stepped over. Edges j*n/T in exact integer arithmetic: a bin cut by an
        // edge counts in both neighbouring outputs.
        double m = static_cast<double>(*std::max_element(arr.begin(), arr.end()));
        if (!std::isfinite(m))
            m = 0.0;
        thread_local std::vector<double> p;
        p.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = std::pow(10.0, (static_cast<double>(arr[i]) - m) / 10.0);
        }
        for (std::size_t j = 0; j < T; ++j) {
            const std::size_t lo = j * n / T;
            const std::size_t hi = std::max(lo + 1, ((j + 1) * n + T - 1) / T);
            const std::size_t end = std::min(n, hi);
            double sum = 0.0;
            for (std::size_t i = lo; i < end; ++i)
                sum += p[i];
            const double mean_p = sum / static_cast<double>(end - lo);
            out[j] = static_cast<float>(10.0 * std::log10(mean_p + 1e-15) + m);
        }
        return out;
    }
    if (n == 1) {
        std::fill(out.begin(), out.end(), arr[0]);
        return out;
    }
    // Linear interpolation in dB on a common 0..1 axis; both ends are kept exactly.
    const double in_last = static_cast<double>(n - 1);
    const double out_last = static_cast<double>(T - 1);
    for (std::size_t j = 0; j < T; ++j) {
        if (j == T - 1) {
            out[j] = arr[n - 1];
            break;
        }
        const double pos = static_cast<double>(j) / out_last * in_last;
        const std::size_t i0 = std::min(static_cast<std::size_t>(pos), n - 2);
        const double t = pos - static_cast<double>(i0);
        const double a = static_cast<double>(arr[i0]);
        const double b = static_cast<double>(arr[i0 + 1]);
        out[j] = static_cast<float>(a + (b - a) * t);
    }
    return out;
}

std::vector<float> Orvane20MHzEngine::center_on_peak(std::span<const float> arr, float fill_value) {
    const std::size_t n = arr.size();
    if (n < 3)
        return {arr.begin(), arr.end()};
    const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(first_max_index(arr));
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(n / 2) - p;
    if (shift == 0)
        return {arr.begin(), arr.end()};
    std::vector<float> out(n, fill_value);
    const std::ptrdiff_t sn = static_cast<std::ptrdiff_t>(n);
    for (std::ptrdiff_t i = 0; i < sn; ++i) {
        const std::ptrdiff_t j = i + shift;
        if (j >= 0 && j < sn)
            out[static_cast<std::size_t>(j)] = arr[static_cast<std::size_t>(i)];
    }
    return out;
}

TemplateExtraction Orvane20MHzEngine::extract_1mhz_template_from_iq(std::span<const cfloat> iq_data,
                                                                    double bw_mhz, int target_bins,
                                                                    std::string_view window_name,
                                                                    bool dc_remove) {
    TemplateExtraction res;
    // NaN would survive std::max; a recording without a usable bandwidth is
    // treated as the narrowest one.
    const double bw = std::isfinite(bw_mhz) ? std::max(0.5, bw_mhz) : 0.5;
    res.bw_mhz = bw;
    const double sr = bw * 1e6;
    const int N = static_cast<int>(std::min<std::int64_t>(
        32000, std::max<std::int64_t>(2000, round_half_even_int(bw * 1000))));
    const WelchSpectrum welch = compute_welch_psd_db(iq_data, sr, N, window_name, 12, dc_remove);
    if (welch.psd_db.empty()) {
        res.template_1mhz_db.assign(static_cast<std::size_t>(std::max(0, target_bins)), 0.0f);
        res.hz_per_bin = 1000.0;
        return res;
    }
    const std::vector<float>& S = welch.psd_db;
    const double h = welch.hz_per_bin;
    res.hz_per_bin = h;
    const std::size_t L = S.size();
    const double f = median(S);
    const std::size_t b =
        static_cast<std::size_t>(std::max<std::int64_t>(16, round_half_even_int(1e6 / h)));

    if (bw <= 1.05) {
        std::vector<float> canvas(b, static_cast<float>(f));
        const std::size_t pad = b > L ? (b - L) / 2 : 0;
        const std::size_t k = std::min(L, b);
        std::copy_n(S.begin(), k, canvas.begin() + static_cast<std::ptrdiff_t>(pad));
        const std::size_t p = first_max_index(canvas);
        res.peak_offset_mhz = (static_cast<double>(p) - static_cast<double>(b) / 2.0) * h / 1e6;
        res.snr_db = static_cast<double>(canvas[p]) - f;
        res.template_1mhz_db = resample_1d(canvas, target_bins);
        return res;
    }

    // The outer 5 percent is the baseband filter's roll-off, never a peak.
    const std::size_t g = static_cast<std::size_t>(
        std::max<std::int64_t>(4, round_half_even_int(static_cast<double>(L) * 0.05)));
    std::size_t p = L / 2;
    if (L > 2 * g) {
        p = g + first_max_index(std::span<const float>(S).subspan(g, L - 2 * g));
    }
    res.peak_offset_mhz = (static_cast<double>(p) - static_cast<double>(L) / 2.0) * h / 1e6;
    res.snr_db = static_cast<double>(S[p]) - f;
    std::vector<float> crop(b, static_cast<float>(f));
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(b / 2);
    const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(p) - w;
    const std::ptrdiff_t src_lo = std::max<std::ptrdiff_t>(0, origin);
    const std::ptrdiff_t src_hi =
        std::min(static_cast<std::ptrdiff_t>(L), origin + static_cast<std::ptrdiff_t>(b));
    for (std::ptrdiff_t i = src_lo; i < src_hi; ++i) {
        crop[static_cast<std::size_t>(i - origin)] = S[static_cast<std::size_t>(i)];
    }
    res.template_1mhz_db = resample_1d(crop, target_bins);
    return res;
}

void Orvane20MHzEngine::prepare_slice_vectors_into(std::span<const float> slice_db, int target_bins,
                                                   bool peak_center, FeatureVectors& out) {
    thread_local std::vector<float> resampled;
    thread_local std::vector<float> scratch;
    std::span<const float> a = slice_db;
    if (target_bins > 0) {
        resampled = resample_1d(slice_db, target_bins);
        a = resampled;
    }
    prepare_slice_vectors_with_floor_into(a, median(a, scratch), peak_center, out);
}

void Orvane20MHzEngine::prepare_slice_vectors_with_floor_into(std::span<const float> a, double f,
                                                              bool peak_center,
                                                              FeatureVectors& out) {
    thread_local std::vector<float> rel;
    thread_local std::vector<float> scratch;
    const std::size_t B = a.size();
    rel.resize(B);
    above_floor(a.data(), B, f, rel.data());
    if (peak_center && B >= 3) {
        const std::size_t p = first_max_index(rel);
        const std::ptrdiff_t shift =
            static_cast<std::ptrdiff_t>(B / 2) - static_cast<std::ptrdiff_t>(p);
        if (shift != 0) {
            // Bin i moves to i + shift; those moved past either end are
            // dropped and the bins left empty hold 0.
            scratch.assign(B, 0.0f);
            const std::ptrdiff_t sb = static_cast<std::ptrdiff_t>(B);
            const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -shift);
            const std::ptrdiff_t to = std::min(sb, sb - shift);
            std::copy(rel.begin() + from, rel.begin() + to, scratch.begin() + from + shift);
            rel.swap(scratch);
        }
    }

    out.bins = static_cast<int>(B);
    out.noise_floor_db = f;
    out.cos_vec.resize(B);
    out.z_vec.resize(B);
    out.prob_vec.resize(B);
    out.log_prob_vec.resize(B);

    const double nrm = norm_of(rel);
    if (nrm > NORM_EPS)
        divided_floats(rel.data(), B, 0.0, nrm, out.cos_vec.data());
    else
        std::fill(out.cos_vec.begin(), out.cos_vec.end(), 0.0f);

    const double count = static_cast<double>(B);
    const double mu = B == 0 ? 0.0 : float_sum(rel.data(), B, 0.0) / count;
    const double sd = B == 0 ? 0.0 : std::sqrt(squared_deviations(rel.data(), B, mu) / count);
    if (sd > NORM_EPS)
        divided_floats(rel.data(), B, mu, sd, out.z_vec.data());
    else
        std::fill(out.z_vec.begin(), out.z_vec.end(), 0.0f);

    const double total = float_sum(rel.data(), B, PROB_EPS);
    probabilities(rel.data(), B, PROB_EPS, total, out.prob_vec.data());
    log_of(out.prob_vec.data(), B, out.log_prob_vec.data());
}

FeatureVectors Orvane20MHzEngine::prepare_slice_vectors(std::span<const float> slice_db,
                                                        int target_bins, bool peak_center) {
    FeatureVectors out;
    prepare_slice_vectors_into(slice_db, target_bins, peak_center, out);
    return out;
}

ScoreResult Orvane20MHzEngine::score_vectors(const FeatureVectors& s, const FeatureVectors& r,
                                             bool micro_shift) {
    const std::size_t n = s.cos_vec.size();
    // Vectors of different lengths cannot be compared bin by bin.
    if (n == 0 || r.cos_vec.size() != n || !scoring::has_direction(s) ||
        !scoring::has_direction(r)) {
        return degenerate_score();
    }
    return scoring::score_directed(s, r, micro_shift);
}

bool scoring::has_direction(const FeatureVectors& v) {
    return !(norm_of(v.cos_vec) < NORM_EPS);
}

scoring::ShapeScore scoring::score_shape(const FeatureVectors& s, const FeatureVectors& r,
                                         bool micro_shift) {
    const std::size_t n = s.cos_vec.size();
    int best_lag = 0;
    double best = overlap_dot(s.cos_vec, r.cos_vec, 0);
    if (micro_shift && n >= LAG_SEARCH_MIN_BINS && best >= LAG_SEARCH_MIN_COS) {
        for (int lag : {-2, -1, 1, 2}) {
            const double v = overlap_dot(s.cos_vec, r.cos_vec, lag);
            if (v > best) {
                best = v;
                best_lag = lag;
            }
        }
    }
    static_assert(MAX_LAG == 2);

    ShapeScore out;
    out.best_lag = best_lag;
    const std::size_t k = static_cast<std::size_t>(std::abs(best_lag));
    out.m = n - k;
    out.s0 = best_lag > 0 ? k : 0;
    out.r0 = best_lag < 0 ? k : 0;

    const PairSums pairs = pair_sums(s.cos_vec.data() + out.s0, r.cos_vec.data() + out.r0,
                                     s.z_vec.data() + out.s0, r.z_vec.data() + out.r0, out.m);
    out.cos = std::clamp(pairs.dot_cos, 0.0, 1.0);
    out.corr = std::clamp(pairs.dot_z / std::max(1.0, static_cast<double>(out.m)), 0.0, 1.0);
    out.euc_ss = pairs.euc_ss;
    return out;
}

double scoring::composite_bound(const ShapeScore& shape) {
    // The composite's own expression with the divergence part at its largest:
    // every operation in it is monotone, so no score of this shape exceeds it.
    return (COMPOSITE_W_COS * shape.cos + COMPOSITE_W_CORR * shape.corr + COMPOSITE_W_JS * 1.0) *
           100.0;
}

double scoring::composite_floor(const ShapeScore& shape) {
    return (COMPOSITE_W_COS * shape.cos + COMPOSITE_W_CORR * shape.corr + COMPOSITE_W_JS * 0.0) *
           100.0;
}

ScoreResult scoring::finish_score(const FeatureVectors& s, const FeatureVectors& r,
                                  const ShapeScore& shape) {
    const std::size_t m = shape.m;
    const std::size_t s0 = shape.s0;
    const std::size_t r0 = shape.r0;
    // The cut probability vectors are renormalised to sum 1 again; in log form
    // that is a constant offset per vector.
    double s_sum = 1.0, r_sum = 1.0;
    if (shape.best_lag != 0) {
        s_sum = sum_of(s.prob_vec.data() + s0, m);
        r_sum = sum_of(r.prob_vec.data() + r0, m);
    }
    const DivergenceSums div =
        divergence_sums(s.prob_vec.data() + s0, s.log_prob_vec.data() + s0,
                        r.prob_vec.data() + r0, r.log_prob_vec.data() + r0, m, s_sum, r_sum);
    const double jsd = 0.5 * div.js_s + 0.5 * div.js_r;
    const double j = std::clamp(1.0 - jsd / Orvane20MHzEngine::LN2, 0.0, 1.0);

    ScoreResult res;
    res.composite_pct =
        (COMPOSITE_W_COS * shape.cos + COMPOSITE_W_CORR * shape.corr + COMPOSITE_W_JS * j) * 100.0;
    res.cos_pct = 100.0 * shape.cos;
    res.corr_pct = 100.0 * shape.corr;
    res.js_pct = 100.0 * j;
    res.kl_div = div.kl;
    res.euc_dist = std::sqrt(shape.euc_ss);
    res.best_lag = shape.best_lag;
    return res;
}

ScoreResult scoring::score_directed(const FeatureVectors& s, const FeatureVectors& r,
                                    bool micro_shift) {
    return finish_score(s, r, score_shape(s, r, micro_shift));
}

std::vector<PreparedSource> Orvane20MHzEngine::prepare_sources_for_bin_count(
    const std::vector<ReferenceSource>& raw_sources, int target_bins, bool peak_center) {
    std::vector<PreparedSource> out;
    out.reserve(raw_sources.size());
    for (const ReferenceSource& src : raw_sources) {
        PreparedSource p;
        p.name = src.name;
        p.freq_mhz = src.freq_mhz;
        prepare_slice_vectors_into(src.template_1mhz_db, target_bins, peak_center, p.vecs);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace orvane::dsp
