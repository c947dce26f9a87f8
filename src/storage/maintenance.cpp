// Keeping the file small: the retention clean-up, thinning old snapshots
// out, and giving freed pages back to the file system.
#include "storage/maintenance.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/connection.h"
#include "storage/statement.h"

namespace quorvik::storage {

namespace {

using internal::DbError;
using internal::Statement;

// Rows removed per transaction: small enough that a stop or another
// process's write never waits long behind one batch of large rows.
constexpr size_t kThinBatch = 32;

// Free space worth giving back to the file system.
constexpr int64_t kReleaseAtLeast = 1 << 20;

struct Candidate {
  int64_t id;
  std::string collector;
  std::string hour;  // "YYYY-MM-DD HH" of its collection time (UTC)
};

// What a collector's rows must keep whatever their age.
struct Guard {
  int64_t newest = 0;      // the detector reads the newest row
  int64_t fold_first = 0;  // the running fold's first row (its first_seen)
  int64_t fold_last = -1;  // rows above it are not folded yet; -1: no fold
};

Status readCandidates(sqlite3* db, util::Duration keep_all, std::vector<Candidate>* out) {
  // The time index carries collected_at and the row id, and the collector
  // sits before the large JSON text in each row: neither is read.
  auto st = Statement::Prepare(db,
                               "SELECT id, collector, substr(collected_at, 1, 13) FROM snapshots "
                               "INDEXED BY idx_snapshots_time WHERE collected_at < ?");
  if (!st.has_value()) return st.error();
  st->Time(internal::CutoffBefore(keep_all, /*utc=*/true));
  while (true) {
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    out->push_back(Candidate{st->ColumnInt(0), st->ColumnText(1), st->ColumnText(2)});
  }
}

Status readGuards(sqlite3* db, std::map<std::string, Guard, std::less<>>* out) {
  auto newest =
      Statement::Prepare(db, "SELECT collector, MAX(id) FROM snapshots GROUP BY collector");
  if (!newest.has_value()) return newest.error();
  while (true) {
    Result<bool> row = newest->Step();
    if (!row.has_value()) return row.error();
    if (!*row) break;
    (*out)[newest->ColumnText(0)].newest = newest->ColumnInt(1);
  }
  auto folds = Statement::Prepare(
      db, "SELECT collector, first_snapshot_id, last_snapshot_id FROM running_folds");
  if (!folds.has_value()) return folds.error();
  while (true) {
    Result<bool> row = folds->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    Guard& g = (*out)[folds->ColumnText(0)];
    g.fold_first = folds->ColumnInt(1);
    g.fold_last = folds->ColumnInt(2);
  }
}

}  // namespace

Status Maintenance::Cleanup(util::Duration snapshot_retention, util::Duration anomaly_retention) {
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    // collected_at holds UTC texts: the cutoff must be UTC text too.
    auto st = Statement::Prepare(db, "DELETE FROM snapshots WHERE collected_at < ?");
    if (!st.has_value()) return st.error();
    return st->Time(internal::CutoffBefore(snapshot_retention, /*utc=*/true)).Run();
  });
  if (!s.ok()) return Status::Wrap("cleanup snapshots", s);
  s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "DELETE FROM anomalies WHERE synced = 1 AND detected_at < ?");
    if (!st.has_value()) return st.error();
    Status pruned = st->Time(internal::CutoffBefore(anomaly_retention, /*utc=*/false)).Run();
    if (pruned.ok()) conn_.AdjustAnomalyCount(-sqlite3_changes(db));
    return pruned;
  });
  if (!s.ok()) return Status::Wrap("cleanup anomalies", s);
  return Status::Ok();
}

Result<int64_t> Maintenance::ThinSnapshots(util::Duration keep_all, bool folded_only,
                                           util::Context* ctx) {
  std::vector<int64_t> doomed;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    std::vector<Candidate> rows;
    if (Status r = readCandidates(db, keep_all, &rows); !r.ok()) return r;
    std::map<std::string, Guard, std::less<>> guards;
    if (Status r = readGuards(db, &guards); !r.ok()) return r;
    // The first row of each hour per collector stays: the lowest id, as
    // ids grow with the collection time.
    std::map<std::pair<std::string, std::string>, int64_t> first_of_hour;
    for (const Candidate& c : rows) {
      auto [it, fresh] = first_of_hour.try_emplace({c.collector, c.hour}, c.id);
      if (!fresh && c.id < it->second) it->second = c.id;
    }
    for (const Candidate& c : rows) {
      if (first_of_hour[{c.collector, c.hour}] == c.id) continue;
      const Guard& g = guards[c.collector];
      if (c.id >= g.newest || c.id == g.fold_first) continue;
      if (folded_only && c.id > g.fold_last) continue;
      doomed.push_back(c.id);
    }
    return Status::Ok();
  });
  if (!s.ok()) return s;

  int64_t removed = 0;
  for (size_t at = 0; at < doomed.size(); at += kThinBatch) {
    if (ctx != nullptr && ctx->Done()) break;
    s = conn_.Run([&](sqlite3* db) -> Status {
      if (int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
          rc != SQLITE_OK) {
        return DbError(db, rc);
      }
      Status r;
      for (size_t i = at; r.ok() && i < doomed.size() && i < at + kThinBatch; ++i) {
        auto st = Statement::Prepare(db, "DELETE FROM snapshots WHERE id = ?");
        r = st.has_value() ? st->Int(doomed[i]).Run() : st.error();
      }
      if (r.ok()) {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) r = DbError(db, rc);
      }
      if (!r.ok() && !sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      return r;
    });
    if (!s.ok()) return s;
    removed += static_cast<int64_t>(std::min(kThinBatch, doomed.size() - at));
  }
  return removed;
}

}  // namespace quorvik::storage

