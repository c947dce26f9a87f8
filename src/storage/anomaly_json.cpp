#include "storage/anomaly_json.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace quorvik::storage {

namespace {

// Writes the object of `a`; false when its details were written as null
// because they are not valid JSON. `parser` is reused across a list so
// that its buffers grow once.
bool writeAnomaly(util::JsonWriter* w, const Anomaly& a, const AnomalyJsonRules& rules,
                  simdjson::dom::parser& parser) {
  bool details_kept =
      !rules.null_invalid_details || util::json::Parse(parser, a.details).has_value();
  w->BeginObject();
  w->Key("id").String(a.id);
  w->Key("collector").String(a.collector);
  w->Key("anomaly_type").String(a.type);
  w->Key("severity").String(a.severity);
  w->Key("summary").String(a.summary);
  w->Key("details");
  if (details_kept) {
    w->Raw(a.details);
  } else {
    w->Null();
  }
  w->Key("detected_at");
  if (rules.unreadable_time_as_stored && !a.detected_at_unreadable.empty()) {
    w->String(a.detected_at_unreadable);  // as stored: it is not a time
  } else {
    w->Time(a.detected_at);
  }
  w->Key("synced").Bool(a.synced);
  w->EndObject();
  return details_kept;
}

}  // namespace

std::string AnomalyJson(const Anomaly& a, const AnomalyJsonRules& rules) {
  simdjson::dom::parser parser;
  util::JsonWriter w;
  writeAnomaly(&w, a, rules, parser);
  return w.Take();
}

std::string AnomalyListJson(const std::vector<Anomaly>& list, const AnomalyJsonRules& rules,
                            std::vector<std::string>* nulled_details) {
  simdjson::dom::parser parser;
  util::JsonWriter w;
  w.BeginArray();
  for (const Anomaly& a : list) {
    if (!writeAnomaly(&w, a, rules, parser) && nulled_details != nullptr) {
      nulled_details->push_back(a.id);
    }
  }
  w.EndArray();
  return w.Take();
}

std::string AnomalyLogLine(const Anomaly& a) {
  return fmt::format("[ANOMALY] {} | {} | {}: {}", util::EscapeControl(a.severity),
                     util::EscapeControl(a.collector), util::EscapeControl(a.type),
                     util::EscapeControl(a.summary));
}

}  // namespace quorvik::storage
