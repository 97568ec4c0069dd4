/*
 * Formats values into CSV fields and records and writes text to files, reporting failures as a
 * Status. Both field functions share append_csv_field, so quoting is the same for a single field
 * and a whole record. The three file functions share write_with_mode and differ in open mode;
 * replacing also syncs a temporary file before renaming it.
 */
#include "logs/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace orvane::logs {

namespace {

Status write_with_mode(const std::string& path, std::string_view text, const char* mode,
                       bool to_disk = false) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        return Status::fail(fmt::format("{}: {}", path, std::strerror(errno)));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // A rename over the old file must not publish data still in the cache.
    if (ok && to_disk)
        ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    // Closes on failure as well, and counts the result: buffered bytes may reach the file only in
    // fclose, so a full disk can first show up here.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed)
        return Status::fail(fmt::format("{}: write failed", path));
    return Status::ok();
}

// Appends the field as csv_field would return it, without a string of its own:
// a drain formats thousands of event records on the GUI thread.
void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    // For example, a"b,c becomes "a""b,c".
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string csv_field(std::string_view text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

std::string csv_record(const std::vector<std::string>& fields) {
    // Two bytes for CR LF and one per field for the commas. Added quotes are not counted, so the
    // string may still grow: "a" and "b,c" reserve 8 bytes but produce 9.
    std::size_t size = 2 + fields.size();
    for (const std::string& f : fields)
        size += f.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        append_csv_field(out, fields[i]);
    }
    out += "\r\n";
    return out;
}

std::string fixed_or_empty(const std::optional<double>& value, int decimals) {
    return value ? fmt::format("{:.{}f}", *value, decimals) : std::string();
}

std::string int_or_empty(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

std::string or_dashes(const std::string& text) {
    return text.empty() ? "--" : text;
}

Status append_text_file(const std::string& path, std::string_view text) {
    return write_with_mode(path, text, "ab");
}

Status write_text_file(const std::string& path, std::string_view text) {
    return write_with_mode(path, text, "wb");
}

Status replace_text_file(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target, which keeps both in one directory for the rename.
    const std::string tmp = path + ".tmp";
    Status st = write_with_mode(tmp, text, "wb", true);
    std::error_code ec;
    if (st) {
        std::filesystem::rename(tmp, path, ec);
        if (!ec)
            return st;
        st = Status::fail(fmt::format("{}: {}", path, ec.message()));
    }
    // Reached only on failure. The test leaves alone anything but a regular file, such as a
    // directory of that name that made the open fail.
    if (std::filesystem::is_regular_file(tmp, ec))
        std::filesystem::remove(tmp, ec);
    return st;
}

}  // namespace orvane::logs
