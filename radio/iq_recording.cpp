#include "radio/iq_recording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::radio {

namespace {

// Larger than any sample rate × duration the radio could record, and small
// enough that the products below stay exact in an int64.
constexpr double MAX_WHOLE_VALUE = 9.0e18;

bool positive_number(const std::string& text, double& out) {
    return parse_number_text(text, out) && std::isfinite(out) && out > 0.0;
}

bool fits_int64(double v) {
    return std::isfinite(v) && v < MAX_WHOLE_VALUE;
}

std::string os_error_text(int err, const std::string& path) {
    return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closing reports the last write-back failure (a full disk on NFS).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

bool read_exact(int fd, char* buf, std::size_t n, off_t off) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, buf, n, off);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;  // the file shrank under us
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
        off += got;
    }
    return true;
}

bool write_exact(int fd, const char* buf, std::size_t n, off_t off) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, buf, n, off);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        buf += put;
        n -= static_cast<std::size_t>(put);
        off += put;
    }
    return true;
}

}  // namespace

std::array<std::string, 2> default_recording_files(double f1_mhz, double f2_mhz) {
    if (f1_mhz == f2_mhz)
        return {fmt::format("capture_{}mhz_1.bin", format_g(f1_mhz)),
                fmt::format("capture_{}mhz_2.bin", format_g(f2_mhz))};
    return {fmt::format("capture_{}mhz.bin", format_g(f1_mhz)),
            fmt::format("capture_{}mhz.bin", format_g(f2_mhz))};
}

Result<RecordPlan> prepare_commands(const RecordInputs& in) {
    double f_mhz[2] = {0.0, 0.0};
    double bw_mhz = 0.0, duration_sec = 0.0;
    if (!positive_number(in.freq1_mhz, f_mhz[0]) || !positive_number(in.freq2_mhz, f_mhz[1]) ||
        !positive_number(in.bw_mhz, bw_mhz) || !positive_number(in.duration_sec, duration_sec))
        return Result<RecordPlan>::fail(INVALID_INPUT_TEXT);
    const double rate = bw_mhz * 1e6;
    if (!fits_int64(f_mhz[0] * 1e6) || !fits_int64(f_mhz[1] * 1e6) || !fits_int64(rate))
        return Result<RecordPlan>::fail(INVALID_INPUT_TEXT);
    const auto sample_rate_hz = static_cast<std::int64_t>(rate);
    const double total = static_cast<double>(sample_rate_hz) * duration_sec;
    if (!fits_int64(total))
        return Result<RecordPlan>::fail(INVALID_INPUT_TEXT);
    const auto total_samples = static_cast<std::int64_t>(total);

    const auto defaults = default_recording_files(f_mhz[0], f_mhz[1]);
    const std::string customs[2] = {trim_copy(in.custom1), trim_copy(in.custom2)};
    RecordPlan plan;
    for (std::size_t i = 0; i < 2; ++i) {
        const int n = static_cast<int>(i) + 1;
        RecordSlot& s = plan.slots[i];
        s.freq_mhz = f_mhz[i];
        s.freq = static_cast<std::int64_t>(f_mhz[i] * 1e6);
        s.bw_mhz = bw_mhz;
        s.is_custom = !customs[i].empty();
        s.file = s.is_custom ? customs[i] : defaults[i];
        if (s.is_custom) {
            const std::string base = std::filesystem::path(s.file).filename().string();
            s.name = fmt::format("Custom {} ({} @ {} MHz)", n, base, format_g(f_mhz[i]));
        } else {
            s.name = fmt::format("Capture {} ({} MHz)", n, format_g(f_mhz[i]));
        }
        s.cmd = record_cmd(s.file, f_mhz[i], in.bias, sample_rate_hz, total_samples);

        ReplayTask& t = plan.replay_tasks[i];
        t.file = s.file;
        t.freq_hz = s.freq;
        t.freq_mhz = s.freq_mhz;
        t.name = s.name;
        t.sample_rate_hz = sample_rate_hz;
        t.samples = total_samples;
    }
    return Result<RecordPlan>::ok(std::move(plan));
}

