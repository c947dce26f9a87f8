// Learning with running folds against an earlier version's store, on
// databases generated here rather than by running the agent for days:
// snapshots of a host with `--procs` extra processes and `--conns`
// established connections are saved minute by minute with collection
// times backdated over `--hours`, exactly as the agent saves them while
// learning (SaveLearningSnapshot, then thinning and page release after
// every scan), and in a second file as an earlier version did (plain
// saves, nothing removed). Reports, as ratios:
//   - disk at the end of learning: file plus log of the thinned store
//     against the earlier one;
//   - disk at steady state (monitoring, snapshots kept for the learning
//     period plus 24 hours, 96 hours with the defaults): a third file gets
//     the snapshots the agent keeps over those 96 hours (the first of each
//     hour, then every minute of the last hour), saved scan by scan with
//     the clean-up, thinning and page release of every monitoring scan.
//     The scans in between are left out: the agent would delete them again
//     and give their pages back. The earlier version keeps every scan, so
//     its steady file is its end-of-learning file scaled by 96 h / --hours
//     (its log does not grow with the rows and is added once);
//   - the switch: ComputeBaselines from the running folds against the fold
//     of every stored row of the earlier file (same record texts checked);
//   - the running fold's CPU per scan against the CPU of building and
//     saving that scan's snapshots (the collection itself, reading /proc,
//     is not in it: a real scan costs more, so the share is smaller).
// With --keep DIR the three files stay in DIR for whole-process runs.
// Usage: fold_bench [--procs N] [--conns N] [--hours H] [--keep DIR]
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baseline/accumulator.h"
#include "baseline/engine.h"
#include "collector/records.h"
#include "registry/registry.h"
#include "storage/sqlite.h"
#include "storage/timetext.h"
#include "util/timeutil.h"

