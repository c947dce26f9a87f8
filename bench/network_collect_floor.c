/* The floor for one network collection: read the two socket tables whole,
 * and read every fd link of every process (the inode-to-owner map), with
 * no parsing or records. Paths are built whole for each read.
 * Usage: network_collect_floor [runs]
 * Prints "floor_us=<median wall time of one run in us> links=<fd links read>". */
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char buf[65536];

static long readAll(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) total += n;
  close(fd);
  return total;
}

static long once(void) {
  char path[640], link[256];
  long links = 0;
  readAll("/proc/net/tcp");
  readAll("/proc/net/tcp6");
  DIR* d = opendir("/proc");
  if (!d) return -1;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
    DIR* fds = opendir(path);
    if (!fds) continue;
    struct dirent* f;
    while ((f = readdir(fds)) != NULL) {
      if (f->d_name[0] == '.') continue;
      snprintf(path, sizeof path, "/proc/%s/fd/%s", e->d_name, f->d_name);
      if (readlink(path, link, sizeof link) > 0) links++;
    }
    closedir(fds);
  }
  closedir(d);
  return links;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 11;
  if (runs < 1) runs = 1;
  double* us = malloc(sizeof(double) * (size_t)runs);
  long links = 0;
  for (int i = 0; i < runs; i++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    links = once();
    clock_gettime(CLOCK_MONOTONIC, &b);
    us[i] = ((double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec)) / 1e3;
  }
  qsort(us, (size_t)runs, sizeof *us, cmp);
  printf("floor_us=%.1f links=%ld\n", us[runs / 2], links);
  free(us);
  return 0;
}
