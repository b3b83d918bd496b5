// SPDX-License-Identifier: MIT
// Replacing a file on POSIX systems: an unnamed file named only once it is
// complete where the system has them, a temporary name removed from a signal
// handler elsewhere, and rename(2).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "messages.h"
#include "replace_file.h"

namespace {

// Returns every signal of the system whose default action ends the process
// and that can be held back: all but SIGKILL, SIGSTOP and those whose
// default is to ignore the signal, to stop or to continue the process.
sigset_t EndingSignals() {
  sigset_t set;
  // Leaves out the signals that the C library keeps for itself.
  sigfillset(&set);
  for (const int sig : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                        SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigdelset(&set, sig);
  }
  return set;
}

// The temporary file being written, kept in fixed storage for the signal
// handler, which may only make async-signal-safe calls.
char temp_path[4096];
std::atomic<bool> temp_exists{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler reads temp_exists");

// The actions in place before the cleanup handler, to put back afterwards,
// and the signals whose action it replaced.
struct sigaction saved_actions[NSIG];
sigset_t caught_signals;

}  // namespace

extern "C" {
static void RemoveTempAndDie(int sig) {
  if (temp_exists.load(std::memory_order_acquire)) (void)unlink(temp_path);
  // Die by the same signal, so that the shell sees the usual status.
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}
}

namespace {

// Makes every signal that ends the run remove the temporary file first. A
// signal the caller chose to ignore stays ignored. Called with those
// signals held back, so that none comes between two calls here.
void CatchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveTempAndDie;
  action.sa_mask = EndingSignals();
  sigemptyset(&caught_signals);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&action.sa_mask, sig) != 1 ||
        sigaction(sig, &action, &saved_actions[sig]) != 0) {
      continue;
    }
    if (saved_actions[sig].sa_handler == SIG_IGN) {
      (void)sigaction(sig, &saved_actions[sig], nullptr);
    } else {
      sigaddset(&caught_signals, sig);
    }
  }
}

void RestoreEndingSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&caught_signals, sig) == 1) {
      (void)sigaction(sig, &saved_actions[sig], nullptr);
    }
  }
}

// Holds back every signal that would end the run while it lives, so that
// none ends it between two steps that must go together, or, once kept, to
// the end of the process.
class SignalHold {
 public:
  SignalHold() {
    const sigset_t ending = EndingSignals();
    sigprocmask(SIG_BLOCK, &ending, &before_);
  }
  ~SignalHold() {
    if (!kept_) sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  void KeepUntilExit() { kept_ = true; }

 private:
  sigset_t before_{};
  bool kept_ = false;
};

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

// Writes all that the file `from` holds to `to`. Returns false and says why
// in `error` otherwise.
bool CopyAll(int from, int to, std::string* error) {
  constexpr std::size_t kChunk = std::size_t{256} * 1024;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (off_t offset = 0;;) {
    const ssize_t got = pread(from, buf.get(), kChunk, offset);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = SystemError(kCannotReadBack, errno);
      return false;
    }
    if (!WriteAll(to, buf.get(), static_cast<std::size_t>(got), error)) {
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
#ifdef O_TMPFILE
  // Without /proc the file could never be given a name.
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

// Whether a failure to name an unnamed file, with errno value `err`, means
// that the system will not name one at all: a sandbox that refuses linkat,
// or a /proc whose descriptor links do not work.
bool NamingRefused(int err) {
  return err == EPERM || err == EACCES || err == ENOENT || err == ENOSYS;
}

}  // namespace

bool ReplacementFile::CreateTemp(std::string* error) {
  const int unnamed = OpenUnnamed(path_);
  if (unnamed >= 0) {
    file_ = unnamed;
    return true;
  }
  // Not every file system has unnamed files (EOPNOTSUPP, EISDIR or EINVAL
  // on FAT, exFAT, NFS and older kernels), and where none can be made at
  // all, a plain create says best why not.
  return CreateNamedTemp(error);
}

bool ReplacementFile::CreateNamedTemp(std::string* error) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = NextTempName();
    if (temp.size() >= sizeof temp_path) {
      *error = std::strerror(ENAMETOOLONG);
      return false;
    }
    const SignalHold hold;
    CatchEndingSignals();
    // Exclusive, so that no file or link planted at this name is reused.
    const int fd =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::memcpy(temp_path, temp.c_str(), temp.size() + 1);
      temp_exists.store(true, std::memory_order_release);
      temp_ = std::move(temp);
      file_ = fd;
      return true;
    }
    const int err = errno;
    RestoreEndingSignals();
    if (err != EEXIST) {
      *error = std::strerror(err);
      return false;
    }
  }
  *error = std::strerror(EEXIST);
  return false;
}

bool ReplacementFile::RenameTemp(std::string* error) {
  SignalHold hold;
  if (!KeepTemp(error) || !CloseTemp(error) || !MoveTempOver(error)) {
    Discard(error);
    return false;
  }
  if (temp_exists.exchange(false)) RestoreEndingSignals();
  hold.KeepUntilExit();
  return true;
}

bool ReplacementFile::KeepTemp(std::string* error) {
  if (!temp_.empty()) return true;
  // Straight to the target's name where there is no target yet, so that a
  // first run never leaves a temporary name, however it ends.
  int err = LinkUnnamed(static_cast<int>(file_), path_);
  if (err == 0) temp_ = path_;
  for (int attempt = 0; err == EEXIST && attempt < kNameAttempts; ++attempt) {
    std::string temp = NextTempName();
    err = LinkUnnamed(static_cast<int>(file_), temp);
    if (err == 0) temp_ = std::move(temp);
  }
  if (NamingRefused(err)) return CopyToNamedTemp(error);
  if (err == 0) return true;
  *error = SystemError(kCannotName, err);
  return false;
}

bool ReplacementFile::CopyToNamedTemp(std::string* error) {
  // Rare enough that copying what was written, once, is fine.
  const int unnamed = static_cast<int>(file_);
  file_ = -1;
  std::string reason;
  const bool copied = CreateNamedTemp(&reason) &&
                      CopyAll(unnamed, static_cast<int>(file_), &reason);
  (void)close(unnamed);
  if (copied) return true;
  *error = temp_.empty() ? WithReason(kCannotCreateTemp, reason) : reason;
  return false;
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
  const SignalHold hold;
  if (file_ >= 0) (void)close(static_cast<int>(file_));
  file_ = -1;
  if (temp_.empty()) return true;
  bool removed = true;
  if (unlink(temp_.c_str()) != 0 && errno != ENOENT) {
    *reason = std::strerror(errno);
    removed = false;
  }
  temp_.clear();
  if (temp_exists.exchange(false)) RestoreEndingSignals();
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
