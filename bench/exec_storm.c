/* A storm of short-lived programs for the exec watch benchmark: COUNT
 * fork + exec of PREFIX0 .. PREFIX(N-1) in turn, no shell, each waited for
 * before the next, from JOBS processes at once. With SECONDS, every job
 * stops when that much time has passed, whatever is left of its share.
 * Prints the execs run, the wall time and the number of execs that failed.
 * Usage: exec_storm COUNT PREFIX N [JOBS] [SECONDS] */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct tally {
  atomic_long done;
  atomic_long failed;
};

static double since(const struct timespec* t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - t0->tv_sec) + (t.tv_nsec - t0->tv_nsec) / 1e9;
}

static void run(long from, long to, const char* prefix, long n, const struct timespec* t0,
                double seconds, struct tally* tally) {
  char path[4096];
  for (long i = from; i < to; i++) {
    if (seconds > 0 && since(t0) >= seconds) break;
    snprintf(path, sizeof path, "%s%ld", prefix, i % n);
    pid_t pid = fork();
    if (pid == 0) {
      char* argv[] = {path, NULL};
      char* envp[] = {NULL};
      execve(path, argv, envp);
      _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      atomic_fetch_add(&tally->failed, 1);
    }
    atomic_fetch_add(&tally->done, 1);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: exec_storm COUNT PREFIX N [JOBS] [SECONDS]\n");
    return 2;
  }
  long count = atol(argv[1]), n = atol(argv[3]);
  long jobs = argc > 4 ? atol(argv[4]) : 1;
  double seconds = argc > 5 ? atof(argv[5]) : 0;
  struct tally* tally =
      mmap(NULL, sizeof *tally, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (tally == MAP_FAILED) {
    perror("exec_storm: mmap");
    return 1;
  }
  atomic_init(&tally->done, 0);
  atomic_init(&tally->failed, 0);
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long j = 0; j < jobs; j++) {
    if (fork() == 0) {
      run(count * j / jobs, count * (j + 1) / jobs, argv[2], n, &t0, seconds, tally);
      _exit(0);
    }
  }
  int st = 0;
  while (wait(&st) > 0) {
  }
  printf("execs %ld seconds %.3f failed %ld\n", atomic_load(&tally->done), since(&t0),
         atomic_load(&tally->failed));
  return 0;
}