std::string missing_capture_files_text(const std::vector<std::string>& missing) {
    std::string text = "Cannot start replay. File(s) not found:";
    for (const auto& path : missing)
        text += "\n- " + path;
    return text;
}

std::int8_t dc_adjusted_byte(std::int8_t v, float mean) {
    const float d = static_cast<float>(v) - mean;
    // The default floating-point environment rounds to nearest, ties to even.
    const float r = std::nearbyint(d);
    return static_cast<std::int8_t>(std::clamp(r, -128.0f, 127.0f));
}

namespace {

// Each byte value maps to one result, so a table is exact by construction;
// the vector routines below must agree with it byte for byte.
void adjust_portable(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q) {
    std::array<char, 256> map_i{}, map_q{};
    for (int v = -128; v <= 127; ++v) {
        const auto idx = static_cast<std::size_t>(static_cast<std::uint8_t>(v));
        map_i[idx] = static_cast<char>(dc_adjusted_byte(static_cast<std::int8_t>(v), mean_i));
        map_q[idx] = static_cast<char>(dc_adjusted_byte(static_cast<std::int8_t>(v), mean_q));
    }
    for (std::size_t k = 0; k + 1 < bytes; k += 2) {
        dst[k] = map_i[static_cast<std::uint8_t>(src[k])];
        dst[k + 1] = map_q[static_cast<std::uint8_t>(src[k + 1])];
    }
}

#if defined(__x86_64__)
// The vector routines do what dc_adjusted_byte does, lane by lane: widen the
// byte to int32 and to float (exact), subtract the mean in single precision,
// convert back under the current rounding mode (nearest, ties to even, as
// nearbyint) and narrow with signed saturation, which is the clamp. Lanes
// alternate I and Q because every block starts at an even offset.

void adjust_sse2(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q) {
    const __m128 mean = _mm_setr_ps(mean_i, mean_q, mean_i, mean_q);
    std::size_t k = 0;
    for (; k + 16 <= bytes; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i lo16 = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
        const __m128i hi16 = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
        __m128i w[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 16),
                        _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 16),
                        _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 16),
                        _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 16)};
        for (auto& x : w)
            x = _mm_cvtps_epi32(_mm_sub_ps(_mm_cvtepi32_ps(x), mean));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_packs_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3])));
    }
    adjust_portable(src + k, dst + k, bytes - k, mean_i, mean_q);
}

__attribute__((target("avx2"))) void adjust_avx2(const char* src, char* dst, std::size_t bytes,
                                                  float mean_i, float mean_q) {
    const __m256 mean = _mm256_setr_ps(mean_i, mean_q, mean_i, mean_q, mean_i, mean_q, mean_i,
                                       mean_q);
    // The packs work within 128-bit lanes; this puts the four 8-byte groups
    // back in file order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t k = 0;
    for (; k + 32 <= bytes; k += 32) {
        __m256i w[4];
        for (std::size_t j = 0; j < 4; ++j) {
            const __m256i v = _mm256_cvtepi8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k + 8 * j)));
            w[j] = _mm256_cvtps_epi32(_mm256_sub_ps(_mm256_cvtepi32_ps(v), mean));
        }
        const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(w[0], w[1]),
                                                  _mm256_packs_epi32(w[2], w[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                            _mm256_permutevar8x32_epi32(packed, order));
    }
    adjust_sse2(src + k, dst + k, bytes - k, mean_i, mean_q);
}

