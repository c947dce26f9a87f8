/*
 * Fills a new anomaly record from its kind, summary and details, once a random id has been drawn.
 */
#include "detector/anomaly.h"

#include "util/log.h"
#include "util/uuid.h"

namespace quorvik::detector {

std::optional<storage::Anomaly> buildAnomaly(const AnomalyKind& kind, std::string summary,
                                             const Details& details) {
  auto id = util::NewUUID();
  if (!id) {
    util::Logf("[{}] {} anomaly not recorded: no id: {}", kind.collector, kind.type,
               id.error().message());
    // nullopt carries no cause, so the log line above is the only trace of the dropped anomaly.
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
