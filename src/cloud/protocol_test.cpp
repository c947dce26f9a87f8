/*
 * Checks the stream's text forms against exact expected outputs, without opening a connection. The
 * URL tests follow the order of use: deriving the stream URL, splitting a good one, refusing a bad
 * one. The rest covers the envelope in both directions and the two data objects. The table loops
 * print the input of a failing row.
 */
#include "cloud/protocol.h"

#include <gtest/gtest.h>

namespace quorvik::cloud {
namespace {

// The derivation is plain text work, so the rows include results that are no usable URL, such as
// "/v1/agent/stream" from two empty inputs; refusing those is left to ParseStreamURL.
TEST(StreamURLTest, Derivation) {
  struct {
    const char* receiver;
    const char* api;
    const char* want;
  } cases[] = {
      {"https://rx.example.com", "https://api.example.com", "wss://rx.example.com/v1/agent/stream"},
      {"", "https://api.example.com", "wss://api.example.com/v1/agent/stream"},
      {"http://10.0.0.1:8080", "https://api.example.com", "ws://10.0.0.1:8080/v1/agent/stream"},
      {"https://rx.example.com/", "", "wss://rx.example.com//v1/agent/stream"},
      {"https://rx.example.com/base", "", "wss://rx.example.com/base/v1/agent/stream"},
      {"wss://rx.example.com", "", "wss://rx.example.com/v1/agent/stream"},
      {"ws://rx", "", "ws://rx/v1/agent/stream"},
      {"HTTPS://rx.example.com", "", "HTTPS://rx.example.com/v1/agent/stream"},
      {"https", "", "wss/v1/agent/stream"},  // not longer than five: the "http" rule maps it
      {"http", "", "http/v1/agent/stream"},
      {"", "", "/v1/agent/stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamURL(c.receiver, c.api), c.want) << c.receiver << " " << c.api;
  }
}

// A port equal to the scheme's default is left out of the Host value, so ":443" vanishes for wss
// while ":8443" stays. In the "?a=b/v1/agent/stream" row, everything after the "?" is query,
// slashes included, and the target gains a leading "/".
TEST(ParseStreamURLTest, Endpoints) {
  struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    bool ip;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"wss://rx.example.com/v1/agent/stream", true, "rx.example.com", "443", false,
       "rx.example.com", "/v1/agent/stream"},
      {"wss://rx.example.com:443/v1/agent/stream", true, "rx.example.com", "443", false,
       "rx.example.com", "/v1/agent/stream"},
      {"wss://rx.example.com:8443/v1/agent/stream", true, "rx.example.com", "8443", false,
       "rx.example.com:8443", "/v1/agent/stream"},
      {"ws://127.0.0.1:9000//v1/agent/stream", false, "127.0.0.1", "9000", true, "127.0.0.1:9000",
       "//v1/agent/stream"},
      {"ws://[::1]:9000/v1/agent/stream", false, "::1", "9000", true, "[::1]:9000",
       "/v1/agent/stream"},
      {"ws://[::1]/x", false, "::1", "80", true, "[::1]", "/x"},
      {"WSS://rx/x", true, "rx", "443", false, "rx", "/x"},
      {"ws://rx?a=b/v1/agent/stream", false, "rx", "80", false, "rx", "/?a=b/v1/agent/stream"},
      {"ws://rx/a b/\xC3\xA9#frag", false, "rx", "80", false, "rx", "/a%20b/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto ep = ParseStreamURL(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().message();
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_is_ip, c.ip) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
}

// The rows cover several rules: ports 0 and 65536 lie just outside 1 to 65535, "[::1" never closes
// its bracket, and "a:b:c" has a colon left in the host after the port is cut off.
TEST(ParseStreamURLTest, Malformed) {
  const char* cases[] = {
      "HTTPS://rx/v1/agent/stream",  // an unmapped web scheme cannot be opened
      "https://rx/v1/agent/stream",
      "/v1/agent/stream",
      "ws:///v1/agent/stream",
      "ws://rx:0/x",
      "ws://rx:65536/x",
      "ws://rx:12a/x",
      "ws://user:pw@rx/x",
      "ws://rx/a\r\nX-Injected: 1",
      "ws://[::1/x",
      "ws://[nothost]/x",
      "ws://a:b:c/x",
  };
  for (const char* url : cases) {
    auto ep = ParseStreamURL(url);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().message(), "malformed ws or wss URL") << url;
  }
}

TEST(EnvelopeTest, Encode) {
  EXPECT_EQ(EncodeEnvelope("qv_anomalies", R"({"anomalies":[]})"),
            "{\"type\":\"qv_anomalies\",\"data\":{\"anomalies\":[]}}\n");
  EXPECT_EQ(EncodeEnvelope("a<b", ""), "{\"type\":\"a\\u003cb\",\"data\":null}\n");
}

// Key order and unknown keys do not matter, and data comes back without its spaces: [1, 2] turns
// into [1,2]. The refused rows are broken JSON, JSON that is not an object, and objects whose type
// is missing or no string.
TEST(EnvelopeTest, Decode) {
  struct {
    const char* payload;
    bool ok;
    const char* type;
    const char* data;  // nullptr: absent
  } cases[] = {
      {R"({"type":"qv_baseline_reset"})", true, "qv_baseline_reset", nullptr},
      {R"({"type":"qv_baseline_reset","data":{"x": [1, 2]}})", true, "qv_baseline_reset",
       R"({"x":[1,2]})"},
      {R"({"data":null,"type":"qv_config_update","extra":1})", true, "qv_config_update", "null"},
      {R"({"type":"a","type":"b"})", true, "b", nullptr},
      {R"({"type":"heartbeat_ack"})", true, "heartbeat_ack", nullptr},
      {"not json", false, "", nullptr},
      {"[1,2]", false, "", nullptr},
      {R"("qv_baseline_reset")", false, "", nullptr},
      {R"({"data":{}})", false, "", nullptr},
      {R"({"type":5})", false, "", nullptr},
      {R"({"type":null})", false, "", nullptr},
      {R"({"type":"qv_baseline_reset")", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto m = DecodeEnvelope(c.payload);
    ASSERT_EQ(m.has_value(), c.ok) << c.payload;
    if (!m) continue;
    EXPECT_EQ(m->type, c.type) << c.payload;
    // Absent and null differ: a missing key gives no value, a null one gives the text "null".
    ASSERT_EQ(m->data.has_value(), c.data != nullptr) << c.payload;
    if (c.data) {
      EXPECT_EQ(*m->data, c.data) << c.payload;
    }
  }
}

TEST(PayloadTest, BaselineDataKeysSortedAndInlined) {
  auto d = BaselineData("process", R"({"executables":{"/usr/bin/a":3}})", 4320,
                        "2024-01-01T00:00:00Z", "2024-01-04T00:00:00+02:00");
  ASSERT_TRUE(d) << d.error().message();
  // The times pass through as given; the "+02:00" offset is not converted to UTC.
  EXPECT_EQ(*d, R"({"baseline_json":{"executables":{"/usr/bin/a":3}},"collector":"process",)"
                R"("learning_completed":"2024-01-04T00:00:00+02:00",)"
                R"("learning_started_at":"2024-01-01T00:00:00Z","snapshot_count":4320})");
}

TEST(PayloadTest, BaselineDataRefusesBrokenJSON) {
  for (const char* bad : {"", "{", "{\"a\":}", "nul"}) {
    auto d = BaselineData("cron", bad, 1, "s", "c");
    ASSERT_FALSE(d) << bad;
    // With position 0, rfind can match only at the start, so this compares the prefix and leaves
    // the parser's own wording open.
    EXPECT_EQ(d.error().message().rfind("invalid baseline JSON for cron: json: ", 0), 0u)
        << d.error().message();
  }
}

TEST(PayloadTest, AnomaliesData) {
  const char* list =
      R"([{"id":"u","collector":"process","anomaly_type":"new_process","severity":"medium",)"
      R"("summary":"New process: /tmp/x","details":{"path":"/tmp/x"},)"
      R"("detected_at":"2024-01-04T00:00:00.5Z","synced":false}])";
  auto d = AnomaliesData(list);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, std::string(R"({"anomalies":)") + list + "}");
  // "{}" is valid JSON but no array, while the other two do not parse, so both error paths are
  // run.
  EXPECT_FALSE(AnomaliesData("{}"));
  EXPECT_FALSE(AnomaliesData("[1,"));
  EXPECT_FALSE(AnomaliesData(""));
}

}  // namespace
}  // namespace quorvik::cloud
