/*
 * Splits URL text into scheme, netloc, path, query and fragment, and builds request targets and
 * rewritten URLs from those pieces. split_url_pieces does the first cut for every public parser
 * here, and split_netloc then separates host from port where a caller needs them apart. Functions
 * that edit a URL change fields of the pieces and hand them to join_url_pieces, so untouched parts
 * survive. Nothing is shared between calls.
 */
#include "upstream/url.h"

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::upstream {

namespace {

bool is_scheme_text(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Host and optional port text of a netloc; user information dropped.
void split_netloc(std::string_view netloc, std::string& host, std::string& port_text) {
    // The last '@' ends the user information, so "a@b@host" still yields "host".
    const auto at = netloc.rfind('@');
    if (at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) {
            host = std::string(netloc.substr(1));
            return;
        }
        // For "[::1]:8080" close is 4, so three characters from index 1 give "::1" and the rest
        // gives port "8080".
        host = std::string(netloc.substr(1, close - 1));
        const auto rest = netloc.substr(close + 1);
        if (!rest.empty() && rest.front() == ':')
            port_text = std::string(rest.substr(1));
        return;
    }
    const auto colon = netloc.find(':');
    host = std::string(netloc.substr(0, colon));
    // Without a colon port_text is left untouched, so callers must pass it in empty.
    if (colon != std::string_view::npos)
        port_text = std::string(netloc.substr(colon + 1));
}

std::string bracket_if_ipv6(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

UrlPieces split_url_pieces(std::string_view url) {
    UrlPieces p;
    std::string_view rest = url;
    const auto sep = url.find("://");
    if (sep != std::string_view::npos && is_scheme_text(url.substr(0, sep))) {
        p.scheme = ascii_lower(std::string(url.substr(0, sep)));
        rest = url.substr(sep + 3);
        const auto end = rest.find_first_of("/?#");
        p.netloc = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The fragment must come off before the query, since a '?' after '#' belongs to the fragment:
    // "/a#b?c" has no query.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto q = rest.find('?');
    if (q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    p.path = std::string(rest);
    return p;
}

std::string join_url_pieces(const UrlPieces& p) {
    std::string out;
    if (!p.scheme.empty())
        out += p.scheme + "://" + p.netloc;
    out += p.path;
    // Tests presence, not content, so a bare trailing "?" survives a split and join.
    if (p.query)
        out += "?" + *p.query;
    if (p.fragment)
        out += "#" + *p.fragment;
    return out;
}

std::string RequestTarget::host_header() const {
    const int default_port = scheme == "https" ? 443 : 80;
    std::string h = bracket_if_ipv6(host);
    if (port != default_port)
        h += ":" + std::to_string(port);
    return h;
}

std::optional<RequestTarget> split_request_target(std::string_view url, std::string* error) {
    const UrlPieces p = split_url_pieces(trim_view(url));
    RequestTarget t;
    t.scheme = p.scheme.empty() ? "http" : p.scheme;
    std::string host;
    std::string port_text;
    split_netloc(p.netloc, host, port_text);
    t.host = host.empty() ? "127.0.0.1" : host;
    if (port_text.empty()) {
        t.port = t.scheme == "https" ? 443 : 80;
    } else {
        const std::optional<int> port = parse_bare_integer<int>(port_text);
        if (!port || *port < 1 || *port > 65535) {
            if (error)
                *error = "Invalid port in URL: " + port_text;
            return std::nullopt;
        }
        t.port = *port;
    }
    t.target = p.path.empty() ? "/" : p.path;
    if (p.query)
        t.target += "?" + *p.query;
    return t;
}

std::string _normalize_ingest_url(std::string_view url) {
    std::string u = trim_copy(url);
    if (u.empty())
        return u;
    if (u.find("://") == std::string::npos)
        u = "https://" + u;
    UrlPieces p = split_url_pieces(u);
    if (p.path.empty() || p.path == "/")
        p.path = "/api/ingest";
    return join_url_pieces(p);
}

std::string _derive_server_root_url(std::string_view url_field) {
    std::string u = trim_copy(url_field);
    if (u.empty())
        u = "http://127.0.0.1:8080/api/ingest";
    const UrlPieces p = split_url_pieces(u);
    // Text without a scheme has no netloc either, so "example:9000" takes the fallback below.
    if (!p.scheme.empty() && !p.netloc.empty())
        return p.scheme + "://" + p.netloc;
    return "http://127.0.0.1:8080";
}

std::string _set_upstream_port(std::string_view url_field, int port) {
    std::string u = trim_copy(url_field);
    if (u.empty())
        u = "http://127.0.0.1:" + std::to_string(port) + "/api/ingest";
    if (u.find("://") == std::string::npos)
        u = "https://" + u;
    UrlPieces p = split_url_pieces(u);
    std::string host;
    std::string port_text;
    split_netloc(p.netloc, host, port_text);
    host = ascii_lower(host);
    if (host.empty())
        host = "127.0.0.1";
    p.netloc = bracket_if_ipv6(host) + ":" + std::to_string(port);
    if (p.path.empty() || p.path == "/")
        p.path = "/api/ingest";
    return join_url_pieces(p);
}

std::string health_url_from(std::string_view ingest_url) {
    const UrlPieces p = split_url_pieces(trim_view(ingest_url));
    // Path, query and fragment of the ingest URL are discarded; only scheme and netloc carry over.
    if (p.scheme.empty() || p.netloc.empty())
        return {};
    return p.scheme + "://" + p.netloc + "/api/health";
}

}  // namespace orvane::upstream
