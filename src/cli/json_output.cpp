/*
 * Turns anomalies, baselines and the status report into text by streaming keys and values in order
 * through one util::JsonWriter. Each document function owns its writer, opens the outer object,
 * hands lists and optional values to shared helpers, closes the object and ends in finish. Stored
 * text that is already JSON is spliced in raw, so its validity has to be settled before that
 * point.
 */
#include "cli/json_output.h"

#include <simdjson.h>

#include "storage/anomaly_json.h"
#include "util/json.h"

namespace quorvik::cli {

namespace {

// The true argument lets simdjson copy the text into its own padded buffer, since a std::string
// does not promise the spare bytes the parser may read past the end.
bool isJson(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::dom::element root;
  return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

void writeBaselineSummary(util::JsonWriter* w, const storage::Baseline& b) {
  w->BeginObject();
  w->Key("collector").String(b.collector);
  w->Key("snapshot_count").Int(b.snapshot_count);
  w->Key("first_seen").Time(b.first_seen);
  w->Key("last_updated").Time(b.last_updated);
  w->EndObject();
}

void writeBaselines(util::JsonWriter* w, const std::vector<storage::Baseline>& list) {
  w->BeginArray();
  for (const storage::Baseline& b : list) writeBaselineSummary(w, b);
  w->EndArray();
}

// The caller has already written the key, so the null branch is needed to give it a value.
template <typename T, typename F>
void optional(util::JsonWriter* w, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    w->Null();
  }
}

std::string finish(util::JsonWriter* w) { return w->Take() + "\n"; }

}  // namespace

bool IsValidJson(const std::string& text) {
  simdjson::dom::parser parser;
  return isJson(parser, text);
}

std::string AnomaliesDocument(const std::vector<storage::Anomaly>& list,
                              std::vector<std::string>* bad_details) {
  util::JsonWriter w;
  w.BeginObject().Key("anomalies");
  w.Raw(storage::AnomalyListJson(list, storage::kReportRules, bad_details));
  w.EndObject();
  return finish(&w);
}

std::string BaselinesDocument(const std::vector<storage::Baseline>& list) {
  util::JsonWriter w;
  w.BeginObject().Key("baselines");
  writeBaselines(&w, list);
  w.EndObject();
  return finish(&w);
}

std::string BaselineDocument(const std::optional<storage::Baseline>& b) {
  util::JsonWriter w;
  w.BeginObject().Key("baseline");
  if (b) {
    w.BeginObject();
    w.Key("collector").String(b->collector);
    // Raw adds no quotes or escapes, so invalid stored data would spoil the whole document.
    w.Key("data").Raw(b->data);
    w.Key("snapshot_count").Int(b->snapshot_count);
    w.Key("first_seen").Time(b->first_seen);
    w.Key("last_updated").Time(b->last_updated);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return finish(&w);
}

std::string StatusDocument(const StatusReport& r) {
  util::JsonWriter w;
  auto time = [&](const util::Time& t) { w.Time(t); };
  auto integer = [&](int64_t n) { w.Int(n); };
  w.BeginObject();
  w.Key("mode");
  if (r.mode_unavailable) {
    w.Null();
  } else {
    w.String(r.mode);
  }
  w.Key("learning_started_at");
  optional(&w, r.learning_started_at, time);
  w.Key("learning_remaining_seconds");
  optional(&w, r.learning_remaining_seconds, integer);
  w.Key("learning_completed_at");
  optional(&w, r.learning_completed_at, time);
  w.Key("baselines");
  // A list that was read but is empty gives [], which differs from null.
  if (r.baselines) {
    writeBaselines(&w, *r.baselines);
  } else {
    w.Null();
  }
  w.Key("anomaly_count");
  optional(&w, r.anomaly_count, integer);
  w.EndObject();
  return finish(&w);
}

}  // namespace quorvik::cli
