// The anomalies table: saving, the plain reads, and the cloud outbox's
// marks. The operator's filtered reads and acceptances are in
// operator_ops.cpp.
#include "storage/anomalies.h"

#include <sqlite3.h>

#include "storage/anomaly_json.h"
#include "storage/connection.h"
#include "storage/statement.h"

namespace quorvik::storage {

namespace {

using internal::Statement;

Status readAnomaly(const Statement& st, Anomaly* out) {
  st.ColumnTextInto(0, &out->id);
  st.ColumnTextInto(1, &out->collector);
  st.ColumnTextInto(2, &out->type);
  st.ColumnTextInto(3, &out->severity);
  st.ColumnTextInto(4, &out->summary);
  st.ColumnTextInto(5, &out->details);
  Result<util::Time> at = st.ColumnTime(6);
  if (at.has_value()) {
    out->detected_at = std::move(at).value();
  } else {
    st.ColumnTextInto(6, &out->detected_at_unreadable);
    // A NULL or empty text still has to read as "unreadable".
    if (out->detected_at_unreadable.empty()) out->detected_at_unreadable = "NULL";
  }
  out->synced = st.ColumnInt(7) == 1;
  return Status::Ok();
}

}  // namespace

Status internal::ReadAnomalyRow(const Statement& st, Anomaly* out) { return readAnomaly(st, out); }

std::string ToJson(const Anomaly& a) { return AnomalyJson(a); }

std::string ToJson(const std::vector<Anomaly>& list) { return AnomalyListJson(list); }

Status Anomalies::Save(const Anomaly& a) {
  return conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db,
        "INSERT OR IGNORE INTO anomalies (id, collector, anomaly_type, severity, summary, "
        "details_json, detected_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st.has_value()) return st.error();
    st->Text(a.id)
        .Text(a.collector)
        .Text(a.type)
        .Text(a.severity)
        .Text(a.summary)
        .Text(a.details)
        .Time(a.detected_at);
    // Snapshots may lose their last commits on a power loss (they are taken
    // again next scan); a finding may not. The log is synced for this one
    // commit, then the connection goes back to its setting.
    Result<int64_t> level = internal::SynchronousLevel(db);
    if (!level.has_value()) return level.error();
    const bool raise = *level < internal::kSynchronousFull;
    if (raise) {
      if (Status s = internal::SetSynchronous(db, internal::kSynchronousFull); !s.ok()) return s;
    }
    Status saved = st->Run();
    if (saved.ok()) conn_.AdjustAnomalyCount(sqlite3_changes(db));  // 0 for an id stored already
    if (raise) {
      Status back = internal::SetSynchronous(db, *level);
      if (saved.ok() && !back.ok()) return back;
    }
    return saved;
  });
}

Result<std::vector<Anomaly>> Anomalies::GetUnsynced(int64_t limit) {
  std::vector<Anomaly> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    // rowid order is the order of insertion: the anomalies table is never
    // written but by SaveAnomaly, and the index on synced keeps rowid order
    // within synced = 0.
    auto st = Statement::Prepare(db,
                                 "SELECT id, collector, anomaly_type, severity, summary, "
                                 "details_json, detected_at, synced FROM anomalies "
                                 "WHERE synced = 0 ORDER BY rowid LIMIT ?");
    if (!st.has_value()) return st.error();
    st->Int(limit);
    return internal::ReadAll(&*st, readAnomaly, &out);
  });
  if (!s.ok()) return s;
  return out;
}

Result<int64_t> Anomalies::MarkSynced(const std::vector<std::string>& ids) {
  int64_t changed = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    if (Status b = internal::Exec(db, "BEGIN IMMEDIATE"); !b.ok()) return b;
    Status body = [&]() -> Status {
      auto st =
          Statement::Prepare(db, "UPDATE anomalies SET synced = 1 WHERE id = ? AND synced = 0");
      if (!st.has_value()) return st.error();
      for (const std::string& id : ids) {
        st->Reset();
        st->Text(id);
        if (Status r = st->Run(); !r.ok()) return r;
        changed += sqlite3_changes(db);
      }
      return internal::Exec(db, "COMMIT");
    }();
    if (!body.ok()) {
      changed = 0;
      (void)internal::Exec(db, "ROLLBACK");
    }
    return body;
  });
  if (!s.ok()) return s;
  return changed;
}

Result<int64_t> Anomalies::UnsyncedCount() {
  int64_t count = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM anomalies WHERE synced = 0");
    if (!st.has_value()) return st.error();
    return internal::ReadCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count;
}

Result<std::vector<Anomaly>> Anomalies::GetRecent(int64_t limit) {
  std::vector<Anomaly> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "SELECT id, collector, anomaly_type, severity, summary, "
                                 "details_json, detected_at, synced FROM anomalies "
                                 "ORDER BY detected_at DESC LIMIT ?");
    if (!st.has_value()) return st.error();
    st->Int(limit);
    return internal::ReadAll(&*st, readAnomaly, &out);
  });
  if (!s.ok()) return s;
  return out;
}

Result<int64_t> Anomalies::Count() {
  int64_t count = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto version = Statement::Prepare(db, "PRAGMA data_version");
    if (!version.has_value()) return version.error();
    int64_t data_version = 0;
    if (Status v = internal::ReadCount(&*version, &data_version); !v.ok()) return v;
    if (conn_.anomaly_count().known && conn_.anomaly_count().data_version == data_version) {
      count = conn_.anomaly_count().rows;
      return Status::Ok();
    }
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM anomalies");
    if (!st.has_value()) return st.error();
    if (Status c = internal::ReadCount(&*st, &count); !c.ok()) return c;
    conn_.anomaly_count() = {true, count, data_version};
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return count;
}

Result<bool> Anomalies::HasRecent(const std::string& collector, const std::string& type,
                                  const std::string& summary, util::Duration window) {
  int64_t count = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "SELECT COUNT(*) FROM anomalies WHERE collector = ? AND "
                                 "anomaly_type = ? AND summary = ? AND detected_at > ?");
    if (!st.has_value()) return st.error();
    // detected_at comes from the clock in the local zone; the cutoff must
    // be local text to compare in time order.
    st->Text(collector).Text(type).Text(summary).Time(
        internal::CutoffBefore(window, /*utc=*/false));
    return internal::ReadCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count > 0;
}

}  // namespace quorvik::storage
