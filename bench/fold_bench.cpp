// Learning with running folds against an earlier version's store, on
// databases generated here rather than by running the agent for days:
// snapshots of a host with `--procs` extra processes and `--conns`
// established connections are saved minute by minute with collection
// times backdated over `--hours`, exactly as the agent saves them while
// learning (SaveLearningSnapshot, then thinning and page release after
// every scan), and in a second file as an earlier version did (plain
// saves, nothing removed). Reports, as ratios:
//   - disk: file plus log of the thinned store against the earlier one;
//   - the switch: ComputeBaselines from the running folds against the fold
//     of every stored row of the earlier file (same record texts checked);
//   - the running fold's CPU per scan against the CPU of building and
//     saving that scan's snapshots.
// Usage: fold_bench [--procs N] [--conns N] [--hours H]
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseline/engine.h"
#include "collector/records.h"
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
    auto b = store.GetBaseline(name);
    if (b && b->has_value()) {
      out += std::string(name) + " " + std::to_string((*b)->snapshot_count) + " " +
             storage::FormatStoredTime((*b)->first_seen) + " " + (*b)->data + "\n";
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int procs = 1000, conns = 0, hours = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--procs")) procs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--hours")) hours = std::atoi(argv[i + 1]);
  }
  char dir[] = "/tmp/fold_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string folded_path = std::string(dir) + "/folded.db";
  const std::string plain_path = std::string(dir) + "/plain.db";
  auto folded = std::move(storage::Store::Open(folded_path).value());
  auto plain = std::move(storage::Store::Open(plain_path).value());
  sqlite3* raw_folded = nullptr;
  sqlite3* raw_plain = nullptr;
  sqlite3_open(folded_path.c_str(), &raw_folded);
  sqlite3_open(plain_path.c_str(), &raw_plain);
  sqlite3_busy_timeout(raw_folded, 5000);
  sqlite3_busy_timeout(raw_plain, 5000);
  baseline::Engine engine(*folded);
  auto ctx = util::Context::Background();

  const int64_t t0 = util::Now().unix_sec - hours * 3600LL;
  double fold_cpu = 0, plain_cpu = 0, build_cpu = 0;
  for (int minute = 0; minute < hours * 60; ++minute) {
    double c0 = cpuNow();
    std::vector<std::pair<std::string, std::string>> rows = {
        {"process", processJson(procs, minute)}, {"network", networkJson(conns, minute)}};
    for (const auto& small : kSmall) rows.emplace_back(small[0], small[1]);
    build_cpu += cpuNow() - c0;

    int64_t before = maxId(raw_plain);
    c0 = cpuNow();
    for (const auto& [name, json] : rows) (void)plain->SaveSnapshot(name, json);
    plain_cpu += cpuNow() - c0;
    backdate(raw_plain, before, t0, minute);

    before = maxId(raw_folded);
    c0 = cpuNow();
    for (const auto& [name, json] : rows) {
      if (!engine.SaveLearningSnapshot(ctx.get(), name, json).ok()) std::abort();
    }
    fold_cpu += cpuNow() - c0;
    backdate(raw_folded, before, t0, minute);
    (void)folded->ThinSnapshots(util::kHour, /*folded_only=*/true, ctx.get());
    (void)folded->ReleaseFreePages();
  }
  const int scans = hours * 60;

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
  bool same = baselineTexts(*folded) == baselineTexts(*plain);

  std::printf("procs=%d conns=%d hours=%d scans=%d same_baselines=%s\n", procs, conns, hours, scans,
              same ? "yes" : "NO");
  std::printf("disk: thinned %.1f MB, earlier %.1f MB, ratio %.3f\n", storeSize(folded_path) / 1e6,
              storeSize(plain_path) / 1e6,
              static_cast<double>(storeSize(folded_path)) / storeSize(plain_path));
  std::printf("switch: running folds %.4f s, fold of every row %.4f s (%.1f ms/scan), ratio %.4f\n",
              switch_running, switch_batch, switch_batch * 1e3 / scans,
              switch_running / switch_batch);
  std::printf(
      "per scan CPU: snapshot JSON %.2f ms, plain save %.2f ms, save with fold %.2f ms; "
      "fold cost %.1f%% of building + saving\n",
      build_cpu * 1e3 / scans, plain_cpu * 1e3 / scans, fold_cpu * 1e3 / scans,
      100.0 * (fold_cpu - plain_cpu) / (build_cpu + plain_cpu));
  sqlite3_close(raw_folded);
  sqlite3_close(raw_plain);
  (void)folded->Close();
  (void)plain->Close();
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 4;
}
