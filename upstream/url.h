#pragma once
// Ingest URL handling: the split used by every request, and the rewrites the
// desktop applies to its URL field.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::upstream {

// What a request needs from a URL. Defaults fill the gaps: scheme "http",
// host "127.0.0.1", port 443 for https and 80 otherwise, target "/".
struct RequestTarget {
    std::string scheme;  // lower case
    std::string host;    // without IPv6 brackets
    int port = 0;
    std::string target;  // path plus "?query" when there is one
    // The standard Host header value: host (bracketed when IPv6), plus
    // ":port" when the port is not the scheme's default.
    std::string host_header() const;
};

// nullopt with error text for a port that is no number in 1..65535.
std::optional<RequestTarget> split_request_target(std::string_view url,
                                                  std::string* error = nullptr);

// The parts of a URL as typed, with no defaults.
struct UrlPieces {
    std::string scheme;  // lower case; empty when the text has no "://"
    std::string netloc;  // host part as typed, user information and port included
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
UrlPieces split_url_pieces(std::string_view url);
std::string join_url_pieces(const UrlPieces& p);

// Trimmed; empty stays empty; "https://" put in front of a text without
// "://"; an empty or "/" path becomes "/api/ingest"; query and fragment kept.
std::string _normalize_ingest_url(std::string_view url);

// "{scheme}://{netloc}" of the field as typed, or plain HTTP to 127.0.0.1:8080.
std::string _derive_server_root_url(std::string_view url_field);

// The URL field with its port replaced (user information dropped, host lower
// case); an empty field gives plain HTTP to 127.0.0.1 with the given port.
std::string _set_upstream_port(std::string_view url_field, int port);

// "{scheme}://{netloc}/api/health"; empty when the URL lacks a scheme or host.
std::string health_url_from(std::string_view ingest_url);

}  // namespace orvane::upstream