namespace {

using namespace quorvik;

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t storeSize(const std::string& path) { return fileSize(path) + fileSize(path + "-wal"); }

std::string processJson(int procs, int minute) {
  collector::ProcessSnapshot s;
  for (int k = 0; k < 100 + procs; ++k) {
    collector::ProcessInfo p;
    p.pid = 100 + k;
    // Workers of a few dozen programs, as on a busy host.
    p.binary_path = "/usr/lib/app" + std::to_string(k % 40) + "/bin/worker";
    p.name = "worker";
    p.cmdline = p.binary_path + " --config /etc/app" + std::to_string(k % 40) +
                "/worker.conf --instance " + std::to_string(k) + " --log-level info";
    p.ppid = 1;
    p.parent_path = "/usr/lib/systemd/systemd";
    p.rss_bytes = 1048576LL * (5 + (k + minute) % 300);
    s.processes.push_back(std::move(p));
  }
  return collector::ToJson(s);
}

std::string networkJson(int conns, int minute) {
  collector::NetworkSnapshot s;
  s.listening.push_back({22, "0.0.0.0", 700, "sshd", "tcp"});
  s.listening.push_back({443, "0.0.0.0", 800, "nginx", "tcp"});
  for (int k = 0; k < conns; ++k) {
    s.outbound.push_back({30000 + (k + minute) % 30000,
                          "10." + std::to_string(k / 65536 % 256) + "." +
                              std::to_string(k / 256 % 256) + "." + std::to_string(k % 256),
                          443, 900, "app"});
  }
  return collector::ToJson(s);
}

const char* kSmall[][2] = {
    {"filesystem",
     R"({"files":[{"path":"/etc/passwd","sha256":"9f2c1b7d3e4a5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8","mod_time":"2026-03-01T00:00:00Z","size":1800}]})"},
    {"cron",
     R"({"entries":[{"type":"cron","schedule":"0 3 * * *","command":"/usr/local/bin/backup.sh","source":"/etc/crontab"}]})"},
    {"users",
     R"({"accounts":[{"username":"root","uid":0,"gid":0,"home":"/root","shell":"/bin/bash"}],"ssh_keys":{},"logins":null})"},
};

// Backdates the rows saved after `from_id` to `minute` minutes after t0,
// through a connection of its own.
void backdate(sqlite3* raw, int64_t from_id, int64_t t0, int minute) {
  std::string when = storage::FormatStoredTime(util::InUTC(t0 + minute * 60LL, 0)).substr(0, 19);
  std::string sql =
      "UPDATE snapshots SET collected_at = '" + when + "' WHERE id > " + std::to_string(from_id);
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  // A running fold copied its first row's time when that row was saved.
  if (sqlite3_exec(raw,
                   "UPDATE running_folds SET first_seen = (SELECT collected_at FROM snapshots "
                   "WHERE id = first_snapshot_id) WHERE first_snapshot_id > 0",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
}

int64_t maxId(sqlite3* raw) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT coalesce(max(id), 0) FROM snapshots", -1, &st, nullptr);
  sqlite3_step(st);
  int64_t id = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return id;
}

std::string baselineTexts(storage::Store& store) {
  std::string out;
  for (const char* name : {"process", "network", "filesystem", "cron", "users"}) {
    auto b = store.Baselines().Get(name);
    if (b && b->has_value()) {
      out += std::string(name) + " " + std::to_string((*b)->snapshot_count) + " " +
             storage::FormatStoredTime((*b)->first_seen) + " " + (*b)->data + "\n";
    }
  }
  return out;
}

}  // namespace

// The snapshots of one scan: the two sized by the options, three small.
std::vector<std::pair<std::string, std::string>> scanRows(int procs, int conns, int minute) {
  std::vector<std::pair<std::string, std::string>> rows = {{"process", processJson(procs, minute)},
                                                           {"network", networkJson(conns, minute)}};
  for (const auto& small : kSmall) rows.emplace_back(small[0], small[1]);
  return rows;
}

// The store of an agent in monitoring mode after `retention_hours` hours
// with the default settings, as the agent keeps it; see the top.
void steadyState(const std::string& path, storage::Store& from, int procs, int conns,
                 int retention_hours) {
  auto store = std::move(storage::Store::Open(path).value());
  for (const char* name : {"process", "network", "filesystem", "cron", "users"}) {
    auto b = from.Baselines().Get(name);
    if (b && b->has_value()) (void)store->Baselines().Save(**b);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  auto ctx = util::Context::Background();
  const int64_t t0 = util::Now().unix_sec - retention_hours * 3600LL + 30;
  for (int minute = 0; minute < retention_hours * 60; ++minute) {
    if (minute < (retention_hours - 1) * 60 && minute % 60 != 0) continue;
    int64_t before = maxId(raw);
    for (const auto& [name, json] : scanRows(procs, conns, minute)) {
      (void)store->Snapshots().Save(name, json);
    }
    backdate(raw, before, t0, minute);
    (void)store->Maintenance().Cleanup(static_cast<util::Duration>(retention_hours) * util::kHour,
                                       168 * util::kHour);
    (void)store->Maintenance().ThinSnapshots(util::kHour, /*folded_only=*/false, ctx.get());
    (void)store->Maintenance().ReleaseFreePages();
  }
  sqlite3_close(raw);
  (void)store->Close();
}

int main(int argc, char** argv) {
  int procs = 1000, conns = 0, hours = 3;
  const char* keep = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--procs")) procs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--hours")) hours = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--keep")) keep = argv[i + 1];
  }
  char tmpl[] = "/tmp/fold_bench_XXXXXX";
  std::string dir;
  if (keep != nullptr) {
    dir = keep;
    if (mkdir(keep, 0700) != 0 && errno != EEXIST) return 1;
  } else {
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  const std::string folded_path = dir + "/folded.db";
  const std::string plain_path = dir + "/plain.db";
  const std::string steady_path = dir + "/steady.db";
  auto folded = std::move(storage::Store::Open(folded_path).value());
  auto plain = std::move(storage::Store::Open(plain_path).value());
  sqlite3* raw_folded = nullptr;
  sqlite3* raw_plain = nullptr;
  sqlite3_open(folded_path.c_str(), &raw_folded);
  sqlite3_open(plain_path.c_str(), &raw_plain);
  sqlite3_busy_timeout(raw_folded, 5000);
  sqlite3_busy_timeout(raw_plain, 5000);
  baseline::Engine engine = registry::NewEngine(*folded);
  auto ctx = util::Context::Background();

  const int64_t t0 = util::Now().unix_sec - hours * 3600LL;
  double fold_cpu = 0, plain_cpu = 0, build_cpu = 0, acc_cpu = 0;
  // The fold's own work, apart from the store: the same rows through
  // accumulators of their own, as SaveLearningSnapshot feeds them.
  std::map<std::string, std::unique_ptr<baseline::Accumulator>> accs;
  for (int minute = 0; minute < hours * 60; ++minute) {
    double c0 = cpuNow();
    auto rows = scanRows(procs, conns, minute);
    build_cpu += cpuNow() - c0;

    c0 = cpuNow();
    for (const auto& [name, json] : rows) {
      auto& acc = accs[name];
      if (acc == nullptr) acc = registry::NewFold(name);
      acc->AddRow(json);
      acc->Trim();
      if (acc->TakeChanged()) (void)acc->ToJson();
    }
    acc_cpu += cpuNow() - c0;

    int64_t before = maxId(raw_plain);
    c0 = cpuNow();
    for (const auto& [name, json] : rows) (void)plain->Snapshots().Save(name, json);
    plain_cpu += cpuNow() - c0;
    backdate(raw_plain, before, t0, minute);

    before = maxId(raw_folded);
    c0 = cpuNow();
    for (const auto& [name, json] : rows) {
      if (!engine.SaveLearningSnapshot(ctx.get(), name, json).ok()) std::abort();
    }
    fold_cpu += cpuNow() - c0;
    backdate(raw_folded, before, t0, minute);
    (void)folded->Maintenance().ThinSnapshots(util::kHour, /*folded_only=*/true, ctx.get());
    (void)folded->Maintenance().ReleaseFreePages();
  }
  const int scans = hours * 60;
  const int64_t folded_end = storeSize(folded_path), plain_end = storeSize(plain_path);

  double w0 = wallNow();
  if (!engine
           .ComputeBaselines(
               std::vector<std::string>{"process", "network", "filesystem", "cron", "users"},
               ctx.get())
           .ok()) {
    return 2;
  }
  double switch_running = wallNow() - w0;

  baseline::Engine batch(*plain);
  w0 = wallNow();
  if (!batch
           .ComputeBaselines(
               std::vector<std::string>{"process", "network", "filesystem", "cron", "users"},
               ctx.get())
           .ok()) {
    return 3;
  }
  double switch_batch = wallNow() - w0;

  // The same records apart from the last-updated time.
  const std::string folded_texts = baselineTexts(*folded), plain_texts = baselineTexts(*plain);
  bool same = folded_texts == plain_texts;
  if (!same) {
    std::fprintf(stderr, "running folds:\n%.2000s\nfold of every row:\n%.2000s\n",
                 folded_texts.c_str(), plain_texts.c_str());
  }

  // Defaults: learning 72 h, snapshots kept 24 h longer.
  constexpr int kRetentionHours = 96;
  steadyState(steady_path, *folded, procs, conns, kRetentionHours);
  const int64_t steady = storeSize(steady_path);
  const double plain_steady = static_cast<double>(fileSize(plain_path)) * kRetentionHours / hours +
                              static_cast<double>(fileSize(plain_path + "-wal"));

  std::printf("procs=%d conns=%d hours=%d scans=%d same_baselines=%s\n", procs, conns, hours, scans,
              same ? "yes" : "NO");
  std::printf("disk at end of learning: thinned %.1f MB, earlier %.1f MB, ratio %.3f\n",
              folded_end / 1e6, plain_end / 1e6, static_cast<double>(folded_end) / plain_end);
  std::printf(
      "disk at steady state (%d h): thinned %.1f MB, earlier %.1f MB (scaled), ratio %.4f "
      "(%.1fx smaller)\n",
      kRetentionHours, steady / 1e6, plain_steady / 1e6, steady / plain_steady,
      plain_steady / steady);
  std::printf("switch: running folds %.4f s, fold of every row %.4f s (%.1f ms/scan), ratio %.4f\n",
              switch_running, switch_batch, switch_batch * 1e3 / scans,
              switch_running / switch_batch);
  std::printf(
      "per scan CPU: snapshot JSON %.2f ms, plain save %.2f ms, save with fold %.2f ms "
      "(difference %.2f ms); the fold alone %.2f ms, %.1f%% of building + saving\n",
      build_cpu * 1e3 / scans, plain_cpu * 1e3 / scans, fold_cpu * 1e3 / scans,
      (fold_cpu - plain_cpu) * 1e3 / scans, acc_cpu * 1e3 / scans,
      100.0 * acc_cpu / (build_cpu + plain_cpu));
  sqlite3_close(raw_folded);
  sqlite3_close(raw_plain);
  (void)folded->Close();
  (void)plain->Close();
  if (keep != nullptr) return 0;
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 4;
}
