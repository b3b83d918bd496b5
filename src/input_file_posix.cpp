// SPDX-License-Identifier: MIT
// Measuring, opening and reading the input on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// How long a lease may hold up an open where the system does not say: the
// default of Linux.
constexpr std::int64_t kDefaultLeaseBreakSeconds = 45;

// Returns how many seconds the system gives a program holding a lease to
// let go before it breaks the lease.
std::int64_t LeaseBreakSeconds() {
  const int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultLeaseBreakSeconds;
  char text[32];
  const ssize_t got = read(fd, text, sizeof text);
  (void)close(fd);
  std::int64_t seconds = 0;
  ssize_t digits = 0;
  for (; digits < got && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    // Eleven days, far past any lease, keeps the deadline in range.
    seconds =
        std::min<std::int64_t>(seconds * 10 + (text[digits] - '0'), 1'000'000);
  }
  return digits > 0 ? seconds : kDefaultLeaseBreakSeconds;
}

// Sets `stamp` from the status `st` of a file, its times to the nanosecond
// where the system keeps them so, and to the second elsewhere.
void Stamp(const struct stat& st, InputStamp* stamp) {
  stamp->size = static_cast<std::int64_t>(st.st_size);
#if defined(TAGWRAP_HAVE_ST_MTIM)
  const struct timespec& modified = st.st_mtim;
  const struct timespec& changed = st.st_ctim;
#elif defined(TAGWRAP_HAVE_ST_MTIMESPEC)
  const struct timespec& modified = st.st_mtimespec;
  const struct timespec& changed = st.st_ctimespec;
#else
  const struct timespec modified { st.st_mtime, 0 };
  const struct timespec changed { st.st_ctime, 0 };
#endif
  stamp->modified_s = static_cast<std::int64_t>(modified.tv_sec);
  stamp->modified_ns = static_cast<std::int64_t>(modified.tv_nsec);
  stamp->changed_s = static_cast<std::int64_t>(changed.tv_sec);
  stamp->changed_ns = static_cast<std::int64_t>(changed.tv_nsec);
}

}  // namespace

SizeStatus OpenInput(const char* path, int* infile, InputStamp* stamp) {
  long pause_ns = 1'000'000;  // NOLINT(google-runtime-int): timespec's type
  bool waiting = false;
  std::chrono::steady_clock::time_point give_up;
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
    // Once the lease-break time is over, no lease is left to wait for: the
    // open is refused for another reason, which waiting would never end.
    // A second more lets the system break the lease first.
    const auto now = std::chrono::steady_clock::now();
    if (!waiting) {
      waiting = true;
      give_up = now + std::chrono::seconds(LeaseBreakSeconds() + 1);
    } else if (now > give_up) {
      return SizeStatus::kBusy;
    }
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
