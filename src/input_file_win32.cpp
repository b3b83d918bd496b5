// SPDX-License-Identifier: MIT
// Measuring, opening and reading the input on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "input_file.h"

SizeStatus FileSize(const char* szFileName, std::int64_t* size) {
  struct _stat64 st {};
  if (_stat64(szFileName, &st) != 0) return SizeStatus::kNoFile;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return SizeStatus::kNotRegular;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}

SizeStatus OpenInput(const char* path, int* infile, std::int64_t* size) {
  const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return SizeStatus::kNoFile;
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) {
    (void)_close(fd);
    return SizeStatus::kNoFile;
  }
  // A console, a pipe or a device has no length worth stating.
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    (void)_close(fd);
    return SizeStatus::kNotRegular;
  }
  *infile = fd;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}

std::size_t ReadInput(int infile, char* data, std::size_t size, int* err) {
  *err = 0;
  const int got =
      _read(infile, data,
            static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30)));
  if (got >= 0) return static_cast<std::size_t>(got);
  *err = errno;
  return 0;
}

void CloseInput(int infile) { (void)_close(infile); }
