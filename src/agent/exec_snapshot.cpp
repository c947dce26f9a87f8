/*
 * Merges executables that have come and gone into the process list of a scan. The wrapper runs the
 * inner collector first, then takes the source's batch, puts entries left from failed scans in
 * front of it and logs the losses. On success the merged batch goes to AddExitedExecutables, which
 * filters it against the listed processes; on failure it is held in the wrapper until a later call
 * succeeds.
 */
#include "agent/exec_snapshot.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "collector/hostfs.h"
#include "util/log.h"

namespace quorvik::agent {

void AddExitedExecutables(collector::ProcessSnapshot* snap, std::vector<ExecSeen> seen) {
  if (seen.empty()) return;
  std::unordered_set<std::string> known;
  known.reserve(snap->processes.size() + seen.size());
  for (const auto& p : snap->processes) known.insert(p.binary_path);
  for (ExecSeen& e : seen) {
    // The insert both tests and records the path, so a second entry for it later in seen is
    // skipped too.
    if (e.path.empty() || !known.insert(e.path).second) continue;
    collector::ProcessInfo info;
    info.pid = e.pid;
    // The name must be taken before the next line moves the path away.
    info.name = collector::hostfs::LastPathElement(e.path);
    info.binary_path = std::move(e.path);
    info.cmdline = std::move(e.cmdline);
    info.ppid = e.ppid;
    info.parent_path = std::move(e.parent_path);
    info.exited = true;
    snap->processes.push_back(std::move(info));
  }
}

namespace {

class execAwareCollector : public collector::Collector {
 public:
  execAwareCollector(std::unique_ptr<collector::Collector> process,
                     std::shared_ptr<ExecSource> source)
      : process_(std::move(process)), source_(std::move(source)) {}

  std::string_view Name() const override { return process_->Name(); }

  Result<collector::SnapshotRecord> Collect(util::Context& ctx) override {
    auto rec = process_->Collect(ctx);
    // Taken after the walk of /proc: whatever ran before the walk ended is
    // either listed there or in this batch.
    ExecBatch batch = source_->TakeSeen();
    if (!carried_.empty()) {
      // Older entries stay in front, so when a path occurs in both batches the earlier process is
      // the one reported.
      for (auto& e : batch.seen) carried_.push_back(std::move(e));
      batch.seen = std::move(carried_);
      carried_.clear();
    }
    batch.over_limit += carried_lost_;
    carried_lost_ = 0;
    if (std::string line = ExecLossLine(batch); !line.empty()) util::LogLine(line);
    if (!rec) {
      // Nothing is stored for this scan; the next snapshot gets them.
      if (batch.seen.size() > kMaxExecPaths) {
        // Carrying 6000 entries and taking 7000 more gives 13000, so the newest 3000 are cut and
        // counted in the next loss line. Only this count is carried, as the batch's other losses
        // are already logged.
        carried_lost_ = batch.seen.size() - kMaxExecPaths;
        batch.seen.resize(kMaxExecPaths);
      }
      carried_ = std::move(batch.seen);
      return rec;
    }
    if (auto* snap = rec->GetIf<collector::ProcessSnapshot>()) {
      AddExitedExecutables(snap, std::move(batch.seen));
    }
    return rec;
  }

 private:
  std::unique_ptr<collector::Collector> process_;
  std::shared_ptr<ExecSource> source_;
  std::vector<ExecSeen> carried_;
  uint64_t carried_lost_ = 0;
};

}  // namespace

std::unique_ptr<collector::Collector> WithExecutablesSeen(
    std::unique_ptr<collector::Collector> process, std::shared_ptr<ExecSource> source) {
  return std::make_unique<execAwareCollector>(std::move(process), std::move(source));
}

}  // namespace quorvik::agent
