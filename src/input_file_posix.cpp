// SPDX-License-Identifier: MIT
// Measuring and opening the input on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input_file.h"

SizeStatus FileSize(const char* szFileName, std::int64_t* size) {
  struct stat st {};
  if (stat(szFileName, &st) != 0) return SizeStatus::kNoFile;
  if (!S_ISREG(st.st_mode)) return SizeStatus::kNotRegular;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}

SizeStatus OpenInput(const char* path, std::FILE** infile, std::int64_t* size) {
  // A fifo or terminal put at the path after it was measured would block
  // the open; O_NONBLOCK changes nothing for reading a regular file.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  std::FILE* const file = fdopen(fd, "rb");
  if (file == nullptr) {
    (void)close(fd);
    return SizeStatus::kNoFile;
  }
  *infile = file;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}
