// Whole-collection figures against their references, one scenario per run:
//
//   collectors_bench process N   N extra sleeping processes; one process
//                                collection vs process_collect_floor and vs
//                                `ps -eo pid,ppid,rss,args`
//   collectors_bench network N   N established loopback connections (clients
//                                on 127.0.0.2, server on 127.0.0.1); one
//                                network collection vs network_collect_floor
//                                and vs `ss -tanp`
//   collectors_bench hash FILE   hashing FILE (cached) vs sha256_floor, and
//                                the cost per small file
//
// Each figure is the median of several interleaved rounds (the hash
// throughput is the best of them, as a bandwidth). Lines starting with
// "figure " are meant for bench/run-all. The floors are looked up next to
// this executable. Every child started here is killed before returning, and
// dies with this process should it be killed first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "bench_util.h"
#include "collector/collector.h"
#include "collector/filesystem.h"
#include "util/context.h"

namespace {

using quorvik::bench::Clock;
using quorvik::bench::Median;
using quorvik::bench::PrintFigure;
using quorvik::bench::RunCommand;
using quorvik::bench::SinceUs;

// Adds the text of errno and exits with status 1, so it names the cause only when errno still
// belongs to the failed call. In a forked child it ends that child alone, not the benchmark.
[[noreturn]] void die(const std::string& what) { quorvik::bench::Die(what); }

std::string benchDir() {
  char buf[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for the zero stored at
  // buf[n].
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) die("readlink /proc/self/exe");
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

// The value after "key=" in a floor's output line.
double field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "collectors_bench: no %s in %s\n", key.c_str(), text.c_str());
    std::exit(1);
  }
  // For key "floor_us" the number starts 8 + 1 characters after the match, just past the "=".
  // strtod stops at the first character that cannot belong to a number, so more fields may follow
  // on the line.
  return std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

// Makes sure at least `want` descriptors can be open and never lowers a limit. The hard limit is
// touched only when it is below `want`, since the soft limit may not exceed it.
void raiseNoFile(rlim_t want) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return;
  if (rl.rlim_max < want) rl.rlim_max = want;  // root only; fails otherwise
  rl.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) die("setrlimit RLIMIT_NOFILE");
}

// A child that dies with us.
pid_t forkChild() {
  // Taken before the fork, so that the child has the real parent's pid to compare with.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent and no signal will come, so it leaves by itself.
    if (getppid() != parent) _exit(0);
  }
  // Returns 0 in the child, as fork does. The caller must send that branch into code that does not
  // return, or the child would go on running the parent's scenario.
  return pid;
}

// Signals every child before waiting for the first, so they die side by side. The waits then reap
// them, leaving no zombies in the process table.
void killAll(const std::vector<pid_t>& kids) {
  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
}

// Forks the sleepers first, then times the collector, the floor and ps in turn within each round,
// so that a slow spell on the host tends to touch all three. If RunCommand or field exits the
// program midway, the sleepers go by their death signal.
int processScenario(int extra, int rounds) {
  std::vector<pid_t> kids;
  for (int i = 0; i < extra; ++i) {
    pid_t pid = forkChild();
    if (pid == 0) {
      // pause returns after a handled signal, so the loop keeps the child from ever reaching the
      // push_back below.
      for (;;) pause();
    }
    kids.push_back(pid);
  }
  const std::string floor = benchDir() + "/process_collect_floor";
  auto collector = quorvik::collector::NewProcessCollector();
  auto ctx = quorvik::util::Context::Background();
  std::vector<double> ours, floors, ps;
  size_t listed = 0;
  double floor_listed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto snap = collector->Collect(*ctx);
    ours.push_back(SinceUs(t0));
    if (!snap) {
      std::fprintf(stderr, "collect: %s\n", snap.error().message().c_str());
      killAll(kids);
      return 1;
    }
    listed = std::get<quorvik::collector::ProcessSnapshot>(*snap).processes.size();
    std::string out;
    RunCommand({floor, "1"}, &out);
    // Uses the time the floor reports for itself, not the one RunCommand returns, so starting the
    // floor's process is not counted. ps below is charged for its whole run, start included.
    floors.push_back(field(out, "floor_us"));
    floor_listed = field(out, "processes");
    ps.push_back(RunCommand({"ps", "-eo", "pid,ppid,rss,args"}, nullptr));
  }
  killAll(kids);
  // With the default 7 rounds, each median is the fourth smallest time.
  double o = Median(ours), f = Median(floors), p = Median(ps);
  std::printf("process, %d extra: %zu listed (floor %.0f); collect %.0f us (%.1f us/process)\n",
              extra, listed, floor_listed, o, o / static_cast<double>(listed));
  std::string n = std::to_string(extra);
  PrintFigure("process collect vs floor @" + n, o / 1e3, "ms", "process_collect_floor", f / 1e3,
              "<= 1.25");
  // Here the collector is the reference, so a higher ratio is better: ps at 17 ms against a
  // collection at 10 ms gives 1.7.
  PrintFigure("ps vs process collect @" + n, p / 1e3, "ms", "process collect", o / 1e3, ">= 1.7");
  return 0;
}

