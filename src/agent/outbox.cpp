/*
 * Delivers findings to the cloud sink in passes run by one background thread. A pass sends due
 * baselines, then marks ids left from an earlier failed mark, then sends the anomalies held in
 * memory and last those in the store; a step that returns false ends the pass, and the next pass
 * takes up what it left. Rows are marked and memory entries dropped only after Confirm succeeds,
 * so a failure repeats a message rather than losing it. Callers reach the thread through the woken
 * flag and the unsaved list, both under mu_, and an atomic pending counter.
 */
#include "agent/outbox.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/log.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::agent {

namespace {

using util::EscapeControl;
using util::Logf;

std::vector<std::string> idsOf(const std::vector<storage::Anomaly>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& a : list) ids.push_back(a.id);
  return ids;
}

// One baseline message as read under the scan mutex.
struct BaselineMessage {
  std::string collector;
  std::string data;
  int64_t snapshot_count = 0;
};

}  // namespace

Outbox::Outbox(storage::Store& store, CloudSink& sink, AgentState* state,
               std::vector<std::string> collectors, OutboxOptions opts)
    : store_(store), sink_(sink), state_(state), collectors_(std::move(collectors)), opts_(opts) {}

Outbox::~Outbox() { Stop(); }

void Outbox::Start(const util::ContextPtr& ctx) {
  // Counted before the thread exists, so Pending already covers rows left by earlier runs when
  // Start returns.
  recount();
  ctx_ = util::Context::WithCancel(ctx);
  // The task's waits end at once on cancellation.
  ctx_->OnDone([this] {
    // Under mu_ the notification cannot fall between the wait's check of its predicate and its
    // going to sleep; lost there, it would leave the join in Stop hanging.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  task_ = std::thread([this] { run(ctx_); });
}

void Outbox::Stop() {
  if (!task_.joinable()) return;
  ctx_->Cancel();
  task_.join();
}

void Outbox::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Outbox::Stored(int64_t n) { pending_.fetch_add(n, std::memory_order_relaxed); }

void Outbox::HandOffUnsaved(std::vector<storage::Anomaly> list) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t added = 0;
  for (auto& a : list) {
    // With a bound of 3 and four items handed to an empty list, added runs 1, 2, 3, then 2 and 3
    // again, matching the three kept.
    if (unsaved_.size() >= opts_.max_unsaved) {
      // Memory is bounded: past the limit the oldest goes (it was logged).
      unsaved_.erase(unsaved_.begin());
      --added;
    }
    unsaved_.push_back(std::move(a));
    ++added;
  }
  pending_.fetch_add(added, std::memory_order_relaxed);
}

void Outbox::recount() {
  auto count = store_.Anomalies().UnsyncedCount();
  if (!count) return;  // keep the running figure
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites the running figure: marking 1234 rows never announced through Stored takes it to
  // -1234, and this brings it back to 0.
  pending_.store(*count + static_cast<int64_t>(unsaved_.size()), std::memory_order_relaxed);
}

void Outbox::run(const util::ContextPtr& ctx) {
  while (!ctx->Done()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return woken_ || ctx->Done(); });
      // Cleared before the pass, so a Wake during the pass leads to another; several wakes in
      // between merge into one.
      woken_ = false;
    }
    if (ctx->Done()) return;
    Pass(ctx);
  }
}

bool Outbox::pace(const util::ContextPtr& ctx) {
  auto next =
      last_send_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.min_gap);
  auto now = std::chrono::steady_clock::now();
  if (next > now && ctx->WaitFor(next - now)) return false;
  // Stamped before the send, so time spent sending and confirming counts towards the gap: at 100
  // ms, a call 30 ms after the last stamp waits 70 ms.
  last_send_ = std::chrono::steady_clock::now();
  return !ctx->Done();
}

void Outbox::Pass(const util::ContextPtr& ctx) {
  if (!sink_.IsConnected()) return;
  if (!sendBaselinesIfDue(ctx)) return;
  if (!unmarked_.empty()) {
    // These rows still read as unsynced, so reading the store first would send them again. They
    // are moved out because markSynced refills unmarked_ when it fails.
    std::vector<std::string> ids = std::move(unmarked_);
    unmarked_.clear();
    if (!markSynced(ids)) return;
  }
  if (!sendUnsaved(ctx)) return;
  bool more = true;
  while (more && !ctx->Done() && sink_.IsConnected()) {
    if (!sendStoredBatch(ctx, &more)) return;
  }
  if (!more) recount();
}

