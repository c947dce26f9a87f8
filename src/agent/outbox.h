// The outbox: everything the cloud receiver has not yet confirmed goes out
// from the store, so that a finding made while the stream was down, or lost
// on its way, is sent later instead of never.
//
// Anomalies are stored with synced 0. The drain task sends those, oldest
// first, in "qv_anomalies" messages of at most 500, and marks a message's
// anomalies synced once the receiver has confirmed it read past the message
// (a ping after the message, answered by its pong). A crash between the
// confirmation and the mark sends them again after the restart: delivery is
// at least once, and receivers de-duplicate by "id". Baselines computed and
// not yet sent (the state key "baselines_sent_at" is empty) go first, after
// a connect.
//
// Threads. The drain runs on a task of its own (Start), woken after every
// scan and at every connect; it never holds the scan mutex while it sends,
// only for the short reads and the write of "baselines_sent_at". Wake,
// Stored and Pending are safe from any thread. Pass is for tests and for
// the drain task only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/state.h"
#include "storage/sqlite.h"
#include "util/context.h"
#include "util/status.h"

namespace quorvik::agent {

// What the outbox needs of the cloud stream: the stream client in the
// agent, a fake in tests. Called from the drain task only.
class CloudSink {
 public:
  virtual ~CloudSink() = default;
  virtual bool IsConnected() = 0;
  virtual Status SendBaseline(const std::string& collector, const std::string& baseline_json,
                              int64_t snapshot_count, const std::string& learning_started,
                              const std::string& learning_completed) = 0;
  virtual Status SendAnomalies(const std::string& anomalies_json) = 0;
  // Ok once the receiver has read everything sent so far.
  virtual Status Confirm(const util::ContextPtr& ctx) = 0;
};

struct OutboxOptions {
  // Anomalies per "qv_anomalies" message.
  int64_t batch = 500;
  // The shortest time between two messages: at most 10 a second, so a
  // long backlog does not flood the receiver.
  std::chrono::nanoseconds min_gap = std::chrono::milliseconds(100);
  // Anomalies that could not be stored, held in memory for the stream; the
  // oldest go beyond this.
  size_t max_unsaved = 10000;
};

class Outbox {
 public:
  // `collectors` are the enabled collectors' names in their fixed order
  // (the order of the baseline messages). The store, the sink and the state
  // must outlive the outbox.
  Outbox(storage::Store& store, CloudSink& sink, AgentState* state,
         std::vector<std::string> collectors, OutboxOptions opts = {});
  // Stops the drain task if it runs.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Counts the unsent anomalies in the store and starts the drain task; it
  // ends when `ctx` is cancelled (then Stop joins it).
  void Start(const util::ContextPtr& ctx);
  // Cancels the drain task and waits for it; an unconfirmed message stays
  // unsynced. Safe to call twice.
  void Stop();

  // Asks the drain task for a pass: after a scan, after a connect.
  void Wake();
  // A scan stored `n` new anomalies (for Pending).
  void Stored(int64_t n);
  // Anomalies that could not be stored: sent once, ahead of the stored
  // ones, and forgotten once confirmed (there is no row to mark).
  void HandOffUnsaved(std::vector<storage::Anomaly> list);

  // The number of anomalies not yet confirmed by the receiver: unsynced
  // rows plus unsaved ones. Cheap (one atomic read).
  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }

  // One pass, on the calling thread: the baselines when due, then the
  // anomalies until none is left, the stream is down, a send or its
  // confirmation fails, or `ctx` is cancelled.
  void Pass(const util::ContextPtr& ctx);

 private:
  void run(const util::ContextPtr& ctx);
  // Waits until the previous message is `min_gap` old; false if cancelled.
  bool pace(const util::ContextPtr& ctx);
  // false when the drain must stop.
  bool sendBaselinesIfDue(const util::ContextPtr& ctx);
  // false when the drain must stop.
  bool sendUnsaved(const util::ContextPtr& ctx);
  bool sendStoredBatch(const util::ContextPtr& ctx, bool* more);
  bool markSynced(const std::vector<std::string>& ids);
  void recount();

  // Constant after construction.
  storage::Store& store_;
  CloudSink& sink_;
  AgentState* state_;
  const std::vector<std::string> collectors_;
  const OutboxOptions opts_;

  std::atomic<int64_t> pending_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;                     // guarded by mu_
  std::vector<storage::Anomaly> unsaved_;  // guarded by mu_

  // Drain task only.
  std::chrono::steady_clock::time_point last_send_{};
  // Confirmed but not yet marked (the mark failed): never sent again in
  // this run, marked before anything else is sent.
  std::vector<std::string> unmarked_;

  util::ContextPtr ctx_;  // the drain task's own, set by Start
  std::thread task_;
};

}  // namespace quorvik::agent
