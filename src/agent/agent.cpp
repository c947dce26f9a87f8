#include "agent/agent.h"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/exec_snapshot.h"
#include "agent/exec_watch.h"
#include "agent/instance_lock.h"
#include "agent/metrics.h"
#include "agent/signal_watcher.h"
#include "baseline/engine.h"
#include "cloud/stream.h"
#include "collector/collector.h"
#include "collector/process.h"
#include "config/config.h"
#include "config/paths.h"
#include "detector/detector.h"
#include "packages/dpkg.h"
#include "registry/registry.h"
#include "storage/sqlite.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::agent {

Status CheckTimings(const config::Config& cfg) {
  if (cfg.ScanInterval < kMinScanInterval) {
    return Status::Error(fmt::format("invalid scan interval {}: must be at least {}",
                                     util::FormatDuration(cfg.ScanInterval),
                                     util::FormatDuration(kMinScanInterval)));
  }
  // A negative period would make every monitoring scan prune all snapshots.
  if (cfg.LearningDuration < 0) {
    return Status::Error(fmt::format("invalid learning duration {}: must not be negative",
                                     util::FormatDuration(cfg.LearningDuration)));
  }
  return Status::Ok();
}

Result<std::string> determineMode(storage::Store& store) {
  storage::State& state = store.State();
  Result<std::string> mode = state.Mode();
  if (!mode) return mode.error();
  if (*mode == kModeMonitoring) return std::string(kModeMonitoring);
  if (*mode == kModeLearning) {
    Result<std::string> started = state.LearningStartedAtText();
    if (!started) return started.error();
    if (started->empty()) {
      if (Status st = state.SetLearningStartedAt(util::Now()); !st) return st;
    }
    return std::string(kModeLearning);
  }
  if (Status st = state.SetMode(kModeLearning); !st) return st;
  if (Status st = state.SetLearningStartedAt(util::Now()); !st) return st;
  return std::string(kModeLearning);
}

detector::Options detectorOptions(const config::Config& cfg) {
  detector::Options o;
  o.report_new_files = cfg.Filesystem.ReportNewFiles;
  o.report_inbound_sources = cfg.Network.ReportInboundSources;
  o.accept_package_changes = cfg.Filesystem.AcceptPackageChanges;
  return o;
}

void resetFromCloud(storage::Store& store, AgentState* state) {
  util::Time now = util::Now();
  {
    // One reset turns detection off for a whole learning period: a flood of
    // orders, or forged ones, must not keep the agent blind. Decided
    // without the scan mutex, so that ignored orders never wait for a scan.
    std::lock_guard<std::mutex> lock(state->reset_mu);
    if (!state->last_reset_loaded) {
      state->last_reset_loaded = true;
      auto stored = store.State().CloudResetAt();
      if (stored && *stored) state->last_reset = **stored;
    }
    if (state->last_reset) {
      util::Duration since = util::Sub(now, *state->last_reset);
      // A clock set back leaves a "last one" in the future: that does not
      // block resets for as long as the clock was off.
      if (since >= 0 && since < kCloudResetInterval) {
        util::Logf("Ignored baseline reset: last one at {}",
                   util::FormatRFC3339(*state->last_reset));
        return;
      }
    }
    state->last_reset = now;
  }
  std::lock_guard<std::mutex> lock(state->scan_mu);
  util::LogLine("Received baseline reset command from cloud");
  // On a failure the scans go on in the mode they had; the next start
  // reads whatever was stored.
  if (Status st = store.RestartLearning(util::Now()); !st) {
    util::Logf("Baseline reset failed: {}", util::EscapeControl(st.message()));
    return;
  }
  ++state->baselines_generation;
  state->mode = std::string(kModeLearning);
  Status st = store.State().SetCloudResetAt(now);
  if (st) st = store.State().ClearBaselinesSentAt();
  if (!st) util::Logf("Error storing baseline reset: {}", util::EscapeControl(st.message()));
  util::LogLine("Baseline reset — restarted learning mode");
}

namespace {

using Clock = std::chrono::steady_clock;

// Adapts the stream client to what a scan needs of the cloud.
class StreamSink : public CloudSink {
 public:
  explicit StreamSink(cloud::StreamClient* client) : client_(client) {}
  bool IsConnected() override { return client_->IsConnected(); }
  Status SendBaseline(const std::string& collector, const std::string& baseline_json,
                      int64_t snapshot_count, const std::string& learning_started,
                      const std::string& learning_completed) override {
    return client_->SendBaseline(collector, baseline_json, snapshot_count, learning_started,
                                 learning_completed);
  }
  Status SendAnomalies(const std::string& anomalies_json) override {
    return client_->SendAnomalies(anomalies_json);
  }
  Status Confirm(const util::ContextPtr& ctx) override { return client_->Confirm(ctx); }

