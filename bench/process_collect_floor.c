/* The floor for one process collection: the same reads per /proc entry
 * (exe link, cmdline, stat, parent's exe link) with no parsing or records.
 * Usage: process_collect_floor [runs]
 * Prints "floor_us=<median wall time of one run in us> processes=<listed>". */
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long readAll(const char* path, char* buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  ssize_t n;
  while ((n = read(fd, buf + total, cap - (size_t)total)) > 0) {
    total += n;
    if ((size_t)total == cap) total = 0; /* only the first block matters here */
  }
  close(fd);
  return total;
}

static int once(void) {
  char path[320], link[4096], buf[65536];
  int listed = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    snprintf(path, sizeof path, "/proc/%s/exe", e->d_name);
    if (readlink(path, link, sizeof link) < 0) continue;
    listed++;
    snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
    readAll(path, buf, sizeof buf);
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    long n = readAll(path, buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = 0;
    char* paren = strrchr(buf, ')');
    long ppid = paren ? strtol(paren + 4, NULL, 10) : 0;
    if (ppid > 1) {
      snprintf(path, sizeof path, "/proc/%ld/exe", ppid);
      readlink(path, link, sizeof link);
    }
  }
  closedir(d);
  return listed;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 21;
  if (runs < 1) runs = 1;
  double* us = malloc(sizeof(double) * (size_t)runs);
  int listed = 0;
  for (int i = 0; i < runs; i++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    listed = once();
    clock_gettime(CLOCK_MONOTONIC, &b);
    us[i] = ((double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec)) / 1e3;
  }
  qsort(us, (size_t)runs, sizeof *us, cmp);
  printf("floor_us=%.1f processes=%d\n", us[runs / 2], listed);
  free(us);
  return 0;
}
