/* A storm of short-lived programs for the exec watch benchmark: COUNT
 * fork + exec of PREFIX0 .. PREFIX(N-1) in turn, no shell, each waited for
 * before the next, from JOBS processes at once. Prints the wall time and
 * the number of execs that failed.
 * Usage: exec_storm COUNT PREFIX N [JOBS] */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long run(long from, long to, const char* prefix, long n) {
  char path[4096];
  long failed = 0;
  for (long i = from; i < to; i++) {
    snprintf(path, sizeof path, "%s%ld", prefix, i % n);
    pid_t pid = fork();
    if (pid == 0) {
      char* argv[] = {path, NULL};
      char* envp[] = {NULL};
      execve(path, argv, envp);
      _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) failed++;
  }
  return failed;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: exec_storm COUNT PREFIX N [JOBS]\n");
    return 2;
  }
  long count = atol(argv[1]), n = atol(argv[3]);
  long jobs = argc > 4 ? atol(argv[4]) : 1;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long failed = 0;
  for (long j = 0; j < jobs; j++) {
    if (fork() == 0) _exit(run(count * j / jobs, count * (j + 1) / jobs, argv[2], n) ? 1 : 0);
  }
  int st = 0;
  while (wait(&st) > 0) failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("execs %ld seconds %.3f failed_jobs %ld\n", count,
         (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, failed);
  return 0;
}
