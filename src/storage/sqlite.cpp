#include "storage/sqlite.h"

namespace quorvik::storage {

Store::Store(std::unique_ptr<Connection> conn)
    : conn_(std::move(conn)),
      snapshots_(*conn_),
      baselines_(*conn_),
      anomalies_(*conn_),
      state_(*conn_),
      maintenance_(*conn_) {}

Result<std::unique_ptr<Store>> Store::wrap(Result<std::unique_ptr<Connection>> conn) {
  if (!conn) return conn.error();
  return std::unique_ptr<Store>(new Store(std::move(conn).value()));
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  return wrap(Connection::Open(path));
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const std::string& path) {
  return wrap(Connection::OpenReadOnly(path));
}

Result<std::unique_ptr<Store>> Store::OpenForReading(const std::string& path) {
  return wrap(Connection::OpenForReading(path));
}

Status Store::RestartLearning(const std::optional<util::Time>& started_at) {
  // The deletions come first: a mode of "learning" over baselines that are
  // still there would fold the old period's rows into the new one.
  if (Status st = baselines_.Reset(); !st) return Status::Wrap("reset baseline", st);
  if (Status st = state_.SetMode(kModeLearning); !st) return st;
  if (started_at) return state_.SetLearningStartedAt(*started_at);
  if (Status st = state_.SetLearningStartedAtText(""); !st) return st;
  return state_.ClearLearningCompletedAt();
}

}  // namespace quorvik::storage