namespace quorvik::storage {

namespace {

Status pragmaInt(sqlite3* db, const char* sql, int64_t* out) {
  auto st = Statement::Prepare(db, sql);
  if (!st.has_value()) return st.error();
  Result<bool> row = st->Step();
  if (!row.has_value()) return row.error();
  *out = *row ? st->ColumnInt(0) : 0;
  return Status::Ok();
}

Status spaceOf(sqlite3* db, Maintenance::SpaceUse* out) {
  int64_t mode = 0;
  if (Status s = pragmaInt(db, "PRAGMA page_size", &out->page_size); !s.ok()) return s;
  if (Status s = pragmaInt(db, "PRAGMA page_count", &out->pages); !s.ok()) return s;
  if (Status s = pragmaInt(db, "PRAGMA freelist_count", &out->free_pages); !s.ok()) return s;
  if (Status s = pragmaInt(db, "PRAGMA auto_vacuum", &mode); !s.ok()) return s;
  out->auto_vacuum = static_cast<int>(mode);
  return Status::Ok();
}

Status truncateLog(sqlite3* db) {
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Another process reading keeps the log; it is emptied at a later turn.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return DbError(db, rc);
  return Status::Ok();
}

// SQLite's default, in force everywhere else.
constexpr int kAutoCheckpointPages = 1000;

// Interrupts what runs on `db` once `ctx` is done, for as long as it lives:
// writing the log back into the file offers no progress callback, but it
// stops between pages on an interrupt.
class InterruptWhenDone {
 public:
  InterruptWhenDone(util::Context* ctx, sqlite3* db) : target_(std::make_shared<Target>()) {
    target_->db = db;
    util::ContextPtr parent = ctx != nullptr ? ctx->weak_from_this().lock() : nullptr;
    if (parent == nullptr) return;  // only shared contexts can be watched
    // A child of ctx: its registration goes when it does.
    watch_ = util::Context::WithCancel(parent);
    std::weak_ptr<Target> weak = target_;
    watch_->OnDone([weak] {
      if (auto t = weak.lock()) {
        std::lock_guard<std::mutex> lock(t->mu);
        if (t->db != nullptr) sqlite3_interrupt(t->db);
      }
    });
  }
  ~InterruptWhenDone() {
    std::lock_guard<std::mutex> lock(target_->mu);
    target_->db = nullptr;
  }
  InterruptWhenDone(const InterruptWhenDone&) = delete;
  InterruptWhenDone& operator=(const InterruptWhenDone&) = delete;

 private:
  struct Target {
    std::mutex mu;
    sqlite3* db = nullptr;  // null once the guard is gone
  };
  std::shared_ptr<Target> target_;
  util::ContextPtr watch_;
};

}  // namespace

Result<Maintenance::SpaceUse> Maintenance::Space() {
  SpaceUse out;
  Status s = conn_.Run([&](sqlite3* db) { return spaceOf(db, &out); });
  if (!s.ok()) return s;
  return out;
}

Status Maintenance::ReleaseFreePages() {
  return conn_.Run([&](sqlite3* db) -> Status {
    SpaceUse use;
    if (Status s = spaceOf(db, &use); !s.ok()) return s;
    // A few free pages are reused by the next scan's rows: giving them back
    // and checkpointing for them every scan would only cost time.
    if (use.auto_vacuum != 2 || use.free_pages * use.page_size < kReleaseAtLeast) {
      return Status::Ok();
    }
    int rc = sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return DbError(db, rc);
    return truncateLog(db);
  });
}

Status Maintenance::ConvertToIncrementalVacuum(util::Context* ctx) {
  return conn_.Run([&](sqlite3* db) -> Status {
    int rc = sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return DbError(db, rc);
    InterruptWhenDone interrupt(ctx, db);
    if (ctx != nullptr) {
      sqlite3_progress_handler(
          db, 100, [](void* c) { return static_cast<util::Context*>(c)->Done() ? 1 : 0; }, ctx);
    }
    // The rewrite commits the whole file into the log. Written back at that
    // commit (an automatic checkpoint), it could not be interrupted: it is
    // written back below instead, where a stop can cut it short.
    sqlite3_wal_autocheckpoint(db, 0);
    rc = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(db, kAutoCheckpointPages);
    if (rc != SQLITE_OK) return DbError(db, rc);
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc == SQLITE_INTERRUPT) {
      // Stopping: the converted file is safe in the log, which the next
      // start writes back. Closing would write it back now, uninterrupted.
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      return Status::Ok();
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return DbError(db, rc);
    return Status::Ok();
  });
}

}  // namespace quorvik::storage