// Server: accepts `n` connections on `listener` and holds them.
[[noreturn]] void serve(int listener, int n, int ready) {
  // Each accepted connection takes one descriptor; the 64 on top leave room for the standard
  // streams, the listener and the pipe.
  raiseNoFile(static_cast<rlim_t>(n) + 64);
  for (int i = 0; i < n; ++i) {
    // The descriptor is not kept in a variable, yet it stays open until the process dies, which is
    // what holds the connection.
    if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) die("accept");
  }
  // Sent only after all `n` accepts, so the parent can take this byte as proof that the server
  // side is complete.
  char c = 's';
  if (write(ready, &c, 1) != 1) die("write");
  for (;;) pause();
}

// Client: opens `n` connections from 127.0.0.2 to `port` on 127.0.0.1 and
// holds them; they reset on exit, so no TIME_WAIT is left behind.
[[noreturn]] void connectAll(uint16_t port, int n, int ready) {
  raiseNoFile(static_cast<rlim_t>(n) + 64);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    // Puts off choosing the source port from bind to connect, when the destination is known too,
    // so bind need not reserve a port for the address alone.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind 127.0.0.2");
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
  }
  char c = 'c';
  if (write(ready, &c, 1) != 1) die("write");
  for (;;) pause();
}

// The listener is bound and listening before either fork, so the client cannot arrive too early.
// Timing starts only after both children have reported over the pipe.
int networkScenario(int conns, int rounds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listener, 4096) != 0) die("listen");
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the kernel picked a free port; this reads it back for
  // the client.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int ready[2];
  if (pipe(ready) != 0) die("pipe");
  std::vector<pid_t> kids;
  pid_t server = forkChild();
  if (server == 0) serve(listener, conns, ready[1]);
  kids.push_back(server);
  pid_t client = forkChild();
  if (client == 0) connectAll(ntohs(addr.sin_port), conns, ready[1]);
  kids.push_back(client);
  close(listener);
  // Without this, the parent's own write end would keep the pipe open, and the read below could
  // not see end of file even with both children gone.
  close(ready[1]);
  char c[2];
  // Two bytes are needed because connect can succeed while a connection still waits in the listen
  // queue, so the client may finish before the server. Their order does not matter.
  if (read(ready[0], &c[0], 1) != 1 || read(ready[0], &c[1], 1) != 1) {
    std::fprintf(stderr, "collectors_bench: connection set-up failed\n");
    killAll(kids);
    return 1;
  }
  close(ready[0]);

  const std::string floor = benchDir() + "/network_collect_floor";
  auto collector = quorvik::collector::NewNetworkCollector();
  auto ctx = quorvik::util::Context::Background();
  std::vector<double> ours, floors, ss;
  size_t outbound = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto snap = collector->Collect(*ctx);
    ours.push_back(SinceUs(t0));
    if (!snap) {
      std::fprintf(stderr, "collect: %s\n", snap.error().message().c_str());
      killAll(kids);
      return 1;
    }
    outbound = std::get<quorvik::collector::NetworkSnapshot>(*snap).outbound.size();
    std::string out;
    RunCommand({floor, "1"}, &out);
    floors.push_back(field(out, "floor_us"));
    ss.push_back(RunCommand({"ss", "-tanp"}, nullptr));
  }
  killAll(kids);
  double o = Median(ours), f = Median(floors), s = Median(ss);
  std::printf("network, %d connections: %zu outbound listed; collect %.0f us\n", conns, outbound,
              o);
  std::string n = std::to_string(conns);
  PrintFigure("network collect vs floor @" + n, o / 1e3, "ms", "network_collect_floor", f / 1e3,
              "<= 1.0");
  PrintFigure("ss -tanp vs network collect @" + n, s / 1e3, "ms", "network collect", o / 1e3,
              "> 1.0");
  return 0;
}

