/*
 * Packs a spectrum and its two frequency limits into a compressed NPZ file, which is a zip archive
 * of NPY members. Each member is built in memory as a header followed by raw values, then handed
 * to libzip. The archive is written under a temporary name and renamed over the target, so readers
 * do not meet a half-written file. The two name functions only build file names.
 */
#include "logs/npz_writer.h"

#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvane::logs {

static_assert(std::endian::native == std::endian::little,
              "the NPY headers below declare little-endian data");

namespace {

// Magic, version 1.0, header length, then the header dict padded with blanks
// and ended by a line feed so that the data starts on a 64-byte boundary.
std::string npy_header(const std::string& descr, const std::string& shape) {
    std::string dict =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    const std::size_t preamble = 10;
    // Counts the 10 bytes before the dict and the final line feed. For "<f8" and "()" the dict has
    // 55 bytes, so the total is 66, padded to 128 with 62 blanks, and the stored header length is
    // 118.
    std::size_t total = preamble + dict.size() + 1;
    const std::size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict.push_back('\n');
    // The explicit length is needed because the last byte is zero, where a plain C string would
    // end.
    std::string out("\x93NUMPY\x01\x00", 8);
    const auto hlen = static_cast<std::uint16_t>(dict.size());
    out.push_back(static_cast<char>(hlen & 0xff));
    out.push_back(static_cast<char>(hlen >> 8));
    out += dict;
    return out;
}

template <typename T>
void append_raw(std::string& out, const T* data, std::size_t count) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (count == 0)
        return;
    const std::size_t at = out.size();
    out.resize(at + count * sizeof(T));
    std::memcpy(out.data() + at, data, count * sizeof(T));
}

bool fail(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
    return false;
}

}  // namespace

std::string npy_f8_scalar(double value) {
    std::string out = npy_header("<f8", "()");
    append_raw(out, &value, 1);
    return out;
}

std::string npy_f4_vector(std::span<const float> values) {
    std::string out = npy_header("<f4", "(" + std::to_string(values.size()) + ",)");
    append_raw(out, values.data(), values.size());
    return out;
}

std::string sweep_dump_file_name(std::int64_t pass_num, double f_start_hz) {
    // Truncates instead of rounding: pass 3 from 88.9 MHz gives swp20_p3_88MHz.npz.
    const double start_mhz = std::trunc(f_start_hz / 1e6);
    return fmt::format("swp20_p{}_{}MHz.npz", pass_num, static_cast<long long>(start_mhz));
}

std::string desktop_dump_file_name(std::string_view tag, std::int64_t pass_num,
                                   double f_start_hz, double f_stop_hz, std::string_view hhmmss) {
    // Tag "lab", pass 7, 88e6 to 108e6 Hz and "120000" give lab_p7_88.00_108.00MHz_120000.npz.
    return fmt::format("{}_p{}_{:.2f}_{:.2f}MHz_{}.npz", tag, pass_num, f_start_hz / 1e6,
                       f_stop_hz / 1e6, hhmmss);
}

bool write_spectrum_npz(const std::string& path, double f_start_hz, double f_stop_hz,
                          std::span<const float> psd_db, std::string* error) {
    // The buffers must outlive zip_close, which is when libzip reads them.
    const std::vector<std::pair<const char*, std::string>> members = {
        {"f_start_hz.npy", npy_f8_scalar(f_start_hz)},
        {"f_stop_hz.npy", npy_f8_scalar(f_stop_hz)},
        {"psd_db.npy", npy_f4_vector(psd_db)},
    };
    // Dump workers of one process may write the same name in the same second.
    static std::atomic<std::uint64_t> tmp_serial{0};
    // The process id separates processes and the counter separates threads. Relaxed order is
    // enough, as only the uniqueness of the number matters.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                            std::to_string(tmp_serial.fetch_add(1, std::memory_order_relaxed));
    std::error_code ec;
    std::filesystem::remove(tmp, ec);

    int zerr = 0;
    zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!za) {
        // No archive exists to ask for the message, so the bare code is wrapped in an error
        // object; the text is copied before that object is released.
        zip_error_t ze;
        zip_error_init_with_code(&ze, zerr);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return fail(error, "cannot create " + tmp + ": " + text);
    }
    for (const auto& [name, bytes] : members) {
        // The final 0 tells libzip not to free the bytes, which stay owned by members.
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (!src) {
            std::string text = zip_strerror(za);
            zip_discard(za);
            return fail(error, text);
        }
        const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // A successful zip_file_add takes over the source; after a failure it is still ours to
            // free.
            zip_source_free(src);
            std::string text = zip_strerror(za);
            zip_discard(za);
            return fail(error, text);
        }
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
            std::string text = zip_strerror(za);
            zip_discard(za);
            return fail(error, text);
        }
    }
    if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive open, so it must still be discarded. The message
        // is copied first because it belongs to the archive.
        std::string text = zip_strerror(za);
        zip_discard(za);
        std::filesystem::remove(tmp, ec);
        return fail(error, "cannot write " + tmp + ": " + text);
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // A separate code keeps the clean-up from overwriting the rename error reported below.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return fail(error, "cannot rename " + tmp + ": " + ec.message());
    }
    return true;
}

}  // namespace orvane::logs
