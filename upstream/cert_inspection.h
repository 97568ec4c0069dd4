#pragma once
// Inspection of the ingest server's certificate: a handshake with no request,
// to show the operator what the server presents (and the pin to configure).
#include <string>
#include <string_view>

#include "base/result.h"
#include "upstream/tls.h"

namespace orvane::upstream {

struct TlsCertDescription {
    std::string host;
    int port = 0;
    std::string sni;  // the override, else the host
    std::string tls_version;
    std::string cipher;
    int bits = 0;
    std::string sha256_hex;    // upper case
    std::string sha256_colon;  // upper-case pairs joined by ":"
    // Decoded fields come only from a verifying handshake; the inspection
    // trusts anything so it can show self-signed servers, so these stay empty.
    std::string subject, issuer, notBefore, notAfter, subjectAltName;
};

// `ctx` is normally built with the skip-verify mode (plus the configured
// client certificate and minimum version). Refuses a URL that is not https.
Result<TlsCertDescription> _inspect_server_tls_cert(std::string_view url, const TlsContextPtr& ctx,
                                                    double timeout_sec = 5.0,
                                                    std::string_view sni_override = {});

// "[✓] TLS {tls_version} | Cipher: {cipher} ({bits}b) | SNI: {sni}" and the
// lines after it, as the upstream log shows them.
std::string describe_inspection(const TlsCertDescription& d);

}  // namespace orvane::upstream