// Most means shift every byte by one whole number before the clamp; the
// vector routines then subtract in 16-bit integers, several times faster
// than through floats. Whether a mean does is checked on all 256 byte values,
// so the shortcut is taken only where it gives the same bytes.
void shift_sse2(const char* src, char* dst, std::size_t bytes, std::int16_t shift_i,
                std::int16_t shift_q) {
    const __m128i shift = _mm_setr_epi16(shift_i, shift_q, shift_i, shift_q, shift_i, shift_q,
                                         shift_i, shift_q);
    std::size_t k = 0;
    for (; k + 16 <= bytes; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i lo = _mm_sub_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8), shift);
        const __m128i hi = _mm_sub_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8), shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_packs_epi16(lo, hi));
    }
    for (; k + 1 < bytes; k += 2) {
        dst[k] = static_cast<char>(std::clamp(static_cast<std::int8_t>(src[k]) - shift_i, -128, 127));
        dst[k + 1] =
            static_cast<char>(std::clamp(static_cast<std::int8_t>(src[k + 1]) - shift_q, -128, 127));
    }
}

__attribute__((target("avx2"))) void shift_avx2(const char* src, char* dst, std::size_t bytes,
                                                std::int16_t shift_i, std::int16_t shift_q) {
    const __m256i shift = _mm256_setr_epi16(shift_i, shift_q, shift_i, shift_q, shift_i, shift_q,
                                            shift_i, shift_q, shift_i, shift_q, shift_i, shift_q,
                                            shift_i, shift_q, shift_i, shift_q);
    std::size_t k = 0;
    for (; k + 32 <= bytes; k += 32) {
        const __m256i lo = _mm256_sub_epi16(
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k))),
            shift);
        const __m256i hi = _mm256_sub_epi16(
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 16))),
            shift);
        // The pack works within 128-bit lanes; the permutation restores the
        // file order of its four 8-byte groups.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                            _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8));
    }
    shift_sse2(src + k, dst + k, bytes - k, shift_i, shift_q);
}

// The whole number every byte is shifted by under this mean, if there is one.
std::optional<std::int16_t> constant_shift(float mean) {
    const int shift = -static_cast<int>(std::nearbyint(-mean));
    if (shift < -256 || shift > 256)
        return std::nullopt;
    for (int v = -128; v <= 127; ++v)
        if (std::clamp(v - shift, -128, 127) != dc_adjusted_byte(static_cast<std::int8_t>(v), mean))
            return std::nullopt;
    return static_cast<std::int16_t>(shift);
}
#endif

DcKernel fastest_dc_kernel() {
    static const DcKernel best = available_dc_kernels().back();
    return best;
}

}  // namespace

std::vector<DcKernel> available_dc_kernels() {
    std::vector<DcKernel> out = {DcKernel::Portable};
#if defined(__x86_64__)
    out.push_back(DcKernel::Sse2);
    // The checks include the operating system's saving of the wide registers.
    if (__builtin_cpu_supports("avx2"))
        out.push_back(DcKernel::Avx2);
#endif
    return out;
}

const char* dc_kernel_name(DcKernel kernel) {
    switch (kernel) {
        case DcKernel::Portable: return "portable";
        case DcKernel::Sse2: return "sse2";
        case DcKernel::Avx2: return "avx2";
    }
    return "?";
}

void dc_adjust_bytes(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q,
                     DcKernel kernel) {
    bytes &= ~std::size_t{1};
#if defined(__x86_64__)
    if (kernel != DcKernel::Portable) {
        const auto shift_i = constant_shift(mean_i);
        const auto shift_q = constant_shift(mean_q);
        if (shift_i && shift_q) {
            if (kernel == DcKernel::Avx2)
                shift_avx2(src, dst, bytes, *shift_i, *shift_q);
            else
                shift_sse2(src, dst, bytes, *shift_i, *shift_q);
            return;
        }
    }
#endif
    switch (kernel) {
#if defined(__x86_64__)
        case DcKernel::Sse2: adjust_sse2(src, dst, bytes, mean_i, mean_q); return;
        case DcKernel::Avx2: adjust_avx2(src, dst, bytes, mean_i, mean_q); return;
#endif
        default: adjust_portable(src, dst, bytes, mean_i, mean_q); return;
    }
}

