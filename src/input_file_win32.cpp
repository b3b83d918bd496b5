// SPDX-License-Identifier: MIT
// Measuring, opening and reading the input on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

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

SizeStatus OpenInput(const char* path, int* infile, InputStamp* stamp) {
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
  if (StampInput(fd, stamp) != 0) {
    (void)_close(fd);
    return SizeStatus::kNoFile;
  }
  *infile = fd;
  return SizeStatus::kOk;
}

int StampInput(int infile, InputStamp* stamp) {
  // The C library keeps times to the second, and its st_ctime is the time
  // the file was made; Windows keeps both times that matter to 100 ns.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(infile));
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (handle == INVALID_HANDLE_VALUE ||
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                   sizeof basic) == 0 ||
      GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                   sizeof standard) == 0) {
    // An open file that cannot say this much has gone bad.
    return EIO;
  }
  constexpr std::int64_t kTicksPerSecond = 10'000'000;  // of 100 ns
  const std::int64_t modified = basic.LastWriteTime.QuadPart;
  const std::int64_t changed = basic.ChangeTime.QuadPart;
  stamp->size = standard.EndOfFile.QuadPart;
  stamp->modified_s = modified / kTicksPerSecond;
  stamp->modified_ns = modified % kTicksPerSecond * 100;
  stamp->changed_s = changed / kTicksPerSecond;
  stamp->changed_ns = changed % kTicksPerSecond * 100;
  return 0;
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
