// The ingest batch and signal object as the server reads them, and the rules
// of the back-off and the displayed URL.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scan/service_tracker.h"
#include "service/upstream_pusher.h"
#include "upstream/ingest_batch.h"
#include "upstream/keep_alive_client.h"

namespace orvane::service {
namespace {

// The JSON type is ordered_json, which keeps insertion order, so the returned names follow the
// order in which members were added. Comparing the whole vector therefore catches a missing, extra
// or moved member in one check.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

// The tests rely on what is left unset here as much as on what is set: match_sim and alt get no
// value, and the member test expects them as null.
scan::ServiceDiscoveryEntry sample_entry() {
    scan::ServiceDiscoveryEntry e;
    e.merge_key = 433.92;
    e.freq_mhz = 433.9213;
    e.power_db = -41.25;
    e.max_db = -38.5;
    e.snr_db = 17.1;
    e.hits = 3;
    e.first_pass = 1;
    e.last_pass = 2;
    e.match_tag = "ISM";
    // Ten characters over the 120 that the signature hash keeps, so the cut shows in the result.
    e.match_ref = std::string(130, 'r');
    e.captured_epoch = 1765000000.123456;
    e.captured_at = "2025-12-06T05:46:40.123Z";
    e.first_seen = "2025-12-06T05:46:40.000Z";
    e.last_seen = "2025-12-06T05:46:40.123Z";
    e.first_seen_epoch = 1765000000.0;
    e.last_seen_epoch = 1765000000.123456;
    e.lat = 52.355;
    e.lon = 4.9;
    e.signal_type = "Funk 433 MHz \xC2\xB5";  // a non-ASCII character
    return e;
}

TEST(ServiceSignalJson, MembersInServiceOrderWithAbsentValuesAsNull) {
    // The offset is not part of the entry. It goes in as the second argument and comes out as
    // client_clock_offset_sec.
    const auto j = service_signal_json(sample_entry(), 1.234567);
    const std::vector<std::string> expected = {"merge_key",
                                               "freq_mhz",
                                               "power_db",
                                               "max_db",
                                               "snr_db",
                                               "hits",
                                               "first_pass",
                                               "last_pass",
                                               "missed_passes",
                                               "status",
                                               "match_tag",
                                               "match_ref",
                                               "match_sim",
                                               "captured_epoch",
                                               "captured_at",
                                               "first_seen",
                                               "last_seen",
                                               "first_seen_epoch",
                                               "last_seen_epoch",
                                               "lat",
                                               "lon",
                                               "alt",
                                               "signal_type",
                                               "rf_diag",
                                               "band_hint",
                                               "stability",
                                               "motion",
                                               "is_spur",
                                               "client_clock_offset_sec",
                                               "signature_hash"};
    EXPECT_EQ(keys_of(j), expected);
    // An absent value keeps its key and carries null, so the member list stays the same whether or
    // not the value is known.
    EXPECT_TRUE(j["match_sim"].is_null());
    EXPECT_TRUE(j["alt"].is_null());
    EXPECT_TRUE(j["hits"].is_number_integer());
    EXPECT_TRUE(j["is_spur"].is_boolean());
    // Rounded to four decimals, not truncated: 1.234567 becomes 1.2346, where cutting would give
    // 1.2345.
    EXPECT_DOUBLE_EQ(j["client_clock_offset_sec"].get<double>(), 1.2346);
    EXPECT_EQ(j["signature_hash"], std::string(120, 'r'));
}

TEST(ServiceSignalJson, TextIsAsciiWithEscapesAndNumbersRoundTrip) {
    const auto e = sample_entry();
    const std::string text = upstream::dump_ingest_json(service_signal_json(e, 0.0));
    // The loop variable must be unsigned. Where plain char is signed, a byte such as 0xC2 would be
    // negative and pass the comparison.
    for (unsigned char c : text)
        ASSERT_LT(c, 0x80) << text;
    // The doubled backslash makes this search for the six literal characters of the escape, with
    // lowercase hex digits.
    EXPECT_NE(text.find("Funk 433 MHz \\u00b5"), std::string::npos) << text;
    const auto back = nlohmann::json::parse(text);
    // Compared exactly, without tolerance: the dump has to write enough digits for the parser to
    // rebuild the same double.
    EXPECT_EQ(back["captured_epoch"].get<double>(), e.captured_epoch);
    EXPECT_EQ(back["freq_mhz"].get<double>(), e.freq_mhz);
    EXPECT_EQ(back["signal_type"].get<std::string>(), e.signal_type);
}

TEST(SignatureHash, CutsAtCharactersNotBytes) {
    struct Case {
        std::string ref;
        std::size_t chars;
    };
    const std::string mu = "\xC2\xB5";
    std::string many_mu;
    // 125 characters of two bytes each make 250 bytes. The expected 120 characters take 240 bytes,
    // while a cut at 120 bytes would leave only 60 characters.
    for (int i = 0; i < 125; ++i)
        many_mu += mu;
    // Covers empty and short input, the exact limit, one character past it, and multi-byte text.
    const std::vector<Case> cases = {{"", 0},
                                     {"short", 5},
                                     {std::string(120, 'x'), 120},
                                     {std::string(121, 'x'), 120},
                                     {many_mu, 120}};
    for (const auto& c : cases) {
        const std::string h = upstream::signature_hash(c.ref);
        std::size_t chars = 0;
        // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts
        // characters. For C2 B5, the first byte counts and the second does not.
        for (unsigned char ch : h)
            chars += (ch & 0xC0U) != 0x80U;
        EXPECT_EQ(chars, c.chars) << c.ref;
        // With a start position of 0, rfind can match only at the beginning and otherwise returns
        // npos. An empty hash matches there too.
        EXPECT_EQ(c.ref.rfind(h, 0), 0u);  // a prefix of the reference
    }
}

// An empty signal array yields a heartbeat with a node object; a filled one yields signals in its
// place.
TEST(IngestBatch, HeartbeatAndSignalBatchMemberOrders) {
    // Only the altitude is missing here, so node_gps stays and holds a null alt. The second batch
    // passes no position at all, and node_gps is left out.
    upstream::NodeGps gps{52.355, 4.9, std::nullopt, "Manual", "Manual"};
    const auto hb = upstream::make_ingest_batch("node-\xC3\xA9", 1765000000.5, -0.123449,
                                                nlohmann::ordered_json::array(), gps);
    EXPECT_EQ(keys_of(hb),
              (std::vector<std::string>{"node_id", "sent_at", "sent_at_iso",
                                        "client_clock_offset_sec", "node", "node_gps"}));
    EXPECT_EQ(keys_of(hb["node"]), (std::vector<std::string>{"node_id", "status"}));
    EXPECT_EQ(hb["node"]["status"], "ONLINE");
    EXPECT_EQ(keys_of(hb["node_gps"]),
              (std::vector<std::string>{"lat", "lon", "alt", "mode", "source"}));
    EXPECT_TRUE(hb["node_gps"]["alt"].is_null());
    EXPECT_EQ(hb["sent_at_iso"], "2025-12-06T05:46:40.500Z");
    // -0.123449 lies just short of the halfway point, so four decimals give -0.1234.
    EXPECT_DOUBLE_EQ(hb["client_clock_offset_sec"].get<double>(), -0.1234);
    // The quotes belong to the pattern, so the match covers the complete string value.
    EXPECT_NE(upstream::dump_ingest_json(hb).find("\"node-\\u00e9\""), std::string::npos);

    nlohmann::ordered_json signals = nlohmann::ordered_json::array();
    signals.push_back(service_signal_json(sample_entry(), 0.0));
    const auto batch = upstream::make_ingest_batch("n1", 1765000000.0, 0.0, signals, std::nullopt);
    EXPECT_EQ(keys_of(batch), (std::vector<std::string>{"node_id", "sent_at", "sent_at_iso",
                                                        "client_clock_offset_sec", "signals"}));
    EXPECT_EQ(batch["signals"].size(), 1u);
}

}  // namespace
}  // namespace orvane::service
