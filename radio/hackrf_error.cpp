/*
 * Reduces the output of the radio tools to short texts for logs and messages. The free functions
 * split the output into trimmed, non-empty lines and then choose by different rules: the first
 * line that names an error, the last three lines, or the line just before the usage text.
 * SweepDiagnosticLines does the same job for streamed output, keeping a bounded tail of lines as
 * they arrive and joining them on request.
 */
#include "radio/hackrf_error.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

namespace orvane::radio {

namespace {

// The returned views point into the caller's text, which must outlive them. Trimming also removes
// the carriage return of a CRLF line ending.
std::vector<std::string_view> non_empty_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim_view(text.substr(0, nl));
        if (!line.empty())
            lines.push_back(line);
        // The last line has no newline; stopping here also keeps npos + 1 from wrapping to 0 and
        // repeating the same line forever.
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char cast is required because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects lowercased text and matches only at the start of the line, so a message that mentions
// "supported" further in still counts as a message.
bool is_usage_line(const std::string& low) {
    static constexpr std::array<std::string_view, 5> prefixes = {
        "usage:", "[-", "possible values:", "frequency range", "supported"};
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return low.starts_with(p); });
}

// Also expects lowercased text, but matches a keyword anywhere, even inside a longer word.
bool names_an_error(const std::string& low) {
    static constexpr std::array<std::string_view, 9> keywords = {
        "error", "failed",    "invalid",    "unknown",     "unrecognized",
        "busy",  "not found", "permission", "out of range"};
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return low.find(k) != std::string::npos; });
}

std::string join_last(const std::vector<std::string_view>& lines, std::size_t count,
                      std::string_view sep) {
    // The size test comes first because the unsigned subtraction would wrap when there are fewer
    // lines than count.
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            out += sep;
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string _extract_hackrf_error(std::string_view output, int returncode) {
    const auto lines = non_empty_lines(output);
    if (lines.empty())
        return "Exit code " + std::to_string(returncode);
    // Points into lines, which is not changed after this, so the pointer stays valid until the
    // return.
    const std::string_view* first_plain = nullptr;
    for (const auto& line : lines) {
        const std::string low = lower(line);
        // Tested before the keywords, so a help line such as "usage: ... invalid" is not reported
        // as the error.
        if (is_usage_line(low))
            continue;
        if (names_an_error(low))
            return std::string(line);
        if (!first_plain)
            first_plain = &line;
    }
    // Without a keyword match, the first line that is not usage text wins; if all of them are
    // usage text, the first line is returned.
    return std::string(first_plain ? *first_plain : lines.front());
}

std::string service_transfer_tail_text(std::string_view output) {
    return join_last(non_empty_lines(output), 3, " | ");
}

std::string tool_failure_text(std::string_view tool, std::string_view output, int returncode) {
    const auto lines = non_empty_lines(output);
    std::string out(tool);
    out += " failed: ";
    if (lines.empty()) {
        out += "exit " + std::to_string(returncode);
        return out;
    }
    // The tools print their usage text after an error such as a missing
    // board; its last line says nothing about the failure, so the last line
    // before the usage text is the one that explains it.
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lower(lines[i]).starts_with("usage:")) {
            end = i;
            break;
        }
    }
    // With the lines "no board", "Usage:" and "-h help", end is 1 and "no board" is chosen. If the
    // usage text comes first, end is 0 and the last line is used instead.
    out += end > 0 ? lines[end - 1] : lines.back();
    return out;
}

std::string hackrf_not_found_message(HackrfNotFoundCaller caller, const std::string& utc,
                                     const std::string& path, double delay_sec) {
    char delay[32];
    // Prints whole seconds, so 5.0 appears as "5"; only the two service messages use it.
    std::snprintf(delay, sizeof delay, "%.0f", delay_sec);
    switch (caller) {
        case HackrfNotFoundCaller::DesktopIqScan:
            return "[!] 'hackrf_transfer' not found in PATH.";
        case HackrfNotFoundCaller::DesktopSweep:
            return "[!] 'hackrf_sweep' not found in PATH. Switch Engine to '20MHz IQ -> 1MHz FFT "
                   "Match (TEST)'.";
        case HackrfNotFoundCaller::DesktopLegacySweep:
            return "[!] 'hackrf_sweep' not found in PATH.";
        case HackrfNotFoundCaller::Recording:
            return "[!] Error: 'hackrf_transfer' not found in PATH.";
        case HackrfNotFoundCaller::ReplayOrAnalyzer:
            return "'hackrf_transfer' not found in PATH.";
        case HackrfNotFoundCaller::ServiceIqStep:
            return "[" + utc + "] [!] hackrf_transfer binary not found in PATH=" + path +
                   " (retry in " + delay + "s)";
        case HackrfNotFoundCaller::ServiceSweep:
            return "[" + utc + "] [!] hackrf_sweep binary not found in PATH=" + path +
                   "; retrying in " + delay + "s...";
    }
    // Reached only by a value outside the listed callers.
    return {};
}

void SweepDiagnosticLines::keep(std::string_view line) {
    const std::string_view t = trim_view(line);
    if (t.empty())
        return;
    lines_.emplace_back(t);
    // Drops the oldest lines first; a capacity of 0 leaves nothing stored.
    while (lines_.size() > capacity_)
        lines_.pop_front();
}

std::string SweepDiagnosticLines::joined() const {
    std::string out;
    for (const auto& l : lines_) {
        // Blank lines are never kept, so out is empty only before the first line and no separator
        // is lost.
        if (!out.empty())
            out += '\n';
        out += l;
    }
    return out;
}

std::string SweepDiagnosticLines::tail_text(std::size_t count) const {
    // The views borrow from lines_ and are used only within this call, before keep() can drop a
    // line.
    std::vector<std::string_view> views(lines_.begin(), lines_.end());
    return join_last(views, count, " ; ");
}

}  // namespace orvane::radio