void dc_adjust_bytes(const char* src, char* dst, std::size_t bytes, float mean_i, float mean_q) {
    dc_adjust_bytes(src, dst, bytes, mean_i, mean_q, fastest_dc_kernel());
}

namespace {

#if defined(__x86_64__)
// Sums of absolute differences against zero add eight unsigned bytes at a
// time into 64-bit lanes; the bytes are shifted by 128 to make them unsigned,
// and 128 per byte is taken off again. Each returns how many bytes it summed.
std::size_t add_sums_sse2(const char* data, std::size_t bytes, IqSums& s) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc_i = zero, acc_q = zero;
    std::size_t k = 0;
    for (; k + 16 <= bytes; k += 16) {
        const __m128i v = _mm_xor_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k)), flip);
        acc_i = _mm_add_epi64(acc_i, _mm_sad_epu8(_mm_and_si128(v, low_bytes), zero));
        acc_q = _mm_add_epi64(acc_q, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
    }
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc_i);
    s.i += lanes[0] + lanes[1] - 128 * static_cast<std::int64_t>(k / 2);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc_q);
    s.q += lanes[0] + lanes[1] - 128 * static_cast<std::int64_t>(k / 2);
    return k;
}

__attribute__((target("avx2"))) std::size_t add_sums_avx2(const char* data, std::size_t bytes,
                                                           IqSums& s) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc_i = zero, acc_q = zero;
    std::size_t k = 0;
    for (; k + 32 <= bytes; k += 32) {
        const __m256i v = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + k)), flip);
        acc_i = _mm256_add_epi64(acc_i, _mm256_sad_epu8(_mm256_and_si256(v, low_bytes), zero));
        acc_q = _mm256_add_epi64(acc_q, _mm256_sad_epu8(_mm256_srli_epi16(v, 8), zero));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc_i);
    s.i += lanes[0] + lanes[1] + lanes[2] + lanes[3] - 128 * static_cast<std::int64_t>(k / 2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc_q);
    s.q += lanes[0] + lanes[1] + lanes[2] + lanes[3] - 128 * static_cast<std::int64_t>(k / 2);
    return k;
}
#endif

}  // namespace

IqSums iq_byte_sums(const char* data, std::size_t bytes) {
    IqSums s;
    std::size_t k = 0;
#if defined(__x86_64__)
    if (fastest_dc_kernel() == DcKernel::Avx2)
        k = add_sums_avx2(data, bytes, s);
    k += add_sums_sse2(data + k, bytes - k, s);
#endif
    for (; k + 1 < bytes; k += 2) {
        s.i += static_cast<std::int8_t>(data[k]);
        s.q += static_cast<std::int8_t>(data[k + 1]);
    }
    return s;
}

namespace {

// The means are summed from read-only mappings of this many bytes at least:
// mapping the whole file would make its size the process's memory use.
constexpr std::uint64_t MIN_MAP_WINDOW_BYTES = 8u << 20;

std::uint64_t round_up(std::uint64_t v, std::uint64_t step) {
    return (v + step - 1) / step * step;
}

// A read-only mapping of part of a file, loaded at once; data() is null where
// the file cannot be mapped and the caller reads instead.
class MappedWindow {
  public:
    MappedWindow(int fd, std::uint64_t off, std::uint64_t bytes) : bytes_(bytes) {
        void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                           static_cast<off_t>(off));
        if (map != MAP_FAILED)
            map_ = map;
    }
    ~MappedWindow() {
        if (map_)
            ::munmap(map_, bytes_);
    }
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;
    const char* data() const { return static_cast<const char*>(map_); }

  private:
    void* map_ = nullptr;
    std::uint64_t bytes_;
};