 private:
  cloud::StreamClient* client_;
};

// The cloud stream of one run: the client, its adapter, the outbox with
// its drain task and the stream task. Empty in local-only mode. Both tasks
// use the store and the agent state, so the link must be stopped (Close,
// cancel, Join) before either goes away; the destructor does that on any
// way out that skipped it.
struct CloudLink {
  std::unique_ptr<cloud::StreamClient> client;
  std::unique_ptr<CloudSink> sink;
  std::unique_ptr<Outbox> outbox;
  util::ContextPtr ctx;
  std::thread task;

  CloudLink() = default;
  CloudLink(CloudLink&&) = default;
  ~CloudLink() {
    if (!task.joinable()) return;
    Close();
    ctx->Cancel();
    Join();
  }

  // Closes the client's connection without a close message. Runs before
  // the context is cancelled, as the shutdown order wants; the stream task
  // ends once the context is.
  void Close() {
    if (client == nullptr) return;
    // Nothing to report: the socket is gone either way, and the stream
    // task ends with the context.
    (void)client->Close();
  }
  // Waits for the stream task and the drain task after the context is
  // cancelled.
  void Join() {
    if (task.joinable()) task.join();
    if (outbox) outbox->Stop();
  }
};

// Reads the companion secret and, when one is present, starts the cloud
// stream on its own task. Logs the local-only line when the secret cannot
// be read; an empty secret means no stream and no line.
CloudLink setUpCloud(const config::Config& cfg, const util::ContextPtr& ctx, storage::Store& store,
                     AgentState* state, const CollectorList& collectors) {
  CloudLink link;
  Result<std::string> secret = cfg.LoadKavrinSecret();
  if (!secret) {
    util::LogLine("No kavrin secret found — running in local-only mode (no cloud sync)");
    return link;
  }
  if (secret->empty()) return link;
  link.client = std::make_unique<cloud::StreamClient>(std::move(*secret), cfg.Cloud.ReceiverURL,
                                                      cfg.Cloud.APIURL);
  link.client->SetBaselineResetCallback([&store, state] { resetFromCloud(store, state); });
  link.sink = std::make_unique<StreamSink>(link.client.get());
  std::vector<std::string> names;
  for (const auto& c : collectors) names.emplace_back(c->Name());
  link.outbox = std::make_unique<Outbox>(store, *link.sink, state, std::move(names));
  Outbox* outbox = link.outbox.get();
  // Right after every connect: what waited for the stream goes out.
  link.client->SetConnectedCallback([outbox] { outbox->Wake(); });
  link.outbox->Start(ctx);
  link.ctx = ctx;
  cloud::StreamClient* client = link.client.get();
  link.task = std::thread([client, ctx] { client->ConnectWithRetry(ctx); });
  util::Logf("Cloud sync enabled (API: {})", util::EscapeControl(cfg.Cloud.APIURL));
  return link;
}

// Starts the exec watch when the process collector runs, and has that
// collector merge what the watch sees into its snapshots. Without the
// watch the agent polls as before; the reason is logged once.
std::shared_ptr<ExecWatcher> startExecWatch(CollectorList* collectors) {
  if (collectors->empty() || collectors->front()->Name() != collector::kProcessName) return nullptr;
  auto started = ExecWatcher::Start();
  if (!started) {
    util::Logf("Exec watch unavailable: {}; programs that start and end between scans are not seen",
               util::EscapeControl(started.error().message()));
    return nullptr;
  }
  std::shared_ptr<ExecWatcher> watch = std::move(started.value());
  collectors->front() = WithExecutablesSeen(std::move(collectors->front()), watch);
  return watch;
}

// The metrics of the run after a scan: the scan's own counts, the mode and
// the learning time left, and what the store and the stream say now.
MetricsValues gatherMetrics(const Options& opts, storage::Store& store, AgentState* state,
                            CloudLink& cloud, const ExecWatcher* exec_watch) {
  MetricsValues v;
  v.version = opts.version;
  {
    std::lock_guard<std::mutex> lock(state->scan_mu);
    v.mode = state->mode;
    v.scan_duration_seconds = state->stats.collect_seconds;
    v.collector_errors_total = state->stats.collection_errors;
    v.anomalies_total = state->stats.anomalies;
  }
  util::Time now = util::Now();
  v.last_scan_timestamp_seconds = static_cast<double>(now.unix_sec) + now.nsec / 1e9;
  if (v.mode == kModeLearning) {
    Result<std::optional<util::Time>> started = store.State().LearningStartedAt();
    if (started && *started) {
      util::Duration left = opts.config.LearningDuration - util::Sub(now, **started);
      v.learning_remaining_seconds = left > 0 ? static_cast<double>(left) / util::kSecond : 0;
    }
  }
  if (Result<int64_t> n = store.Anomalies().Count(); n) v.anomalies_stored = *n;
  v.cloud_connected = cloud.client != nullptr && cloud.client->IsConnected();
  if (cloud.outbox != nullptr) v.outbox_pending = cloud.outbox->Pending();
  if (exec_watch != nullptr) v.exec_events_lost_total = exec_watch->EventsLostTotal();
  return v;
}

// The time of the first tick after `now`, on the grid start + k * period.
// Ticks that fell during a long scan are dropped, except the one that is
// pending (the caller runs it at once).
Clock::time_point nextTickAfter(Clock::time_point tick, Clock::time_point now,
                                Clock::duration period) {
  if (tick > now) return tick;
  auto missed = (now - tick) / period + 1;
  return tick + missed * period;
}

}  // namespace

