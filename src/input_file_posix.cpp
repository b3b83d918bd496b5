// SPDX-License-Identifier: MIT
// Measuring, opening and reading the input on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "input_file.h"

SizeStatus FileSize(const char* szFileName, std::int64_t* size) {
  struct stat st {};
  if (stat(szFileName, &st) != 0) return SizeStatus::kNoFile;
  if (!S_ISREG(st.st_mode)) return SizeStatus::kNotRegular;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}

namespace {

// Sets `stamp` from the status `st` of a file.
void Stamp(const struct stat& st, InputStamp* stamp) {
  stamp->size = static_cast<std::int64_t>(st.st_size);
  stamp->modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp->modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp->changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  stamp->changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

}  // namespace

SizeStatus OpenInput(const char* path, int* infile, InputStamp* stamp) {
  long pause_ns = 1'000'000;  // NOLINT(google-runtime-int): timespec's type
  int fd = -1;
  for (;;) {
    // A fifo or terminal put at the path after it was measured would block
    // the open; O_NONBLOCK changes nothing for reading a regular file.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EWOULDBLOCK) break;
    // A lease that another program holds on a regular file: the open has
    // asked it to let go, and a plain open would wait until it does, or
    // until the system breaks the lease.
    std::int64_t ignored = 0;
    const SizeStatus status = FileSize(path, &ignored);
    if (status != SizeStatus::kOk) return status;
    const struct timespec pause { 0, pause_ns };
    (void)nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 100'000'000L);
  }
  if (fd < 0) return SizeStatus::kNoFile;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    (void)close(fd);
    return SizeStatus::kNoFile;
  }
  if (!S_ISREG(st.st_mode)) {
    (void)close(fd);
    return SizeStatus::kNotRegular;
  }
  *infile = fd;
  Stamp(st, stamp);
  return SizeStatus::kOk;
}

int StampInput(int infile, InputStamp* stamp) {
  struct stat st {};
  if (fstat(infile, &st) != 0) return errno;
  Stamp(st, stamp);
  return 0;
}

std::size_t ReadInput(int infile, char* data, std::size_t size, int* err) {
  *err = 0;
  for (;;) {
    const ssize_t got = read(infile, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      *err = errno;
      return 0;
    }
  }
}

void CloseInput(int infile) { (void)close(infile); }
