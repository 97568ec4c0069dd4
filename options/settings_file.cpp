/*
 * Replaces references to settings files in a command line by the words those files hold. The
 * argument expander picks out each reference, resolves its path, reads the file whole and passes
 * the text to the parser, which checks and splits it line by line. The resulting words land where
 * the reference stood, in file order. Errors travel back as failed Results, and the first one ends
 * the whole expansion, so no partial argument list is returned.
 */
#include "options/settings_file.h"

#include "base/text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace orvane::options {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the byte offset of the first invalid sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
    // The lead byte fixes the length, and lo and hi narrow the range of the second byte only. For
    // E0 80 80 the second byte 80 lies below A0, so the offset of E0 is returned.
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        // Must come before byte(i + 1) is read: a sequence cut off by the end of the text would
        // index past the view.
        if (i + len > s.size())
            return i;
        if (byte(i + 1) < lo || byte(i + 1) > hi)
            return i;
        for (std::size_t k = 2; k < len; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
                return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

std::string home_of_current_user() {
    // HOME wins even when it is set but empty; expand_user_path() then leaves the path as it was.
    if (const char* home = std::getenv("HOME"))
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_dir ? pw->pw_dir : "";
    return {};
}

}  // namespace

Result<std::vector<std::string>> split_settings_line(std::string_view line) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // true once anything (even an empty quote pair) started a word
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word.
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '#') {
            break;  // the rest of the line is a comment; a started word still counts
        } else if (c == '\\') {
            if (i + 1 >= line.size())
                return R::fail("backslash at the end of the line");
            word += line[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                return R::fail("unterminated single quote");
            // Quotes add to the current word rather than ending it, so a'b c'"d" gives the single
            // word ab cd. An empty pair appends nothing but still sets in_word, which yields an
            // empty word.
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            std::size_t k = i + 1;
            bool closed = false;
            while (k < line.size()) {
                const char d = line[k];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // Any other backslash inside double quotes is kept: "a\n" gives the three
                // characters a, backslash and n.
                if (d == '\\' && k + 1 < line.size() &&
                    (line[k + 1] == '"' || line[k + 1] == '\\')) {
                    word += line[k + 1];
                    k += 2;
                    continue;
                }
                word += d;
                ++k;
            }
            if (!closed)
                return R::fail("unterminated double quote");
            in_word = true;
            i = k + 1;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return R::ok(std::move(words));
}

Result<std::vector<std::string>> parse_settings_text(std::string_view text,
                                                     const std::string& origin) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> args;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        // Reaches or passes text.size() after the last line, so a final newline adds no extra
        // line.
        pos = end + 1;
        ++line_no;
        // Runs on the raw line before comments are skipped, so bad bytes in a comment fail too.
        // Checking per line loses nothing, as a newline is never part of a valid multi-byte
        // sequence.
        if (first_invalid_utf8(raw) != std::string_view::npos) {
            return R::fail(
                fmt::format("[!] Config file {} line {}: not valid UTF-8 text", origin, line_no));
        }
        const std::string_view line = trim_view(raw);
        if (line.empty() || line.front() == '#')
            continue;
        auto words = split_settings_line(line);
        if (!words)
            return R::fail(
                fmt::format("[!] Config file {} line {}: {}", origin, line_no, words.error()));
        for (auto& w : words.value())
            args.push_back(std::move(w));
    }
    return R::ok(std::move(args));
}

std::string expand_user_path(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    const std::size_t slash = path.find('/');
    // For "~user/x" slash is 5, so the 4 characters after the tilde are taken; for "~/x" it is 1
    // and user is empty.
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_of_current_user();
    } else {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
            found->pw_dir) {
            home = found->pw_dir;
        }
    }
    if (home.empty())
        return path;
    return home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

Result<std::vector<std::string>> _expand_cli_config_args(const std::vector<std::string>& raw_argv) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> out;
    out.reserve(raw_argv.size());
    for (std::size_t i = 0; i < raw_argv.size(); ++i) {
        const std::string& arg = raw_argv[i];
        std::string path;
        // As the last argument, "--config" has no value and is passed on unchanged. Otherwise the
        // next argument is consumed as the path, whatever it looks like.
        if (arg == "--config" && i + 1 < raw_argv.size()) {
            path = raw_argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            path = arg.substr(arg.find('=') + 1);
        } else if (arg.size() >= 2 && arg[0] == '@') {
            path = arg.substr(1);
        } else {
            out.push_back(arg);
            continue;
        }
        const std::string cfg_path = expand_user_path(std::string(trim_view(path)));
        struct stat st {};
        // stat() follows symbolic links, so a link to a regular file is accepted, while a
        // directory or a FIFO, whose opening could block, is refused.
        if (cfg_path.empty() || ::stat(cfg_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return R::fail(fmt::format("[!] Config file not found: {}", cfg_path));
        }
        std::ifstream in(cfg_path, std::ios::binary);
        std::ostringstream text;
        if (in)
            text << in.rdbuf();
        // An empty file sets failbit on text, not on in, so it passes and adds no words.
        if (!in || in.bad()) {
            return R::fail(fmt::format("[!] Config file {} cannot be read: {}", cfg_path,
                                       std::strerror(errno)));
        }
        auto words = parse_settings_text(text.str(), cfg_path);
        if (!words)
            return words;
        // Appended without another look, so a word such as @other inside a file stays a plain
        // argument and files do not nest.
        for (auto& w : words.value())
            out.push_back(std::move(w));
    }
    return R::ok(std::move(out));
}

}  // namespace orvane::options
