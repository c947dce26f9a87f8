// The package view against its floor, on this machine's dpkg database:
//
//   packages_bench [ROUNDS] [ROOT]
//
// - index build: a fresh view's first Refresh (status, diversions and every
//   MD5 list read, paths hashed and grouped) vs the floor, which only reads
//   every *.md5sums file of the info directory once into one reused buffer
//   (list the directory, then open, read, close; nothing parsed). Goal:
//   within 1.5x. A second, stricter reference reads the same files with
//   their names handed to it, so it does not even list the directory.
// - unchanged database: Refresh on a built view (two stats, no index work)
//   and a Check of an unpackaged path, vs the build. builds() is printed to
//   show that no rebuild happened.
// - index memory: growth of the resident set over the build, vs the
//   agent's 40 MB budget.
// - a verified Check of a large packaged binary: the first (MD5 of the
//   file) and a repeat (cached by the file's status).
//
// Rounds are interleaved (floor, bare reads, build, ...) after one warm-up
// round that fills the page cache; each figure is the median. Both sides
// run in this one process, as the index is built inside the running agent:
// process start-up is no part of either. Times are the CPU time of the
// whole process and its children (user and system), which a machine shared
// with other work disturbs far less than the wall clock; the wall clock is
// printed too.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "packages/dpkg.h"
#include "util/host_root.h"

namespace {

using quorvik::bench::Clock;
using quorvik::bench::Median;
using quorvik::bench::PrintFigure;
using quorvik::bench::SinceUs;
using quorvik::packages::DpkgView;

// The names of every MD5 list in the info directory.
std::vector<std::string> listNames(const std::string& info_dir) {
  DIR* d = opendir(info_dir.c_str());
  if (d == nullptr) quorvik::bench::Die("opendir " + info_dir);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    size_t n = std::strlen(e->d_name);
    if (n >= 8 && std::strcmp(e->d_name + n - 8, ".md5sums") == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Reads every MD5 list once (open, read, close); returns the bytes read so
// the work cannot be optimised away.
size_t readAllLists(int dir_fd, const std::vector<std::string>& names, std::string* buf) {
  size_t total = 0;
  for (const std::string& name : names) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      ssize_t got = read(fd, buf->data(), buf->size());
      if (got <= 0) break;
      total += static_cast<size_t>(got);
    }
    close(fd);
  }
  return total;
}

// CPU time of the whole process, every thread, and of any child it
// waited for: nothing the work hands to a helper escapes the figure.
double cpuUs() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  struct rusage ch;
  getrusage(RUSAGE_CHILDREN, &ch);
  auto tv = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3 +
         tv(ch.ru_utime) + tv(ch.ru_stime);
}

long rssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// The largest regular file among a few big packaged binaries present here.
std::string bigBinary(const std::string& root) {
  const char* candidates[] = {"/usr/bin/clangd-14", "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1",
                              "/usr/bin/cmake", "/usr/bin/perl", "/usr/bin/bash"};
  for (const char* c : candidates) {
    if (access(quorvik::util::HostPath(root, c).c_str(), R_OK) == 0) return c;
  }
  return "/usr/bin/ls";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string root = argc > 2 ? argv[2] : "/";
  const std::string info = quorvik::util::HostPath(root, "/var/lib/dpkg/info");
  mallopt(M_ARENA_MAX, 1);

  std::string buf(1 << 20, '\0');
  const std::vector<std::string> given = listNames(info);
  const int info_fd = open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (info_fd < 0) quorvik::bench::Die("open " + info);
  std::vector<double> floor_us, bare_us, build_us, floor_wall, build_wall;
  size_t bytes = 0, paths = 0;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms the page cache
    auto t0 = Clock::now();
    double c0 = cpuUs();
    bytes = readAllLists(info_fd, listNames(info), &buf);
    double f = cpuUs() - c0, fw = SinceUs(t0);
    c0 = cpuUs();
    (void)readAllLists(info_fd, given, &buf);
    double bare = cpuUs() - c0;
    DpkgView view(root);
    t0 = Clock::now();
    c0 = cpuUs();
    view.Refresh();
    double b = cpuUs() - c0, bw = SinceUs(t0);
    paths = view.indexed_paths();
    if (r < 0) continue;
    floor_us.push_back(f);
    bare_us.push_back(bare);
    build_us.push_back(b);
    floor_wall.push_back(fw);
    build_wall.push_back(bw);
  }
  std::printf("database: %zu bytes of MD5 lists, %zu paths indexed, %d rounds\n", bytes, paths,
              rounds);
  const double build = Median(build_us);
  PrintFigure("index build (cpu)", build / 1000, "ms", "read all md5sums once",
              Median(floor_us) / 1000, "<= 1.5");
  PrintFigure("index build, strict (cpu)", build / 1000, "ms", "read them, names given",
              Median(bare_us) / 1000, "<= 1.5");
  PrintFigure("index build (wall)", Median(build_wall) / 1000, "ms", "read all md5sums once",
              Median(floor_wall) / 1000, "<= 1.5");

  // Memory held by a built index.
  malloc_trim(0);
  long before = rssKb();
  auto held = std::make_unique<DpkgView>(root);
  held->Refresh();
  malloc_trim(0);
  long after = rssKb();
  PrintFigure("index memory", (after - before) / 1024.0, "MB", "agent RSS budget", 40, "small");

  // A scan with nothing installed since: no index work.
  std::vector<double> idle_us;
  for (int r = 0; r < rounds; ++r) {
    double c0 = cpuUs();
    held->Refresh();
    (void)held->Check("/usr/local/bin/not-packaged");
    idle_us.push_back(cpuUs() - c0);
  }
  PrintFigure("unchanged db: refresh+check", Median(idle_us), "us", "index build", build,
              "~0 (no rebuild)");
  std::printf("builds after %d unchanged checks: %lld (1 = never rebuilt)\n", rounds,
              static_cast<long long>(held->builds()));

  // Verifying a large packaged binary: once hashed, then from the cache.
  const std::string big = bigBinary(root);
  double c0 = cpuUs();
  auto first = held->Check(big);
  double first_us = cpuUs() - c0;
  std::vector<double> again_us;
  for (int r = 0; r < rounds; ++r) {
    c0 = cpuUs();
    (void)held->Check(big);
    again_us.push_back(cpuUs() - c0);
  }
  std::printf("%s: %s %s, verified %s, files hashed %lld\n", big.c_str(),
              first ? first->package.c_str() : "(no package)", first ? first->version.c_str() : "",
              first && first->verified ? "yes" : "no",
              static_cast<long long>(held->md5_files_hashed()));
  PrintFigure("repeat check of " + big.substr(big.rfind('/') + 1), Median(again_us), "us",
              "first check (MD5)", first_us, "small");
  return 0;
}
