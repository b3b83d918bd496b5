// SPDX-License-Identifier: MIT
// Measuring and opening the input on Windows.
#include <sys/stat.h>

#include "input_file.h"

SizeStatus FileSize(const char* szFileName, std::int64_t* size) {
  struct _stat64 st {};
  if (_stat64(szFileName, &st) != 0) return SizeStatus::kNoFile;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return SizeStatus::kNotRegular;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}

SizeStatus OpenInput(const char* path, std::FILE** infile, std::int64_t* size) {
  std::FILE* const file = std::fopen(path, "rb");
  if (file == nullptr) return SizeStatus::kNoFile;
  struct _stat64 st {};
  if (_fstat64(_fileno(file), &st) != 0) {
    (void)std::fclose(file);
    return SizeStatus::kNoFile;
  }
  // A console, a pipe or a device has no length worth stating.
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    (void)std::fclose(file);
    return SizeStatus::kNotRegular;
  }
  *infile = file;
  *size = static_cast<std::int64_t>(st.st_size);
  return SizeStatus::kOk;
}
