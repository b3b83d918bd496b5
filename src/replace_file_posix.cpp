// SPDX-License-Identifier: MIT
// Replacing a file on POSIX systems: an unnamed file named only once it is
// complete where the system has them, a temporary name removed from a signal
// handler elsewhere, and rename(2).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ending_signals.h"
#include "messages.h"
#include "replace_file.h"

namespace {

// Whether a temporary file with a name is being written, so that the
// ending signals are caught.
bool catching = false;

// Writes all `size` bytes at `data` to `fd`. Returns false and says why in
// `error` otherwise.
bool WriteAll(int fd, const char* data, std::size_t size, std::string* error) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = SystemError(kWriteError, errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all that the file `from` holds to `to`, through the `size` bytes
// at `buf`. Returns false and says why in `error` otherwise.
bool CopyAll(int from, int to, char* buf, std::size_t size,
             std::string* error) {
  for (off_t offset = 0;;) {
    const ssize_t got = pread(from, buf, size, offset);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = SystemError(kCannotReadBack, errno);
      return false;
    }
    if (!WriteAll(to, buf, static_cast<std::size_t>(got), error)) {
      return false;
    }
    offset += got;
  }
}

// Returns the directory that holds `path`.
std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens an unnamed file in the directory of `path`, to be named through
// /proc once complete. Returns its descriptor, or -1 where the system, the
// file system or the directory cannot give one.
int OpenUnnamed(const std::string& path) {
#ifdef TAGWRAP_HAVE_O_TMPFILE
  // Without /proc the file could never be given a name, and would be
  // written twice: once unnamed, then copied to a name.
  if (access("/proc/self/fd", X_OK) != 0) return -1;
  // Readable, in case it must be copied to a name after all. 0666 so that
  // the umask gives the mode of a plain create.
  return open(DirectoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
  (void)path;
  return -1;
#endif
}

// Gives the unnamed file `fd` the name `name`. Returns 0, or the errno
// value of the failure.
int LinkUnnamed(int fd, const std::string& name) {
  // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH.
  char proc_path[64];
  (void)snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(),
                AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

// Closes a copy of the descriptor `fd`, so that the file system reports
// what it reports at a close while `fd` stays open. Returns 0, or the errno
// value of the failure.
int CloseCopy(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a copy, the close of `fd` itself still reports it, later.
  if (copy < 0) return 0;
  return close(copy) == 0 ? 0 : errno;
}

// Whether a failure to name an unnamed file in the directory of `path`,
// with errno value `err`, means that the system will not name one at all:
// a sandbox that refuses linkat, or a /proc whose descriptor links do not
// work. A directory removed meanwhile says ENOENT too, and is no reason to
// try another way.
bool NamingRefused(const std::string& path, int err) {
  if (err == ENOENT) {
    struct stat st {};
    return stat(DirectoryOf(path).c_str(), &st) == 0 && st.st_nlink > 0;
  }
  return err == EPERM || err == EACCES || err == ENOSYS;
}

// Records the device and inode of the file `fd` in `dev` and `ino`. Returns
// 0 or the errno value.
int Identify(int fd, std::uint64_t* dev, std::uint64_t* ino) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  *dev = static_cast<std::uint64_t>(st.st_dev);
  *ino = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

}  // namespace

bool ReplacementFile::CreateTemp(std::string* error) {
  const int unnamed = OpenUnnamed(path_);
  if (unnamed < 0) {
    // Not every file system has unnamed files (EOPNOTSUPP, EISDIR or EINVAL
    // on FAT, exFAT, NFS and older kernels), and where none can be made at
    // all, a plain create says best why not.
    return CreateNamedTemp(error);
  }
  file_ = unnamed;
  if (const int err = Identify(unnamed, &dev_, &ino_); err != 0) {
    *error = SystemError(kCannotCreateTemp, err);
    return false;
  }
  return true;
}

bool ReplacementFile::CreateNamedTemp(std::string* error) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = NextTempName();
    if (temp.size() >= kMaxRemovablePath) {
      *error = SystemError(kCannotCreateTemp, ENAMETOOLONG);
      return false;
    }
    // Between the create and the handler knowing the name, nothing may end
    // the run.
    const SignalHold hold;
    if (hold.error() != 0) {
      *error = SystemError(kCannotHoldSignals, hold.error());
      return false;
    }
    if (const int err = CatchEndingSignals(); err != 0) {
      *error = SystemError(kCannotCatchSignals, err);
      return false;
    }
    // Exclusive, so that no file or link planted at this name is reused.
    const int fd =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int err = fd >= 0 ? Identify(fd, &dev_, &ino_) : errno;
    if (err == 0) {
      file_ = fd;
      temp_ = std::move(temp);
      catching = true;
      RemoveOnSignal(temp_.c_str(), dev_, ino_);
      return true;
    }
    if (fd >= 0) {
      // Made a moment ago, exclusively, and not to be told apart later.
      (void)close(fd);
      (void)unlink(temp.c_str());
    }
    (void)RestoreEndingSignals();
    if (err != EEXIST || fd >= 0) {
      *error = SystemError(kCannotCreateTemp, err);
      return false;
    }
  }
  *error = SystemError(kCannotCreateTemp, EEXIST);
  return false;
}