int hashScenario(const std::string& file, int rounds) {
  double best = 0;
  std::string digest;
  struct stat st;
  // The size is read once and used for every round, so the file must not change during the run.
  if (stat(file.c_str(), &st) != 0) die("stat " + file);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto sum = quorvik::collector::ChecksumFile("/", file);
    double us = SinceUs(t0);
    if (!sum) {
      std::fprintf(stderr, "checksum: %s\n", sum.error().message().c_str());
      return 1;
    }
    digest = sum->sha256;
    // 100,000,000 bytes in 50,000 us give 2,000 MB/s. Keeping the maximum picks the round least
    // slowed by other work.
    best = std::max(best, static_cast<double>(st.st_size) / us);  // bytes/us = MB/s
  }
  std::string out;
  RunCommand({benchDir() + "/sha256_floor", file, std::to_string(rounds)}, &out);
  // The throughputs compare only if both sides hashed the same content to the same result, so a
  // differing digest ends the scenario without a figure.
  if (out.find("digest=" + digest) == std::string::npos) {
    std::fprintf(stderr, "collectors_bench: digests differ: %s vs %s\n", digest.c_str(),
                 out.c_str());
    return 1;
  }
  PrintFigure("sha256 throughput vs floor", best, "MB/s", "sha256_floor", field(out, "floor_mbps"),
              ">= 0.9");

  // Small files: 2,000 files of 200 B to 4 KB, like the files of /etc.
  char tmpl[] = "/tmp/quorvik-hash-bench-XXXXXX";
  // mkdtemp writes the final name into `tmpl` itself, hence the writable array and the copy into
  // `dir` only afterwards.
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dir = tmpl;
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    std::string p = dir + "/file-" + std::to_string(i) + ".conf";
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) die("create " + p);
    // Sizes run from 200 to at most 4,099 bytes: file 0 has 200, file 1 has 237, and file 106
    // wraps to 222 (3,922 % 3,900 = 22). As 37 and 3,900 share no factor, no two of the 2,000
    // files have the same size.
    std::string body(200 + static_cast<size_t>(i * 37) % 3900, 'x');
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    paths.push_back(p);
  }
  std::vector<double> per_file;
  // Always seven passes, whatever `rounds` says. Each pass is timed as a whole and divided by the
  // number of files, so reading the clock adds next to nothing per file.
  for (int r = 0; r < 7; ++r) {
    auto t0 = Clock::now();
    for (const auto& p : paths) {
      if (!quorvik::collector::ChecksumFile("/", p)) die("checksum " + p);
    }
    per_file.push_back(SinceUs(t0) / static_cast<double>(paths.size()));
  }
  std::filesystem::remove_all(dir);
  // The reference is a fixed 25 us, not a measured floor: a median of 20 us gives a ratio of 0.8.
  PrintFigure("sha256 per small file (200 B-4 KB)", Median(per_file), "us", "limit", 25.0, "< 1.0");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe then returns an error that the caller can report, where the default
  // action would end the process silently.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: collectors_bench process N | network N | hash FILE [rounds]\n");
    return 2;
  }
  const std::string what = argv[1];
  // The optional third argument sets the rounds for all three scenarios.
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  if (what == "process") return processScenario(std::atoi(argv[2]), rounds);
  if (what == "network") return networkScenario(std::atoi(argv[2]), rounds);
  if (what == "hash") return hashScenario(argv[2], rounds);
  std::fprintf(stderr, "collectors_bench: unknown scenario %s\n", what.c_str());
  return 2;
}
