#include "detector/anomaly.h"

#include "util/json.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvik::detector {

const AnomalyKind* FindKind(std::string_view type) {
  for (const AnomalyKind& k : kAllKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

std::string DetailsJson(const Details& details) {
  util::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : details) {
    w.Key(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
      w.Int(*n);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      w.Bool(*b);
    } else {
      w.Time(std::get<util::Time>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

std::optional<storage::Anomaly> buildAnomaly(const AnomalyKind& kind, std::string summary,
                                             const Details& details) {
  auto id = util::NewUUID();
  if (!id) {
    util::Logf("[{}] {} anomaly not recorded: no id: {}", kind.collector, kind.type,
               id.error().message());
    return std::nullopt;
  }
  storage::Anomaly a;
  a.id = std::move(*id);
  a.collector = std::string(kind.collector);
  a.type = std::string(kind.type);
  a.severity = std::string(kind.severity);
  a.summary = std::move(summary);
  a.details = DetailsJson(details);
  a.detected_at = util::Now();
  a.synced = false;
  return a;
}

}  // namespace quorvik::detector