Status Run(const Options& opts, util::Context& parent) {
  // One malloc arena is plenty for an agent that does its work on one
  // thread, and keeps the idle footprint small.
  mallopt(M_ARENA_MAX, 1);
  const config::Config& cfg = opts.config;
  util::SetLogFormat(cfg.Logging.Format == "json" ? util::LogFormat::kJson
                                                  : util::LogFormat::kText);
  // The command layer refuses such settings first; this keeps the loop
  // sound for any caller.
  if (Status st = CheckTimings(cfg); !st) return st;
  if (Status st = config::EnsureDirs(); !st) return Status::Wrap("create dirs", st);
  // Held until Run returns: a second agent on this database fails here.
  auto instance = InstanceLock::Acquire(opts.db_path);
  if (!instance) return instance.error();

  auto opened = storage::Store::Open(opts.db_path);
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  // The store's destructor closes it on every early way out.

  auto mode = determineMode(*store);
  if (!mode) return Status::Wrap("determine mode", mode.error());
  AgentState state;
  state.mode = *mode;
  {
    // Acceptances recorded before this run are history, not news.
    std::lock_guard<std::mutex> lock(state.scan_mu);
    logAcceptances(*store, &state);
  }

  util::Logf("quorvik starting in {} mode (scan interval: {})", state.mode,
             util::FormatDuration(cfg.ScanInterval));
  if (state.mode == kModeLearning) {
    util::Logf("Learning duration: {}", util::FormatDuration(cfg.LearningDuration));
  }
  CollectorList collectors = registry::BuildCollectors(cfg);
  util::Logf("Active collectors: {}", collectors.size());

  auto engine = registry::NewEngine(*store);
  // The package view reads nothing until a departure names a file.
  packages::DpkgView package_view("/");
  detector::Options detector_options = detectorOptions(cfg);
  detector_options.packages = &package_view;
  auto detector = registry::NewDetector(*store, detector_options);

  util::ContextPtr ctx = util::Context::WithCancel(parent.shared_from_this());
  auto watcher = SignalWatcher::Start(ctx);
  if (!watcher) {
    ctx->Cancel();
    return Status::Wrap("watch signals", watcher.error());
  }

  // Started after the signal watcher: its thread must not take the
  // signals. Stopped before the store closes.
  std::shared_ptr<ExecWatcher> exec_watch = startExecWatch(&collectors);
  CloudLink cloud = setUpCloud(cfg, ctx, *store, &state, collectors);

  const Clock::duration period = std::chrono::nanoseconds(cfg.ScanInterval);
  Clock::time_point next_tick = Clock::now() + period;
  std::unique_ptr<MetricsFile> metrics;
  if (!cfg.Metrics.TextfileDir.empty()) {
    metrics = std::make_unique<MetricsFile>(cfg.Metrics.TextfileDir);
  }
  auto scan = [&] {
    runCycle(*ctx, *store, collectors, engine, detector, cfg, &state, cloud.outbox.get(),
             opts.verbose);
    if (metrics != nullptr)
      metrics->Update(gatherMetrics(opts, *store, &state, cloud, exec_watch.get()));
  };
  scan();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (next_tick > now) {
      if (ctx->WaitFor(next_tick - now)) break;
    } else if (ctx->Done()) {
      break;  // a pending tick and a cancellation: stop now
    }
    next_tick = nextTickAfter(next_tick + period, Clock::now(), period);
    scan();
  }
  util::LogLine("quorvik stopped.");

  // Shutdown: the ticker has nothing left to stop; then the client, the
  // context, the stream task and the store.
  cloud.Close();
  ctx->Cancel();
  cloud.Join();
  if (exec_watch != nullptr) exec_watch->Stop();
  if (Status st = store->Close(); !st) {
    util::Logf("close storage: {}", util::EscapeControl(st.message()));
  }
  return Status::Ok();
}

}  // namespace quorvik::agent
