// The one encoder of an anomaly as text: the JSON object that the store's
// ToJson, the cloud's "qv_anomalies" message, the JSON log and
// `anomalies list --json` all carry, the JSON array of those objects, and
// the "[ANOMALY]" log line. Every output that shows an anomaly goes through
// here, so they cannot drift apart key by key.
//
// The object, keys in this order:
//   {"id":..,"collector":..,"anomaly_type":..,"severity":..,"summary":..,
//    "details":<details inline>,"detected_at":"RFC 3339 nano","synced":bool}
// Strings follow util::JsonWriter's escaping; empty details are null.
//
// Two things a stored row may hold are not what they claim to be: details
// that are not one valid JSON value, and a detected_at text that is not a
// time. The outputs differ there on purpose, chosen by AnomalyJsonRules:
// the store, the cloud message and the log pass the row on as it is (the
// cloud message refuses a batch whose JSON does not parse, and a row whose
// time cannot be read goes out as 1970-01-01T00:00:00Z), while a report
// for a person or a script must always parse and show what is stored.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "storage/sqlite.h"

namespace quorvik::storage {

struct AnomalyJsonRules {
  // false: details are inlined as stored, whatever they are. true: details
  // that are not one valid JSON value (strict UTF-8 included) are null.
  bool null_invalid_details = false;
  // false: "detected_at" is always a time: detected_at itself, which the
  // store leaves at the Unix epoch for a row whose text could not be read.
  // true: for such a row, the stored text as a string.
  bool unreadable_time_as_stored = false;
};

// The store's ToJson, the cloud message and the JSON log.
inline constexpr AnomalyJsonRules kPassOnRules{};
// `anomalies list --json`: a document that always parses.
inline constexpr AnomalyJsonRules kReportRules{.null_invalid_details = true,
                                               .unreadable_time_as_stored = true};

// The object of `a` under `rules`.
std::string AnomalyJson(const Anomaly& a, const AnomalyJsonRules& rules = kPassOnRules);

// A JSON array of the objects ("[]" for none), in list order. When
// `nulled_details` is not null, the id of each anomaly whose details were
// written as null because they are not valid JSON is appended to it (only
// ever with rules.null_invalid_details).
std::string AnomalyListJson(const std::vector<Anomaly>& list,
                            const AnomalyJsonRules& rules = kPassOnRules,
                            std::vector<std::string>* nulled_details = nullptr);

// "[ANOMALY] <severity> | <collector> | <type>: <summary>", each field with
// its control characters escaped (host text must not forge log lines).
std::string AnomalyLogLine(const Anomaly& a);

}  // namespace quorvik::storage
