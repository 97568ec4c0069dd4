#pragma once
// Headers every request to the ingest server carries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::upstream {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view UPSTREAM_USER_AGENT = "Orvane-Client/2.3.1";

// In this order: User-Agent; Content-Type when given; X-Login-Password when a
// password is set; X-API-Key with the API key, or else the password, when
// either is set. The values are secrets: never print or log the list.
HeaderList _build_auth_headers(std::string_view api_key = {}, std::string_view password = {},
                               std::string_view content_type = {});

// The list with secret header values replaced by "***", for diagnostics.
HeaderList redact_headers(const HeaderList& headers);

}  // namespace orvane::upstream
