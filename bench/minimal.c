// SPDX-License-Identifier: MIT
// The least a run of the tool must do, for timing against it: measure the
// input, read it into one buffer, write a header and the image into an
// unnamed file, and link that file to the output's name. No checks.
// Usage: minimal INPUT OUTPUT
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[10 * 1024 * 1024 + 64];

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct stat st;
  if (stat(argv[1], &st) != 0) return 1;
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const int head = snprintf(buf, 64, "WZR-RS-G54 2.32 1.01\nfilelen=%-7lld\n",
                            (long long)st.st_size);
  if (in < 0 || read(in, buf + head, (size_t)st.st_size) != st.st_size) return 1;
  const int out = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (out < 0 || write(out, buf, (size_t)(head + st.st_size)) < 0) return 1;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, argv[2], AT_SYMLINK_FOLLOW) != 0) return 1;
  return close(out) != 0;
}
