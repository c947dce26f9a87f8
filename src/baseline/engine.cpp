#include "baseline/engine.h"

#include <fmt/format.h>

namespace quorvik::baseline {

namespace {

Status unknownCollector(std::string_view name) {
  return Status::Error(fmt::format("unknown collector: {}", name));
}

}  // namespace

Engine NewEngine(storage::Store& store, AccumulatorFactory new_fold) {
  return Engine(store, new_fold);
}

Status Engine::SaveLearningSnapshot(util::Context* ctx, const std::string& name,
                                    const std::string& json) {
  Result<Running*> caught = catchUp(name, ctx);
  if (!caught || (*caught)->acc == nullptr) {
    // Rows wait to be folded (or cannot be): this one waits with them.
    return store_->Snapshots().Save(name, json);
  }
  Running* r = *caught;
  r->acc->AddRow(json);
  // One row a minute: the parser's buffers are not worth keeping between.
  r->acc->Trim();
  std::string data;
  storage::FoldStep step;
  step.expected_last_id = r->last_id;
  step.snapshot_count = r->count + 1;
  if (r->acc->TakeChanged() || r->last_id == 0) {
    data = r->acc->ToJson();
    step.data = &data;
  }
  auto saved = store_->Baselines().SaveSnapshotFolded(name, json, step);
  if (!saved || !saved->folded) {
    // The accumulator holds a row that its stored fold does not: start
    // again from the store at the next call.
    running_.erase(name);
    if (!saved) return saved.error();
    return Status();
  }
  r->count = step.snapshot_count;
  r->last_id = saved->id;
  if (r->first_id == 0) r->first_id = saved->id;
  return Status();
}

Status Engine::loadRunning(const std::string& name, Running* r) {
  auto stored = store_->Baselines().GetRunningFold(name, /*with_data=*/true);
  if (!stored) return stored.error();
  if (!stored->has_value()) return Status();
  const storage::RunningFold& f = **stored;
  if (f.first_row_kept && r->acc != nullptr && r->acc->Restore(f.data).ok()) {
    r->count = f.snapshot_count;
    r->first_id = f.first_snapshot_id;
    r->last_id = f.last_snapshot_id;
    return Status();
  }
  // Its rows are gone (a reset) or its text does not read: fold the
  // stored rows from the start instead.
  r->acc = new_fold_(name);
  return store_->Baselines().DeleteRunningFold(name);
}

Result<Engine::Running*> Engine::catchUp(const std::string& name, util::Context* ctx) {
  auto it = running_.find(name);
  if (it == running_.end()) {
    Running fresh;
    fresh.acc = new_fold_(name);
    if (Status s = loadRunning(name, &fresh); !s.ok()) return s;
    it = running_.emplace(name, std::move(fresh)).first;
  }
  Running* r = &it->second;
  const int64_t mark = r->last_id;
  Status walk = store_->Snapshots().ForEachAfter(name, mark, [&](const storage::Snapshot& row) {
    if (r->acc == nullptr) return unknownCollector(name);
    // Checked between rows: folding a large old database must not hold up
    // a stop.
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    r->acc->AddRow(row.data);
    ++r->count;
    if (r->first_id == 0) r->first_id = row.id;
    r->last_id = row.id;
    return Status();
  });
  if (r->last_id != mark) {
    if (r->acc != nullptr) r->acc->Trim();
    // Keep what was folded, finished or not.
    storage::RunningFold f;
    f.collector = name;
    f.snapshot_count = r->count;
    f.first_snapshot_id = r->first_id;
    f.last_snapshot_id = r->last_id;
    f.data = r->acc->ToJson();
    (void)r->acc->TakeChanged();
    if (Status s = store_->Baselines().SaveRunningFold(f); !s.ok()) {
      running_.erase(it);
      return s;
    }
  }
  if (!walk.ok()) return walk;
  return r;
}

Status Engine::ComputeBaselines(
    const std::vector<std::unique_ptr<collector::Collector>>& collectors, util::Context* ctx) {
  std::vector<std::string> names;
  names.reserve(collectors.size());
  for (const auto& c : collectors) names.emplace_back(c->Name());
  return ComputeBaselines(names, ctx);
}

Status Engine::ComputeBaselines(const std::vector<std::string>& names, util::Context* ctx) {
  for (const auto& name : names) {
    Status s = computeBaseline(name, ctx);
    if (!s.ok()) return Status::Wrap(fmt::format("compute baseline for {}", name), s);
  }
  return Status();
}

Status Engine::computeBaseline(std::string_view name_view, util::Context* ctx) {
  const std::string name(name_view);
  // The stored fold is read back for its first row's time; one that moved
  // under this engine meanwhile is read again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<Running*> caught = catchUp(name, ctx);
    if (!caught) return caught.error();
    Running* r = *caught;
    if (r->count == 0) return Status();
    auto stored = store_->Baselines().GetRunningFold(name, /*with_data=*/false);
    if (!stored) return stored.error();
    if (!stored->has_value() || (*stored)->last_snapshot_id != r->last_id) {
      running_.erase(name);
      continue;
    }
    storage::Baseline b;
    b.collector = name;
    b.data = r->acc->ToJson();
    b.snapshot_count = r->count;
    b.first_seen = (*stored)->first_seen;
    b.last_updated = util::Now();
    return store_->Baselines().Save(b);
  }
  return Status::Error(fmt::format("running fold of {} keeps changing", name));
}

Status Engine::DropRunningFolds() {
  running_.clear();
  return store_->Baselines().DropRunningFolds();
}

}  // namespace quorvik::baseline
