/*
 * Builds the ordered header list that carries a request's credentials, and makes a masked copy of
 * such a list for diagnostics.
 */
#include "upstream/auth_headers.h"

#include "base/text.h"

namespace orvane::upstream {

HeaderList _build_auth_headers(std::string_view api_key, std::string_view password,
                               std::string_view content_type) {
    HeaderList h;
    h.emplace_back("User-Agent", std::string(UPSTREAM_USER_AGENT));
    if (!content_type.empty())
        h.emplace_back("Content-Type", std::string(content_type));
    if (!password.empty())
        h.emplace_back("X-Login-Password", std::string(password));
    // A password alone goes out under both header names; an API key takes the second one over.
    if (!api_key.empty())
        h.emplace_back("X-API-Key", std::string(api_key));
    else if (!password.empty())
        h.emplace_back("X-API-Key", std::string(password));
    return h;
}

HeaderList redact_headers(const HeaderList& headers) {
    HeaderList out = headers;
    for (auto& [name, value] : out) {
        // Header names are case-insensitive, so they are compared in lower case. Any new header
        // holding a secret must be added to this test.
        const std::string n = ascii_lower(name);
        if (n == "x-login-password" || n == "x-api-key" || n == "authorization" || n == "cookie")
            value = "***";
    }
    return out;
}

}  // namespace orvane::upstream
