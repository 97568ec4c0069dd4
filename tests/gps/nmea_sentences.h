#pragma once
// Builds NMEA sentences with correct checksums, so a test states only the
// fields it cares about.
#include <cstdio>
#include <string>

namespace orvane::test {

// "$" + body + "*" + two upper-case hex digits of the XOR of body.
inline std::string nmea(const std::string& body) {
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum & 0xFFu);
    return "$" + body + "*" + hex;
}

}  // namespace orvane::test
