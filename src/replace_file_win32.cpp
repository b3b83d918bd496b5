// SPDX-License-Identifier: MIT
// Replacing a file on Windows: a new file marked for deletion until it is
// complete, so that any end of the process takes it along, then MoveFileEx,
// tried again while another program holds the file for a moment.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "messages.h"
#include "replace_file.h"

namespace {

// Returns the reason for the Windows error `err`. The usual ones read as
// they do on POSIX systems, so that a message means the same everywhere.
std::string WindowsError(DWORD err) {
  static constexpr struct {
    DWORD windows;
    int posix;
  } kSame[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_INVALID_NAME, EINVAL},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
  };
  for (const auto& same : kSame) {
    if (same.windows == err) return std::strerror(same.posix);
  }
  char text[512];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, err, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' ||
                   text[n - 1] == '.' || text[n - 1] == ' ')) {
    --n;
  }
  if (n == 0) return FillIn(kWindowsError, {std::to_string(err)});
  return std::string(text, n);
}

HANDLE AsHandle(std::intptr_t file) {
  return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}

// Sets or clears the mark that deletes the file of `handle` once the last
// handle to it is closed, however the process ends.
bool MarkForDeletion(HANDLE handle, bool mark) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info,
                                    sizeof info) != 0;
}

// Whether `err`, from renaming over `path`, may be another program holding
// either file for a moment: an antivirus scanner, a search indexer, another
// run. A directory or a read-only file at `path` refuses for good.
bool MayBeBusy(DWORD err, const std::string& path) {
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
    return false;
  }
  const DWORD target = GetFileAttributesA(path.c_str());
  return target == INVALID_FILE_ATTRIBUTES ||
         (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// From the moment the new file stops being marked for deletion: its name,
// for the console handler to remove, and whether it is in place. The lock
// keeps the handler and each try of the rename apart.
SRWLOCK commit_lock = SRWLOCK_INIT;
char commit_temp[MAX_PATH * 3];
bool commit_temp_exists = false;
bool commit_done = false;

// Ctrl+C, Ctrl+Break, or the console closing, which all end the process
// once this returns FALSE. Before the output is in place, the new file
// goes first; after, the process ends at once with the status that says
// the output is in place.
BOOL WINAPI EndDuringCommit(DWORD /*event*/) {
  AcquireSRWLockExclusive(&commit_lock);
  if (commit_done) ExitProcess(0);
  if (commit_temp_exists) (void)DeleteFileA(commit_temp);
  commit_temp_exists = false;
  ReleaseSRWLockExclusive(&commit_lock);
  return FALSE;
}

// Renames `from` over `to`, trying again with growing pauses for about two
// seconds while another program may be holding either. Returns 0, or the
// error of the last try.
DWORD MoveOver(const std::string& from, const std::string& to) {
  constexpr DWORD kPatience = 2000;  // milliseconds
  DWORD waited = 0;
  DWORD pause = 10;
  for (;;) {
    AcquireSRWLockExclusive(&commit_lock);
    // A console event may have removed the file meanwhile.
    const BOOL moved =
        (commit_temp_exists || from != commit_temp) &&
        MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    const DWORD err = GetLastError();
    if (moved) {
      commit_temp_exists = false;
      commit_done = true;
    }
    ReleaseSRWLockExclusive(&commit_lock);
    if (moved) return 0;
    if (waited >= kPatience || !MayBeBusy(err, to)) return err;
    Sleep(pause);
    waited += pause;
    pause = pause * 2 < 250 ? pause * 2 : 250;
  }
}

}  // namespace

bool ReplacementFile::CreateTemp(std::string* error) {
  return CreateNamedTemp(error);
}

bool ReplacementFile::CreateNamedTemp(std::string* error) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = NextTempName();
    // DELETE access, for the mark; FILE_SHARE_DELETE, so that others can
    // still remove it.
    const HANDLE handle =
        CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS) continue;
      *error = WithReason(kCannotCreateTemp, WindowsError(err));
      return false;
    }
    if (!MarkForDeletion(handle, true)) {
      *error = WithReason(kCannotCreateTemp, WindowsError(GetLastError()));
      CloseHandle(handle);
      (void)DeleteFileA(temp.c_str());
      return false;
    }
    temp_ = std::move(temp);
    file_ = reinterpret_cast<std::intptr_t>(handle);
    return true;
  }
  *error = SystemError(kCannotCreateTemp, EEXIST);
  return false;
}

bool ReplacementFile::RenameTemp(std::string* error) {
  // The rename may be tried for seconds, while the new file is no longer
  // marked for deletion; an end by the console must still take it along.
  if (temp_.size() < sizeof commit_temp) {
    AcquireSRWLockExclusive(&commit_lock);
    std::memcpy(commit_temp, temp_.c_str(), temp_.size() + 1);
    commit_temp_exists = true;
    ReleaseSRWLockExclusive(&commit_lock);
    (void)SetConsoleCtrlHandler(EndDuringCommit, TRUE);
  }
  if (!KeepTemp(error) || !CloseTemp(error) || !MoveTempOver(error)) {
    AcquireSRWLockExclusive(&commit_lock);
    commit_temp_exists = false;
    ReleaseSRWLockExclusive(&commit_lock);
    (void)SetConsoleCtrlHandler(EndDuringCommit, FALSE);
    Discard(error);
    return false;
  }
  return true;
}

bool ReplacementFile::KeepTemp(std::string* error) {
  if (MarkForDeletion(AsHandle(file_), false)) return true;
  *error = WithReason(kCannotReplace, WindowsError(GetLastError()));
  return false;
}

bool ReplacementFile::CloseTemp(std::string* error) {
  const HANDLE handle = AsHandle(file_);
  file_ = -1;
  if (CloseHandle(handle) != 0) return true;
  *error = WithReason(kWriteError, WindowsError(GetLastError()));
  return false;
}

bool ReplacementFile::MoveTempOver(std::string* error) {
  const DWORD err = MoveOver(temp_, path_);
  if (err == 0) {
    temp_.clear();
    return true;
  }
  const DWORD target = GetFileAttributesA(path_.c_str());
  // Say what POSIX says, not "Access is denied".
  const bool directory = target != INVALID_FILE_ATTRIBUTES &&
                         (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory) {
    *error = WithReason(kCannotReplace, std::strerror(EISDIR));
  } else if (MayBeBusy(err, path_)) {
    *error = WithReason(kCannotReplace, kAnotherProgram);
  } else {
    *error = WithReason(kCannotReplace, WindowsError(err));
  }
  return false;
}

bool ReplacementFile::DeleteTemp(std::string* reason) {
  if (file_ != -1) {
    // Still marked, so closing removes it.
    CloseHandle(AsHandle(file_));
    file_ = -1;
    temp_.clear();
    return true;
  }
  if (temp_.empty()) return true;
  const bool removed =
      DeleteFileA(temp_.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
  if (!removed) *reason = WindowsError(GetLastError());
  temp_.clear();
  return removed;
}

bool ReplacementFile::WriteOut(const char* data, std::size_t size,
                               std::string* error) {
  while (size > 0) {
    const DWORD chunk =
        size > 0x40000000 ? 0x40000000U : static_cast<DWORD>(size);
    DWORD n = 0;
    if (WriteFile(AsHandle(file_), data, chunk, &n, nullptr) == 0) {
      *error = WithReason(kWriteError, WindowsError(GetLastError()));
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// Windows sets no space aside ahead of the writes that tagwrap makes.
bool ReplacementFile::Reserve(std::int64_t /*size*/, std::string* /*error*/) {
  return true;
}
