// The store's operations behind the operator's commands: filtered reads of
// the anomalies, and accepting anomalies into the baselines.
#include <fmt/format.h>
#include <sqlite3.h>

#include <map>

#include "storage/anomalies.h"
#include "storage/connection.h"
#include "storage/statement.h"
#include "util/text.h"

namespace quorvik::storage {

namespace {

using internal::Statement;

constexpr const char* kAnomalyColumns =
    "SELECT id, collector, anomaly_type, severity, summary, details_json, detected_at, synced "
    "FROM anomalies";

// detected_at holds the wall-clock text of each row's own zone, and zones
// lie between UTC-12 and UTC+14. A row detected at or after instant `t`
// therefore has a wall clock no earlier than t - 14h read in UTC, and its
// text (in any form the store reads: "date time ...", "dateTtime...",
// "date") sorts at or above that date and time. The SQL keeps only rows at
// or above this text, which the time index serves; each row is then
// checked as an instant.
constexpr util::Duration kMaxZoneOffset = 14 * util::kHour;

std::string lowerBoundText(const util::Time& t) {
  util::Time shifted = util::InUTC(t.unix_sec, t.nsec);
  shifted = util::Add(shifted, -kMaxZoneOffset);
  util::Civil c = util::ToCivil(shifted);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The statement of `f`. Only fixed fragments enter the SQL text; every value
// is a parameter. It walks idx_anomalies_time (detected_at DESC) in either
// direction, so the newest rows come first without a sort, and `since`
// becomes a range on that index; the other filters are checked row by row
// along the walk. With -n 20 and common values it stops after a few dozen
// rows whatever the table's size.
Result<Statement> prepareFilter(sqlite3* db, const AnomalyFilter& f, bool sql_limit) {
  std::string sql = kAnomalyColumns;
  std::vector<std::string> where;
  if (!f.severities.empty()) {
    std::string in = "severity IN (?";
    for (size_t i = 1; i < f.severities.size(); ++i) in += ", ?";
    where.push_back(in + ")");
  }
  // The unary + keeps these two off idx_anomalies_repeat (collector, type,
  // summary, time), which would find every row of the collector and then
  // sort them all; the walk along the time index stops at the limit.
  if (!f.collector.empty()) where.push_back("+collector = ?");
  if (!f.type.empty()) where.push_back("+anomaly_type = ?");
  if (f.since) where.push_back("detected_at >= ?");
  if (f.unaccepted_only) where.push_back("id NOT IN (SELECT anomaly_id FROM acceptances)");
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += f.oldest_first ? " ORDER BY detected_at ASC" : " ORDER BY detected_at DESC";
  if (sql_limit) sql += " LIMIT ?";

  auto st = Statement::Prepare(db, sql);
  if (!st.has_value()) return st.error();
  for (const std::string& s : f.severities) st->Text(s);
  if (!f.collector.empty()) st->Text(f.collector);
  if (!f.type.empty()) st->Text(f.type);
  if (f.since) st->Text(lowerBoundText(*f.since));
  if (sql_limit) st->Int(f.limit);
  return st;
}

Status exec(sqlite3* db, const char* sql) {
  auto st = Statement::Prepare(db, sql);
  if (!st.has_value()) return st.error();
  return st->Run();
}

// The body of Anomalies::Accept, inside its transaction.
Status acceptInTransaction(sqlite3* db, const std::vector<Anomaly>& anomalies,
                           const BaselineEdit& edit) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Anomaly*>> by_collector;
  for (const Anomaly& a : anomalies) {
    auto& list = by_collector[a.collector];
    if (list.empty()) order.push_back(a.collector);
    list.push_back(&a);
  }
  const util::Time now = util::Now();
  for (const std::string& collector : order) {
    auto read = Statement::Prepare(db, "SELECT data_json FROM baseline WHERE collector = ?");
    if (!read.has_value()) return read.error();
    read->Text(collector);
    Result<bool> row = read->Step();
    if (!row.has_value()) return row.error();
    if (!*row) {
      return Status::Error(ErrorCode::kNotFound,
                           "no baseline for collector " + util::Quote(collector));
    }
    Result<std::string> data = edit(collector, read->ColumnText(0), by_collector[collector]);
    if (!data.has_value()) return data.error();
    auto write = Statement::Prepare(
        db, "UPDATE baseline SET data_json = ?, last_updated = ? WHERE collector = ?");
    if (!write.has_value()) return write.error();
    if (Status s = write->Text(*data).Time(now).Text(collector).Run(); !s) return s;
  }
  for (const Anomaly& a : anomalies) {
    auto ins = Statement::Prepare(db,
                                  "INSERT INTO acceptances (anomaly_id, collector, anomaly_type, "
                                  "summary, accepted_at) VALUES (?, ?, ?, ?, ?)");
    if (!ins.has_value()) return ins.error();
    if (Status s = ins->Text(a.id).Text(a.collector).Text(a.type).Text(a.summary).Time(now).Run();
        !s) {
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace

Result<std::optional<Anomaly>> Anomalies::Get(const std::string& id) {
  std::optional<Anomaly> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, std::string(kAnomalyColumns) + " WHERE id = ?");
    if (!st.has_value()) return st.error();
    st->Text(id);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    Anomaly a;
    if (Status r = internal::ReadAnomalyRow(*st, &a); !r.ok()) return r;
    out = std::move(a);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

Result<std::vector<Anomaly>> Anomalies::Find(const AnomalyFilter& filter) {
  std::vector<Anomaly> out;
  if (filter.limit == 0) return out;
  // With `since` some rows the SQL returns fail the exact check, so the
  // limit is counted here instead of in the SQL.
  const bool sql_limit = !filter.since.has_value();
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = prepareFilter(db, filter, sql_limit);
    if (!st.has_value()) return st.error();
    while (filter.limit < 0 || static_cast<int64_t>(out.size()) < filter.limit) {
      Result<bool> row = st->Step();
      if (!row.has_value()) return row.error();
      if (!*row) break;
      Anomaly a;
      if (Status r = internal::ReadAnomalyRow(*st, &a); !r.ok()) return r;
      if (filter.since && a.detected_at.Before(*filter.since)) continue;
      out.push_back(std::move(a));
    }
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

Status Anomalies::Accept(const std::vector<Anomaly>& anomalies, const BaselineEdit& edit) {
  return conn_.Run([&](sqlite3* db) -> Status {
    // IMMEDIATE takes the write lock at once: the baselines read below
    // cannot change under us before they are written back.
    if (Status s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
    Status s = acceptInTransaction(db, anomalies, edit);
    if (s) s = exec(db, "COMMIT");
    if (!s && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
    return s;
  });
}

Result<std::vector<Acceptance>> Anomalies::GetAcceptancesAfter(int64_t seq) {
  std::vector<Acceptance> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "SELECT id, anomaly_id, collector, anomaly_type, summary, "
                                 "accepted_at FROM acceptances WHERE id > ? ORDER BY id");
    if (!st.has_value()) return st.error();
    st->Int(seq);
    while (true) {
      Result<bool> row = st->Step();
      if (!row.has_value()) return row.error();
      if (!*row) return Status::Ok();
      Acceptance a;
      a.seq = st->ColumnInt(0);
      a.anomaly_id = st->ColumnText(1);
      a.collector = st->ColumnText(2);
      a.type = st->ColumnText(3);
      a.summary = st->ColumnText(4);
      Result<util::Time> at = st->ColumnTime(5);
      if (!at.has_value()) return at.error();
      a.accepted_at = std::move(at).value();
      out.push_back(std::move(a));
    }
  });
  if (!s.ok()) return s;
  return out;
}

Result<int64_t> Anomalies::GetLastAcceptanceSeq() {
  int64_t seq = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT COALESCE(MAX(id), 0) FROM acceptances");
    if (!st.has_value()) return st.error();
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (*row) seq = st->ColumnInt(0);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return seq;
}

}  // namespace quorvik::storage