// Calls fn(bytes, size, file offset) for each chunk of the first span_bytes
// bytes, in order. The bytes come from a mapping window when the file can be
// mapped (no copy) and are otherwise read into `buf`. False, with errno set,
// when a read fails or fn returns false.
template <typename Fn>
bool for_each_chunk(int fd, std::uint64_t span_bytes, std::uint64_t chunk_bytes,
                    std::uint64_t window_bytes, std::vector<char>& buf, Fn fn) {
    for (std::uint64_t woff = 0; woff < span_bytes; woff += window_bytes) {
        const std::uint64_t wn = std::min(window_bytes, span_bytes - woff);
        const MappedWindow map(fd, woff, wn);
        for (std::uint64_t rel = 0; rel < wn; rel += chunk_bytes) {
            const auto n = static_cast<std::size_t>(std::min(chunk_bytes, wn - rel));
            const char* src = map.data() ? map.data() + rel : buf.data();
            if (!map.data() && !read_exact(fd, buf.data(), n, static_cast<off_t>(woff + rel)))
                return false;
            if (!fn(src, n, woff + rel))
                return false;
        }
    }
    return true;
}

}  // namespace

Result<DcOffset> _remove_dc_offset_from_file(const std::string& filepath,
                                             std::size_t chunk_pairs) {
    using R = Result<DcOffset>;
    if (chunk_pairs == 0)
        chunk_pairs = DC_REMOVAL_CHUNK_PAIRS;
    Fd fd(::open(filepath.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
        return R::fail(os_error_text(errno, filepath));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return R::fail(os_error_text(errno, filepath));
    const auto pairs = static_cast<std::uint64_t>(st.st_size) / 2;
    if (pairs == 0)
        return R::ok({});

    const std::uint64_t chunk_bytes = 2 * static_cast<std::uint64_t>(chunk_pairs);
    const std::uint64_t span_bytes = 2 * pairs;
    std::vector<char> buf(static_cast<std::size_t>(std::min(chunk_bytes, span_bytes)));
    // A hint only: read-ahead for a file that is not in the page cache.
    ::posix_fadvise(fd.get(), 0, static_cast<off_t>(span_bytes), POSIX_FADV_SEQUENTIAL);
    // Windows start at multiples of the page size, as mappings must, and so
    // at even offsets, where I bytes are.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t window = round_up(std::max(chunk_bytes, MIN_MAP_WINDOW_BYTES), page);

    IqSums sums;
    const bool summed = for_each_chunk(fd.get(), span_bytes, chunk_bytes, window, buf,
                                       [&sums](const char* src, std::size_t n, std::uint64_t) {
                                           const IqSums s = iq_byte_sums(src, n);
                                           sums.i += s.i;
                                           sums.q += s.q;
                                           return true;
                                       });
    if (!summed)
        return R::fail(os_error_text(errno, filepath));
    // Integer sums below 2^53 are exact in double, so the chunking of the
    // sums cannot change the means.
    const auto p = static_cast<double>(pairs);
    const auto mean_i = static_cast<float>(static_cast<double>(sums.i) / p);
    const auto mean_q = static_cast<float>(static_cast<double>(sums.q) / p);

    // The new bytes go from the read-only window through the buffer into the
    // file with pwrite: a writable mapping costs a fault into the filesystem
    // for each page's first write, and reading into the buffer a copy.
    const int out = fd.get();
    const bool rewritten = for_each_chunk(
        out, span_bytes, chunk_bytes, window, buf,
        [&buf, out, mean_i, mean_q](const char* src, std::size_t n, std::uint64_t off) {
            dc_adjust_bytes(src, buf.data(), n, mean_i, mean_q);
            return write_exact(out, buf.data(), n, static_cast<off_t>(off));
        });
    if (!rewritten)
        return R::fail(os_error_text(errno, filepath));
    // The recording is only corrected once the new bytes are on the disk: a
    // write-back error found here is reported, not left for a later reader to
    // meet as a recording with its offset half removed.
    if (::fsync(out) != 0 && errno != EINVAL)
        return R::fail(os_error_text(errno, filepath));
    if (fd.close() != 0)
        return R::fail(os_error_text(errno, filepath));
    return R::ok({static_cast<double>(mean_i), static_cast<double>(mean_q)});
}

}  // namespace orvane::radio