bool ReplacementFile::RenameTemp(std::string* error) {
  SignalHold hold;
  if (hold.error() != 0) {
    // Without it, a signal could end a run whose output is in place with a
    // status that says otherwise.
    *error = SystemError(kCannotHoldSignals, hold.error());
    Discard(error);
    return false;
  }
  if (!KeepTemp(error) || !CloseTemp(error) || !MoveTempOver(error)) {
    Discard(error);
    return false;
  }
  if (catching) {
    catching = false;
    (void)RestoreEndingSignals();
  }
  // Should this be refused, the signals stay held to the end instead.
  (void)hold.EndInSuccessOnSignal();
  return true;
}

bool ReplacementFile::KeepTemp(std::string* error) {
  if (!temp_.empty()) return true;
  const int fd = static_cast<int>(file_);
  // A file system that reports a failed write only at close (NFS, FUSE)
  // reports it at the close of any descriptor of the file: learnt here,
  // before the file has a name, it leaves no name to remove, and so none
  // that another run may have taken meanwhile.
  if (const int err = CloseCopy(fd); err != 0) {
    *error = SystemError(kWriteError, err);
    return false;
  }
  // Straight to the target's name where there is no target yet, so that a
  // first run never leaves a temporary name, however it ends.
  int err = LinkUnnamed(fd, path_);
  if (err == 0) temp_ = path_;
  for (int attempt = 0; err == EEXIST && attempt < kNameAttempts; ++attempt) {
    std::string temp = NextTempName();
    err = LinkUnnamed(fd, temp);
    if (err == 0) temp_ = std::move(temp);
  }
  if (err == 0) return true;
  if (NamingRefused(path_, err)) return CopyToNamedTemp(error);
  *error = SystemError(kCannotName, err);
  return false;
}

bool ReplacementFile::CopyToNamedTemp(std::string* error) {
  // Rare enough that copying what was written, once, is fine.
  const int unnamed = static_cast<int>(file_);
  file_ = -1;
  std::size_t size = 0;
  char* const buf = Scratch(&size);
  const bool copied =
      CreateNamedTemp(error) &&
      CopyAll(unnamed, static_cast<int>(file_), buf, size, error);
  (void)close(unnamed);
  return copied;
}

bool ReplacementFile::CloseTemp(std::string* error) {
  // Some file systems report a failed write only at close.
  const int fd = static_cast<int>(file_);
  file_ = -1;
  if (close(fd) == 0) return true;
  *error = SystemError(kWriteError, errno);
  return false;
}

bool ReplacementFile::MoveTempOver(std::string* error) {
  if (temp_ != path_ && rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = SystemError(kCannotReplace, errno);
    return false;
  }
  temp_.clear();
  return true;
}

bool ReplacementFile::DeleteTemp(std::string* reason) {
  if (file_ < 0 && temp_.empty()) return true;
  // Removing the name and forgetting it go together. Removing matters more
  // than holding, so a refusal to hold does not stop it.
  const SignalHold hold;
  if (file_ >= 0) (void)close(static_cast<int>(file_));
  file_ = -1;
  bool removed = true;
  struct stat st {};
  // Only while the name is still this run's file: another run may have put
  // its own output there since.
  if (!temp_.empty() && lstat(temp_.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == ino_ &&
      unlink(temp_.c_str()) != 0 && errno != ENOENT) {
    *reason = std::strerror(errno);
    removed = false;
  }
  temp_.clear();
  if (catching) {
    catching = false;
    (void)RestoreEndingSignals();
  }
  return removed;
}

bool ReplacementFile::WriteOut(const char* data, std::size_t size,
                               std::string* error) {
  return WriteAll(static_cast<int>(file_), data, size, error);
}

bool ReplacementFile::Reserve(std::int64_t size, std::string* error) {
  // Allocating the space in one go spares the file system doing so block by
  // block.
  if (size <= 0) return true;
#if defined(TAGWRAP_HAVE_FALLOCATE)
  // The size stays as written, so a short file never looks complete.
  const int err =
      fallocate(static_cast<int>(file_), FALLOC_FL_KEEP_SIZE, 0, size) == 0
          ? 0
          : errno;
#elif defined(TAGWRAP_HAVE_POSIX_FALLOCATE)
  // The file takes its full size at once; it is renamed into place only
  // once every byte is written.
  const int err = posix_fallocate(static_cast<int>(file_), 0, size);
#else
  const int err = 0;
#endif
  // Where the file system cannot set space aside, the writes go on without.
  if (err != ENOSPC && err != EDQUOT && err != EFBIG) return true;
  *error = SystemError(kWriteError, err);
  return false;
}
