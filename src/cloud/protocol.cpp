/*
 * Turns the configured endpoint into a stream URL, splits that URL into connection parts, and
 * builds and reads the JSON messages exchanged over it. StreamURL only rewrites text and checks
 * nothing; ParseStreamURL then refuses what it cannot split. Outgoing data is checked by
 * BaselineData or AnomaliesData and then wrapped by EncodeEnvelope, which does not check it again.
 * Incoming payloads go through DecodeEnvelope. No function keeps state between calls.
 */
#include "cloud/protocol.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "util/json.h"
#include "util/json_read.h"

namespace quorvik::cloud {

namespace {

Status malformed() { return Status::Error(ErrorCode::kParse, "malformed ws or wss URL"); }

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Folds only `a`, so `b` must already be lower case, as "wss" and "ws" are.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The request target: path and query, with bytes a request line cannot
// carry as they are percent-encoded.
std::string encodeTarget(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A '%' passes through unchanged, so text already escaped is not escaped twice. The byte 0xC3
    // splits into 12 and 3 and becomes "%C3".
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string StreamURL(std::string_view receiver_url, std::string_view api_url) {
  std::string_view base = receiver_url.empty() ? api_url : receiver_url;
  std::string url;
  if (base.size() > 5 && base.substr(0, 5) == "https") {
    url = "wss";
    url.append(base.substr(5));
  } else if (base.size() > 4 && base.substr(0, 4) == "http") {
    url = "ws";
    url.append(base.substr(4));
  } else {
    url.assign(base);
  }
  url.append(kStreamPath);
  return url;
}

Result<StreamEndpoint> ParseStreamURL(std::string_view url) {
  // Host and target end up in the upgrade request, where a CR or LF would start a line of its own,
  // so control bytes are refused before any splitting.
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return malformed();
  }
  StreamEndpoint ep;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return malformed();
  std::string_view scheme = url.substr(0, colon);
  if (equalFold(scheme, "wss")) {
    ep.tls = true;
  } else if (!equalFold(scheme, "ws")) {
    return malformed();
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return malformed();

  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because the address itself holds colons. "[::1]:9000" has its "]" at index
  // 4, which gives host "::1", then ":9000", and so port "9000".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return malformed();
      port = after.substr(1);
    }
    ep.host.assign(host);
    if (!isIPv6(ep.host)) return malformed();
    ep.host_is_ip = true;
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // The last colon was taken as the port separator, so another one means an unbracketed IPv6
    // address or text like "a:b:c".
    if (host.find(':') != std::string_view::npos) return malformed();
    ep.host.assign(host);
    ep.host_is_ip = isIPv4(ep.host);
  }
  if (ep.host.empty() || ep.host.find_first_of(" \"<>\\^`{|}") != std::string::npos) {
    return malformed();
  }

  const char* default_port = ep.tls ? "443" : "80";
  if (port.empty()) {
    ep.port = default_port;
  } else {
    // At most five digits and nothing else, so std::stoul can neither throw nor overflow; 99999
    // still gets through to the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return malformed();
    }
    unsigned n = static_cast<unsigned>(std::stoul(std::string(port)));
    if (n == 0 || n > 65535) return malformed();
    // Writing the number back drops leading zeros: for wss, "0443" becomes "443" and then counts
    // as the default port below.
    ep.port = std::to_string(n);
  }
  ep.host_header = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  if (ep.port != default_port) ep.host_header += ":" + ep.port;

  // Without a fragment, find returns npos and substr keeps the whole tail.
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail[0] == '?') {
    ep.target = "/" + encodeTarget(tail);
  } else {
    ep.target = encodeTarget(tail);
  }
  return ep;
}

std::string EncodeEnvelope(std::string_view type, std::string_view data) {
  util::JsonWriter w;
  w.BeginObject().Key("type").String(type).Key("data").Raw(data).EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::optional<WSMessage> DecodeEnvelope(std::string_view payload) {
  // Owns the memory that `type` and `data` point into, so both are copied into the message before
  // the parser goes out of scope.
  simdjson::dom::parser parser;
  auto root = util::json::Parse(parser, payload);
  if (!root) return std::nullopt;
  simdjson::dom::object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string_view> type;
  std::optional<util::json::Element> data;
  for (auto field : obj) {
    if (field.key == "type") {
      std::string_view s;
      if (field.value.get_string().get(s) != simdjson::SUCCESS) {
        // A later "type" that is not a string cancels an earlier good one: {"type":"a","type":5}
        // yields nothing.
        type.reset();
      } else {
        type = s;
      }
    } else if (field.key == "data") {
      data = field.value;
    }
  }
  if (!type) return std::nullopt;
  WSMessage m;
  m.type.assign(*type);
  if (data) m.data = simdjson::minify(*data);
  return m;
}

Result<std::string> BaselineData(std::string_view collector, std::string_view baseline_json,
                                 int64_t snapshot_count, std::string_view learning_started_at,
                                 std::string_view learning_completed) {
  simdjson::dom::parser parser;
  // Parsed only to check it; the original text is inlined below, so its formatting and number
  // spelling stay.
  auto parsed = util::json::Parse(parser, baseline_json);
  if (!parsed) {
    return Status::Wrap(fmt::format("invalid baseline JSON for {}", collector), parsed.error());
  }
  util::JsonWriter w;
  // The sorted order comes from the order of these calls, so a new key has to be put in its place
  // by hand.
  w.BeginObject()
      .Key("baseline_json")
      .Raw(baseline_json)
      .Key("collector")
      .String(collector)
      .Key("learning_completed")
      .String(learning_completed)
      .Key("learning_started_at")
      .String(learning_started_at)
      .Key("snapshot_count")
      .Int(snapshot_count)
      .EndObject();
  return w.Take();
}

Result<std::string> AnomaliesData(std::string_view anomalies_json) {
  simdjson::dom::parser parser;
  auto parsed = util::json::Parse(parser, anomalies_json);
  if (!parsed) return Status::Wrap("invalid anomalies JSON", parsed.error());
  if (!parsed->is_array()) {
    return Status::Error(ErrorCode::kParse, "invalid anomalies JSON: not an array");
  }
  util::JsonWriter w;
  w.BeginObject().Key("anomalies").Raw(anomalies_json).EndObject();
  return w.Take();
}

}  // namespace quorvik::cloud
