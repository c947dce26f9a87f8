#include "baseline/engine.h"

#include <fmt/format.h>

#include <optional>

#include "baseline/fold.h"

namespace quorvik::baseline {

namespace {

// One fold behind a common face, so the engine can stream any collector's
// rows through it.
class RowFold {
 public:
  virtual ~RowFold() = default;
  // Folds one stored snapshot text; an undecodable text is skipped.
  virtual void AddRow(std::string_view json) = 0;
  virtual std::string ToJson() const = 0;
};

class ProcessRowFold : public RowFold {
 public:
  void AddRow(std::string_view json) override { fold_.AddRow(json); }
  std::string ToJson() const override { return baseline::ToJson(fold_.Finish()); }
  ProcessBaseline Finish() const { return fold_.Finish(); }

 private:
  ProcessFold fold_;
};

// Decodes each row with the collector's own reader, then folds the record.
template <typename Fold, auto Parse>
class DecodingRowFold : public RowFold {
 public:
  void AddRow(std::string_view json) override {
    auto record = Parse(json);
    if (record) fold_.Add(*record);
  }
  std::string ToJson() const override { return baseline::ToJson(fold_.Finish()); }
  auto Finish() const { return fold_.Finish(); }

 private:
  Fold fold_;
};

using NetworkRowFold = DecodingRowFold<NetworkFold, &collector::ParseNetworkSnapshot>;
using FilesystemRowFold = DecodingRowFold<FilesystemFold, &collector::ParseFilesystemSnapshot>;
using CronRowFold = DecodingRowFold<CronFold, &collector::ParseCronSnapshot>;
using UsersRowFold = DecodingRowFold<UsersFold, &collector::ParseUsersSnapshot>;

std::unique_ptr<RowFold> foldFor(std::string_view name) {
  if (name == "process") return std::make_unique<ProcessRowFold>();
  if (name == "network") return std::make_unique<NetworkRowFold>();
  if (name == "filesystem") return std::make_unique<FilesystemRowFold>();
  if (name == "cron") return std::make_unique<CronRowFold>();
  if (name == "users") return std::make_unique<UsersRowFold>();
  return nullptr;
}

template <typename F>
auto foldRows(const std::vector<storage::Snapshot>& rows) {
  F fold;
  for (const auto& row : rows) fold.AddRow(row.data);
  return fold.Finish();
}

}  // namespace

Engine NewEngine(storage::Store& store) { return Engine(store); }

Status Engine::ComputeBaselines(
    const std::vector<std::unique_ptr<collector::Collector>>& collectors) {
  std::vector<std::string> names;
  names.reserve(collectors.size());
  for (const auto& c : collectors) names.emplace_back(c->Name());
  return ComputeBaselines(names);
}

Status Engine::ComputeBaselines(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    Status s = computeBaseline(name);
    if (!s.ok()) return Status::Wrap(fmt::format("compute baseline for {}", name), s);
  }
  return Status();
}

Status Engine::computeBaseline(std::string_view name) {
  const std::string collector(name);
  std::unique_ptr<RowFold> fold = foldFor(name);
  int64_t count = 0;
  std::optional<util::Time> first_seen;
  Status s = store_->ForEachSnapshot(collector, [&](const storage::Snapshot& row) {
    // The name is checked only once a row exists: a collector without rows
    // succeeds whatever its name.
    if (fold == nullptr) return Status::Error(fmt::format("unknown collector: {}", name));
    if (!first_seen) first_seen = row.collected_at;
    ++count;
    fold->AddRow(row.data);
    return Status();
  });
  if (!s.ok()) return s;
  if (count == 0) return Status();

  storage::Baseline b;
  b.collector = collector;
  b.data = fold->ToJson();
  b.snapshot_count = count;
  b.first_seen = *first_seen;
  b.last_updated = util::Now();
  return store_->SaveBaseline(b);
}

ProcessBaseline computeProcessBaseline(const std::vector<storage::Snapshot>& rows) {
  return foldRows<ProcessRowFold>(rows);
}
NetworkBaseline computeNetworkBaseline(const std::vector<storage::Snapshot>& rows) {
  return foldRows<NetworkRowFold>(rows);
}
FilesystemBaseline computeFilesystemBaseline(const std::vector<storage::Snapshot>& rows) {
  return foldRows<FilesystemRowFold>(rows);
}
CronBaseline computeCronBaseline(const std::vector<storage::Snapshot>& rows) {
  return foldRows<CronRowFold>(rows);
}
UsersBaseline computeUsersBaseline(const std::vector<storage::Snapshot>& rows) {
  return foldRows<UsersRowFold>(rows);
}

}  // namespace quorvik::baseline
