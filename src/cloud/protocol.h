// The cloud stream's wire forms: the stream URL derived from the configured
// endpoints, the split of that URL into what a connection needs, the JSON
// of the message envelope, and the data objects of the two messages the
// agent sends. The anomaly objects inside "qv_anomalies" are not written
// here: they arrive as text from the anomaly encoder (storage/anomaly_json.h),
// the one that also writes them for the store, the log and the CLI.
// Pure functions over text; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::cloud {

// The path every receiver serves the agent stream on.
inline constexpr std::string_view kStreamPath = "/v1/agent/stream";

// The message envelope, in both directions. `data` is raw JSON text; it is
// absent when a received envelope had no "data" key.
struct WSMessage {
  std::string type;
  std::optional<std::string> data;
};

// The stream URL: `receiver_url` when not empty, else `api_url`; a leading
// "https" becomes "wss" and a leading "http" becomes "ws" (case-sensitive,
// only when something follows); then "/v1/agent/stream" is appended as is.
std::string StreamURL(std::string_view receiver_url, std::string_view api_url);

// What a connection needs from a ws:// or wss:// URL.
struct StreamEndpoint {
  bool tls = false;         // wss
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; the scheme's default when the URL has none
  bool host_is_ip = false;  // an IPv4 or IPv6 literal
  std::string host_header;  // host, bracketed when IPv6, with ":port" unless default
  std::string target;       // path and query; "/" when the URL has no path
};

// Splits `url`. Fails with "malformed ws or wss URL" for another scheme, an
// empty host, a bad port, user information or control characters. Spaces
// and non-ASCII bytes of the path are percent-encoded in `target`.
Result<StreamEndpoint> ParseStreamURL(std::string_view url);

// One envelope as the agent writes it: {"type":...,"data":...} and a line
// feed, "data" inlined unchanged (null when `data` is empty).
std::string EncodeEnvelope(std::string_view type, std::string_view data);

// The envelope in `payload`, or nothing when the payload is not a JSON
// object or its "type" is not a string. A repeated key counts by its last
// occurrence; "data" comes back as compact JSON text.
std::optional<WSMessage> DecodeEnvelope(std::string_view payload);

// The "qv_baseline" data object, keys in sorted order. Fails when
// `baseline_json` is not valid JSON, so that the receiver never gets a
// broken message.
Result<std::string> BaselineData(std::string_view collector, std::string_view baseline_json,
                                 int64_t snapshot_count, std::string_view learning_started_at,
                                 std::string_view learning_completed);

// The "qv_anomalies" data object {"anomalies":LIST}, LIST inlined
// unchanged: the array the anomaly encoder writes (storage::ToJson of a
// batch, see storage/anomaly_json.h for its objects). Fails when
// `anomalies_json` is not a JSON array.
Result<std::string> AnomaliesData(std::string_view anomalies_json);

}  // namespace quorvik::cloud
