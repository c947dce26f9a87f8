// The anomalies table with its outbox marks (synced), and the acceptances:
// the anomalies an operator accepted into the baselines. Every operation
// runs on the store's one connection, one at a time (see
// storage/connection.h), so any thread may call them; the object belongs
// to its Store and lives as long as it does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Connection;

struct Anomaly {
  std::string id;
  std::string collector;
  std::string type;  // column anomaly_type, JSON key "anomaly_type"
  std::string severity;
  std::string summary;
  std::string details;  // raw JSON text; empty renders as null
  util::Time detected_at;
  bool synced = false;
  // The stored detected_at text when it is not a readable time (detected_at
  // is then the zero time); empty otherwise. One damaged row must not hide
  // every other one from the reports. Never written to the database.
  std::string detected_at_unreadable;
};

// The anomaly as the cloud receives it, written by the one anomaly encoder
// (anomaly_json.h) with the stored details passed on as they are:
// {"id":..,"collector":..,"anomaly_type":..,"severity":..,"summary":..,"details":<raw>,
//  "detected_at":"RFC3339 nano","synced":false}
std::string ToJson(const Anomaly& a);
// A JSON array of those objects ("[]" for none).
std::string ToJson(const std::vector<Anomaly>& list);

// A filtered read of the anomalies (Anomalies::Find). Values are bound as
// statement parameters, never written into the SQL text.
struct AnomalyFilter {
  std::vector<std::string> severities;  // any of these; empty: every severity
  std::string collector;                // empty: every collector
  std::string type;                     // empty: every type
  std::optional<util::Time> since;      // detected at or after this instant
  bool unaccepted_only = false;         // leave out anomalies recorded as accepted
  bool oldest_first = false;            // default: newest first by detected_at text
  int64_t limit = -1;                   // negative: no limit
};

// One accepted anomaly as the store records it.
struct Acceptance {
  int64_t seq = 0;  // row id: increasing, never reused
  std::string anomaly_id;
  std::string collector;
  std::string type;
  std::string summary;
  util::Time accepted_at;
};

// Turns the stored baseline text of `collector` into the text with the
// given anomalies accepted (Anomalies::Accept).
using BaselineEdit = std::function<Result<std::string>(
    const std::string& collector, const std::string& data, const std::vector<const Anomaly*>&)>;

class Anomalies {
 public:
  explicit Anomalies(Connection& conn) : conn_(conn) {}

  // Stores the anomaly unless one with its id exists (then nothing changes,
  // no error). `synced` is not written. The commit is synced to the disk
  // whatever the connection's synchronous setting (FULL for this one
  // transaction): a finding must survive a power loss.
  Status Save(const Anomaly& a);
  // At most `limit` anomalies, newest first by detected_at text; a negative
  // limit means all.
  Result<std::vector<Anomaly>> GetRecent(int64_t limit);
  // The number of stored anomalies. The count is kept between calls and
  // walked again only when another connection has committed since (a
  // walk of a large table costs milliseconds after every scan); this
  // connection's own inserts and clean-ups adjust it.
  Result<int64_t> Count();
  // The anomaly with `id`, or nullopt.
  Result<std::optional<Anomaly>> Get(const std::string& id);
  // The anomalies that pass `filter`, newest first (oldest first on
  // request) by the text of detected_at, at most `filter.limit` of them.
  // `since` is compared as an instant, so rows written under another UTC
  // offset are judged by their time, not by their text.
  Result<std::vector<Anomaly>> Find(const AnomalyFilter& filter);
  // True when an anomaly with exactly this collector, type and summary was
  // detected after now - `window` (local time).
  Result<bool> HasRecent(const std::string& collector, const std::string& type,
                         const std::string& summary, util::Duration window);

  // Accepts `anomalies` in one transaction: for each collector among them
  // (in order of first appearance), reads its baseline, stores what
  // edit(collector, data, its anomalies in order) returns as the new data
  // with last_updated now, and records one acceptance per anomaly. Any
  // failure rolls everything back and is returned: a collector without a
  // baseline is kNotFound "no baseline for collector \"<name>\"", an edit
  // error comes back unchanged. Waits for a writer in another process up to
  // the busy timeout.
  Status Accept(const std::vector<Anomaly>& anomalies, const BaselineEdit& edit);
  // Acceptances recorded after `seq`, oldest first.
  Result<std::vector<Acceptance>> GetAcceptancesAfter(int64_t seq);
  // The seq of the newest acceptance; 0 when there is none.
  Result<int64_t> GetLastAcceptanceSeq();

  // The outbox of the cloud stream. Anomalies are stored with synced 0 and
  // marked 1 once the receiver has read them; these three serve the drain.
  //
  // At most `limit` anomalies whose synced is 0, oldest first (the order in
  // which they were stored).
  Result<std::vector<Anomaly>> GetUnsynced(int64_t limit);
  // Sets synced to 1 for exactly the anomalies with these ids, in one
  // transaction (all or none). Returns how many rows changed; an id that is
  // gone or already marked changes nothing.
  Result<int64_t> MarkSynced(const std::vector<std::string>& ids);
  // The number of anomalies whose synced is 0.
  Result<int64_t> UnsyncedCount();

 private:
  Connection& conn_;
};

}  // namespace quorvik::storage
