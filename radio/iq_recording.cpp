#include "radio/iq_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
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

    double sum_i = 0.0, sum_q = 0.0;
    for (std::uint64_t off = 0; off < span_bytes; off += chunk_bytes) {
        const auto n = static_cast<std::size_t>(std::min(chunk_bytes, span_bytes - off));
        if (!read_exact(fd.get(), buf.data(), n, static_cast<off_t>(off)))
            return R::fail(os_error_text(errno, filepath));
        std::int64_t ci = 0, cq = 0;
        // 32-bit partial sums over blocks that cannot overflow them let the
        // compiler vectorise the loop; the chunk's sums stay exact.
        constexpr std::size_t BLOCK = 1 << 20;
        for (std::size_t b = 0; b < n; b += BLOCK) {
            const std::size_t end = std::min(n, b + BLOCK);
            std::int32_t bi = 0, bq = 0;
            for (std::size_t k = b; k < end; k += 2) {
                bi += static_cast<std::int8_t>(buf[k]);
                bq += static_cast<std::int8_t>(buf[k + 1]);
            }
            ci += bi;
            cq += bq;
        }
        sum_i += static_cast<double>(ci);
        sum_q += static_cast<double>(cq);
    }
    const auto p = static_cast<double>(pairs);
    const auto mean_i = static_cast<float>(sum_i / p);
    const auto mean_q = static_cast<float>(sum_q / p);

    // Each byte value maps to one result: a table keeps the second pass at
    // the speed of the copy.
    std::array<char, 256> map_i{}, map_q{};
    for (int v = -128; v <= 127; ++v) {
        const auto idx = static_cast<std::size_t>(static_cast<std::uint8_t>(v));
        map_i[idx] = static_cast<char>(dc_adjusted_byte(static_cast<std::int8_t>(v), mean_i));
        map_q[idx] = static_cast<char>(dc_adjusted_byte(static_cast<std::int8_t>(v), mean_q));
    }
    for (std::uint64_t off = 0; off < span_bytes; off += chunk_bytes) {
        const auto n = static_cast<std::size_t>(std::min(chunk_bytes, span_bytes - off));
        if (!read_exact(fd.get(), buf.data(), n, static_cast<off_t>(off)))
            return R::fail(os_error_text(errno, filepath));
        for (std::size_t k = 0; k < n; k += 2) {
            buf[k] = map_i[static_cast<std::uint8_t>(buf[k])];
            buf[k + 1] = map_q[static_cast<std::uint8_t>(buf[k + 1])];
        }
        if (!write_exact(fd.get(), buf.data(), n, static_cast<off_t>(off)))
            return R::fail(os_error_text(errno, filepath));
    }
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return R::fail(os_error_text(errno, filepath));
    if (fd.close() != 0)
        return R::fail(os_error_text(errno, filepath));
    return R::ok({static_cast<double>(mean_i), static_cast<double>(mean_q)});
}

}  // namespace orvane::radio
