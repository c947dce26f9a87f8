// Realistic snapshots of a busy server for the store benchmarks, built with
// the collectors' own record types and JSON writers: a process list of 300
// processes (~75 KB of JSON: 120 kernel-thread-like entries and 180 user
// processes with long command lines), and small snapshots for the network,
// filesystem, cron and users collectors.
#pragma once

#include <iterator>
#include <string>

#include "collector/records.h"
#include "util/timeutil.h"

namespace quorvik::benchdata {

// Generates deterministic test data: each builder turns a scan number i into one collector's
// snapshot, and the same i yields the same records, since no state is kept between calls.
// snapshotJson picks the builder by collector name and serialises its result. Records stay largely
// fixed from scan to scan, while arithmetic on i adds small drift and the occasional new entry.
// The process builder takes its executables from this pool of 30 paths.
inline const char* const kBinaries[] = {
    "/usr/lib/systemd/systemd",
    "/usr/lib/systemd/systemd-journald",
    "/usr/lib/systemd/systemd-udevd",
    "/usr/lib/systemd/systemd-logind",
    "/usr/lib/systemd/systemd-networkd",
    "/usr/lib/systemd/systemd-resolved",
    "/usr/sbin/sshd",
    "/usr/bin/bash",
    "/usr/sbin/cron",
    "/usr/sbin/rsyslogd",
    "/usr/bin/dbus-daemon",
    "/usr/sbin/nginx",
    "/usr/bin/dockerd",
    "/usr/bin/containerd",
    "/usr/bin/containerd-shim-runc-v2",
    "/usr/lib/postgresql/15/bin/postgres",
    "/usr/bin/python3.11",
    "/usr/local/bin/node",
    "/usr/lib/jvm/java-17/bin/java",
    "/usr/sbin/chronyd",
    "/usr/bin/redis-server",
    "/usr/sbin/agetty",
    "/usr/bin/tmux",
    "/usr/bin/sudo",
    "/usr/sbin/unattended-upgrade",
    "/usr/bin/prometheus-node-exporter",
    "/usr/local/bin/quorvik",
    "/usr/bin/vim.basic",
    "/usr/bin/htop",
    "/usr/sbin/haveged",
};

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
inline std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Snapshot `i`: 120 kernel threads and 180 user processes from a fixed pool
// of executables with long command lines; a few short-lived processes come
// and go, and now and then an executable never seen before shows up.
inline collector::ProcessSnapshot processSnapshot(int i) {
  collector::ProcessSnapshot s;
  // These take pids 3 to 122, clear of the user processes that start at 1000, and leave the paths
  // and command line unset.
  for (int k = 0; k < 120; ++k) {
    collector::ProcessInfo p;
    p.pid = 3 + k;
    p.name = "kworker/" + std::to_string(k % 2) + ":" + std::to_string(k) + "H-events";
    p.ppid = 2;
    s.processes.push_back(p);
  }
  const int pool = static_cast<int>(std::size(kBinaries));
  for (int k = 0; k < 180; ++k) {
    collector::ProcessInfo p;
    const bool short_lived = k >= 170;
    // The last ten processes get new pids with each i: k = 170 has 2190 at i = 0 and 2203 at i =
    // 1. The others keep theirs, the highest being 2183.
    p.pid = 1000 + k * 7 + (short_lived ? i * 13 : 0);
    // 7 shares no factor with the pool size of 30, so the steps reach each path before repeating;
    // a pool size divisible by 7 would leave paths unused.
    p.binary_path = kBinaries[(k * 7) % pool];
    // Must come before the name and command line, which derive from the path. At i = 100 all ten
    // short-lived processes run /tmp/job-2.
    if (short_lived && i % 50 == 0) p.binary_path = "/tmp/job-" + std::to_string(i / 50);
    p.name = lastElement(p.binary_path);
    p.cmdline = p.binary_path + " --config /etc/" + p.name + "/" + p.name +
                ".conf --log-level info --pid-file /run/" + p.name + ".pid --workers " +
                std::to_string(k % 8) + " --listen 0.0.0.0:" + std::to_string(8000 + k) +
                " --data-dir /var/lib/" + p.name + "/data/instance-" + std::to_string(k);
    // The parent is process k / 10: k = 57 gives 1035, the pid of process 5. Parent indexes stop
    // at 17, so a parent is never short-lived and its pid and path hold across snapshots.
    p.ppid = k == 0 ? 0 : 1000 + (k / 10) * 7;
    if (k != 0) p.parent_path = kBinaries[((k / 10) * 7) % pool];
    p.rss_bytes = 1048576LL * (5 + (k + i) % 300);
    s.processes.push_back(p);
  }
  return s;
}

inline collector::NetworkSnapshot networkSnapshot(int i) {
  collector::NetworkSnapshot s;
  const int64_t ports[] = {22, 80, 443, 5432, 6379, 8080, 9100, 3000, 25, 53};
  for (int64_t p : ports) {
    s.listening.push_back({p, "0.0.0.0", 100 + p, "svc" + std::to_string(p), "tcp"});
    s.listening.push_back({p, "::", 100 + p, "svc" + std::to_string(p), "tcp6"});
  }
  if (i % 100 == 0) s.listening.push_back({20000 + i / 100, "0.0.0.0", 7, "nc", "tcp"});
  for (int k = 0; k < 60; ++k) {
    // The first value slides by one per scan within 40000 to 59999. At i = 7 the last octet rises
    // by 2, while at i = 35 it stays put because 35 % 5 is 0.
    s.outbound.push_back(
        {40000 + (k + i) % 20000,
         "10.0." + std::to_string(k % 4) + "." + std::to_string(k + (i % 7 == 0 ? i % 5 : 0)), 443,
         300 + k, "node"});
  }
  return s;
}

inline collector::FilesystemSnapshot filesystemSnapshot(int i) {
  collector::FilesystemSnapshot s;
  for (int k = 0; k < 40; ++k) {
    // Letters a to f keep the 64 characters valid as hex.
    std::string sum(64, 'a' + (k % 6));
    if (k == 3) sum[0] = static_cast<char>('0' + i % 10);  // a file that keeps changing
    s.files.push_back({"/etc/conf.d/file-" + std::to_string(k) + ".conf", sum,
                       util::InLocal(1772370000 + k, 250000000), 1000 + k});
  }
  return s;
}

inline collector::CronSnapshot cronSnapshot(int i) {
  collector::CronSnapshot s;
  for (int k = 0; k < 15; ++k) {
    s.entries.push_back({"cron", std::to_string(k) + " 3 * * *",
                         "/usr/local/bin/task-" + std::to_string(k) + ".sh --quiet", "root",
                         "/etc/cron.d/task-" + std::to_string(k)});
  }
  s.entries.push_back(
      {"systemd_timer", "logrotate.timer", "logrotate.service", "", "logrotate.timer"});
  // The path carries i, so each of these entries is new: i = 400 adds /tmp/x400.
  if (i % 200 == 0)
    s.entries.push_back({"cron", "* * * * *", "/tmp/x" + std::to_string(i), "", "/etc/crontab"});
  return s;
}

inline collector::UsersSnapshot usersSnapshot(int i) {
  collector::UsersSnapshot s;
  for (int k = 0; k < 30; ++k) {
    std::string name = k == 0 ? "root" : "user" + std::to_string(k);
    s.accounts.push_back({name, k == 0 ? 0 : 1000 + k, 1000 + k, "/home/" + name, "/bin/bash"});
    if (k < 5) {
      s.ssh_keys[name] = {{std::string(32, 'a' + k), "ssh-ed25519", name + "@laptop"}};
    }
    // At i = 300 each address moves up by 6, as 300 % 7 is 6; at i = 0 the shift is 0.
    s.logins.push_back({name, "192.168.1." + std::to_string(k + (i % 300 == 0 ? i % 7 : 0))});
  }
  return s;
}

// A name that matches none of the four tests, misspelt ones included, yields the users snapshot
// rather than an error.
inline std::string snapshotJson(const std::string& collector, int i) {
  if (collector == "process") return collector::ToJson(processSnapshot(i));
  if (collector == "network") return collector::ToJson(networkSnapshot(i));
  if (collector == "filesystem") return collector::ToJson(filesystemSnapshot(i));
  if (collector == "cron") return collector::ToJson(cronSnapshot(i));
  return collector::ToJson(usersSnapshot(i));
}
}  // namespace quorvik::benchdata