bool Outbox::sendBaselinesIfDue(const util::ContextPtr& ctx) {
  std::vector<BaselineMessage> messages;
  std::string started, completed;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state_->scan_mu);
    // While learning there is nothing to send, whatever the table holds.
    if (state_->mode != kModeMonitoring) return true;
    auto sent = store_.State().BaselinesSentAtText();
    if (!sent || !sent->empty()) return true;
    generation = state_->baselines_generation;
    auto s = store_.State().LearningStartedAtText();
    auto c = store_.State().LearningCompletedAtText();
    started = s ? *s : "";
    completed = c ? *c : "";
    for (const std::string& name : collectors_) {
      auto b = store_.Baselines().Get(name);
      if (!b || !b->has_value()) continue;
      // The rows folded into it: most of them are no longer stored.
      int64_t count = (*b)->snapshot_count;
      messages.push_back({name, std::move((*b)->data), count});
    }
  }
  if (messages.empty()) return true;
  for (const auto& m : messages) {
    if (!pace(ctx)) return false;
    if (Status st = sink_.SendBaseline(m.collector, m.data, m.snapshot_count, started, completed);
        !st) {
      Logf("Cloud sync baseline {} error: {}", m.collector, EscapeControl(st.message()));
      return false;
    }
  }
  // One confirmation covers all the baselines; if it or a send fails, the whole set goes again
  // next pass.
  if (Status st = sink_.Confirm(ctx); !st) {
    if (!ctx->Done()) Logf("Cloud sync baselines not confirmed: {}", EscapeControl(st.message()));
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->scan_mu);
  // A reset or a new computation since they were read: those go next time.
  if (state_->baselines_generation != generation) return true;
  (void)store_.State().SetBaselinesSentAt(util::Now());
  return true;
}

bool Outbox::sendUnsaved(const util::ContextPtr& ctx) {
  for (;;) {
    std::vector<storage::Anomaly> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t n = std::min(unsaved_.size(), static_cast<size_t>(opts_.batch));
      // Copied, not moved: the entries stay in the list until confirmed, so a failed send loses
      // nothing.
      batch.assign(unsaved_.begin(), unsaved_.begin() + static_cast<ptrdiff_t>(n));
    }
    if (batch.empty()) return true;
    if (!pace(ctx)) return false;
    if (Status st = sink_.SendAnomalies(storage::ToJson(batch)); !st) {
      Logf("Cloud sync anomalies error: {}", EscapeControl(st.message()));
      return false;
    }
    if (Status st = sink_.Confirm(ctx); !st) {
      if (!ctx->Done()) Logf("Cloud sync anomalies not confirmed: {}", EscapeControl(st.message()));
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Whatever was handed off meanwhile stays; what went past the bound
    // meanwhile is already gone.
    std::set<std::string> sent;
    for (const auto& a : batch) sent.insert(a.id);
    // Matched by id because positions shift: with a bound of 3, handing off d while a, b, c are
    // being sent evicts a, and erasing the first three would lose d unsent. Only b and c are
    // dropped, so pending_ falls by 2.
    size_t drop =
        std::erase_if(unsaved_, [&](const storage::Anomaly& a) { return sent.count(a.id) > 0; });
    pending_.fetch_sub(static_cast<int64_t>(drop), std::memory_order_relaxed);
  }
}

bool Outbox::sendStoredBatch(const util::ContextPtr& ctx, bool* more) {
  auto batch = store_.Anomalies().GetUnsynced(opts_.batch);
  if (!batch) {
    Logf("Cloud sync anomalies error: read unsent anomalies: {}",
         EscapeControl(batch.error().message()));
    return false;
  }
  // Reached when nothing waits, or when the backlog was an exact multiple of the batch: 1000 rows
  // give two full messages of 500, then an empty read.
  if (batch->empty()) {
    *more = false;
    return true;
  }
  *more = static_cast<int64_t>(batch->size()) == opts_.batch;
  if (!pace(ctx)) return false;
  if (Status st = sink_.SendAnomalies(storage::ToJson(*batch)); !st) {
    Logf("Cloud sync anomalies error: {}", EscapeControl(st.message()));
    return false;
  }
  if (Status st = sink_.Confirm(ctx); !st) {
    if (!ctx->Done()) Logf("Cloud sync anomalies not confirmed: {}", EscapeControl(st.message()));
    return false;
  }
  return markSynced(idsOf(*batch));
}

bool Outbox::markSynced(const std::vector<std::string>& ids) {
  auto changed = store_.Anomalies().MarkSynced(ids);
  if (!changed) {
    // Confirmed: they must not go again in this run. Kept to be marked
    // first at the next pass; nothing else is sent until then.
    Logf("Cloud sync anomalies error: mark synced: {}", EscapeControl(changed.error().message()));
    unmarked_ = ids;
    return false;
  }
  pending_.fetch_sub(*changed, std::memory_order_relaxed);
  return true;
}

}  // namespace quorvik::agent
