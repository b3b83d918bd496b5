// SPDX-License-Identifier: MIT
// Times two commands against each other, A B A B ..., each started with
// posix_spawn on a fresh output, and prints the median of A's wall time over
// B's, pair by pair, with both medians. Only the runs are timed, not the
// removal of the outputs.
// Usage: versus ROUNDS OUT_A OUT_B -- A ARGS... -- B ARGS...
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double Run(char** argv, const char* out) {
  unlink(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  int status;
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0 ||
      waitpid(pid, &status, 0) != pid || status != 0) {
    fprintf(stderr, "%s failed\n", argv[0]);
    exit(1);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&actions);
  return (double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e3;
}

static int Less(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[4], "--") != 0) return 2;
  const int rounds = atoi(argv[1]);
  char** a = argv + 5;
  char** b = a;
  while (*b != NULL && strcmp(*b, "--") != 0) ++b;
  if (*b == NULL) return 2;
  *b++ = NULL;
  double* ta = calloc((size_t)rounds, sizeof *ta);
  double* tb = calloc((size_t)rounds, sizeof *tb);
  double* ratio = calloc((size_t)rounds, sizeof *ratio);
  for (int i = 0; i < rounds; ++i) {
    // Each goes first in every other round.
    if (i % 2 == 0) {
      ta[i] = Run(a, argv[2]);
      tb[i] = Run(b, argv[3]);
    } else {
      tb[i] = Run(b, argv[3]);
      ta[i] = Run(a, argv[2]);
    }
    ratio[i] = ta[i] / tb[i];
  }
  qsort(ta, (size_t)rounds, sizeof *ta, Less);
  qsort(tb, (size_t)rounds, sizeof *tb, Less);
  qsort(ratio, (size_t)rounds, sizeof *ratio, Less);
  printf("A median %.0f us, B median %.0f us, A/B median %.3f (%d rounds)\n",
         ta[rounds / 2], tb[rounds / 2], ratio[rounds / 2], rounds);
  return 0;
}
