// The floor of the exec watch: the least a process can do to learn, for
// every program executed on one filesystem, what the agent's watch learns
// (the executed file's path, the pid, its parent's executable and its
// command line). One fanotify group, FAN_OPEN_EXEC on the filesystem of
// the path given, blocking reads of a 64 KiB buffer, and per event: the
// path from the event's descriptor, the parent from /proc/PID/stat and
// /proc/PPID/exe, the command line from /proc/PID/cmdline. Runs until
// SIGTERM; prints the number of events it read on standard error.
// Usage: exec_watch_floor PATH   (as root)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void onTerm(int sig) {
  (void)sig;
  stop = 1;
}

static ssize_t readSmall(const char* path, char* buf, size_t room) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, room - 1);
  close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: exec_watch_floor PATH\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;  // no SA_RESTART: a blocked read returns EINTR
  sigaction(SIGTERM, &sa, NULL);
  int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, AT_FDCWD,
                               argv[1]) != 0) {
    perror("fanotify");
    return 1;
  }
  static char buf[65536] __attribute__((aligned(8)));
  char link[64], path[PATH_MAX], parent[PATH_MAX], text[4096];
  unsigned long events = 0;
  while (!stop) {
    ssize_t n = read(fan, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return 1;
    }
    for (struct fanotify_event_metadata* m = (struct fanotify_event_metadata*)buf;
         FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd < 0) continue;
      ++events;
      snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
      ssize_t len = readlink(link, path, sizeof path - 1);
      close(m->fd);
      if (len <= 0) continue;
      path[len] = '\0';
      snprintf(link, sizeof link, "/proc/%d/stat", m->pid);
      if (readSmall(link, text, sizeof text) <= 0) continue;
      const char* close_paren = strrchr(text, ')');
      int ppid = 0;
      if (close_paren == NULL || sscanf(close_paren + 2, "%*c %d", &ppid) != 1) continue;
      snprintf(link, sizeof link, "/proc/%d/exe", ppid);
      (void)readlink(link, parent, sizeof parent - 1);
      snprintf(link, sizeof link, "/proc/%d/cmdline", m->pid);
      (void)readSmall(link, text, sizeof text);
    }
  }
  fprintf(stderr, "%lu events\n", events);
  return 0;
}
