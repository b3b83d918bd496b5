// SPDX-License-Identifier: MIT
// Starting the built tool on POSIX systems, as a forked child set up as a
// test asks.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "test_mount.h"
#include "test_run.h"
#if defined(TAGWRAP_EMULATOR) && defined(TAGWRAP_KERNEL_SIGNALS)
#include "kernel_sigaction_linux.h"
#endif

namespace test {

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs =
      (path == nullptr ? std::string() : std::string(path) + ":") +
      "/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

namespace {

// Returns whether `sig`, sent to a process that takes its default action,
// ends that process.
bool EndsAProcess(int sig) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    const int null = open("/dev/null", O_WRONLY);
    (void)dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)signal(sig, SIG_DFL);
    (void)kill(getpid(), sig);
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == sig;
}

#ifdef TAGWRAP_EMULATOR
extern "C" void ExitReached(int /*sig*/) { _exit(42); }

#ifdef TAGWRAP_KERNEL_SIGNALS
// Whether the emulator writes the kernel's struct sigaction as the kernel
// lays it out: qemu-user 7.2 gives riscv64 a restorer that its kernel does
// not have, and the actions that the tool sets through the kernel's calls
// then reach a handler only by chance.
bool KeepsTheKernelsLayout() {
  struct {
    KernelAction action;
    unsigned char slack[32];
  } old;
  std::memset(&old, 0xAA, sizeof old);
  (void)syscall(SYS_rt_sigaction, SIGUSR1, nullptr, &old, sizeof(KernelSet));
  return std::all_of(std::begin(old.slack), std::end(old.slack),
                     [](unsigned char byte) { return byte == 0xAA; });
}
#endif

// Returns whether `sig`, sent to a process that holds it and then lets it
// through, reaches a handler, as a signal that comes while the tool holds
// them all reaches its own: an emulator maps some signals to others of the
// host's and loses them on the way.
bool ReachesAHandler(int sig) {
  const pid_t pid = fork();
  if (pid == 0) {
#ifdef TAGWRAP_KERNEL_SIGNALS
    // Through the kernel's calls, which hold and catch the signals that the
    // C library keeps for itself too.
    KernelSet all{};
    for (auto& word : all.words) word = ~word;
    KernelSet before{};
    (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &before,
                  sizeof(KernelSet));
    KernelAction action{};
    action.handler = ExitReached;
    action.mask = all;
    (void)syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(KernelSet));
    (void)kill(getpid(), sig);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr,
                  sizeof(KernelSet));
#else
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &all, &before);
    (void)std::signal(sig, ExitReached);
    (void)kill(getpid(), sig);
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
#endif
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 42;
}
#endif

}  // namespace

const std::vector<int>& EndingSignals() {
  static const std::vector<int> signals = [] {
    // Every signal up to the highest, the two that the C library keeps for
    // itself (32 and 33) included where the tool takes them through the
    // kernel's calls; not those that stop the process, which would stop the
    // probe below too.
    std::vector<int> all;
    for (int sig = 1; sig < NSIG; ++sig) {
#ifndef TAGWRAP_KERNEL_SIGNALS
      if (sig >= 32 && sig < SIGRTMIN) continue;
#endif
      if (sig != SIGKILL && sig != SIGSTOP && sig != SIGTSTP &&
          sig != SIGTTIN && sig != SIGTTOU) {
        all.push_back(sig);
      }
    }
    std::vector<int> ending;
    for (const int sig : all) {
#ifdef TAGWRAP_EMULATOR
      // The emulator takes one of these for a fault of its own now and
      // then, and dies by SIGSEGV instead.
      if (sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS ||
          sig == SIGTRAP || !ReachesAHandler(sig)) {
        continue;
      }
#ifdef TAGWRAP_KERNEL_SIGNALS
      if (sig >= 32 && sig < SIGRTMIN && !KeepsTheKernelsLayout()) continue;
#endif
#endif
      if (EndsAProcess(sig)) ending.push_back(sig);
    }
    return ending;
  }();
  return signals;
}

namespace {

// Reads `out_fd` and `err_fd` to their ends, together, so that neither pipe
// can fill up and stall the child.
void Drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Says on `fd` which step of setting up the child failed, and why, and
// ends it with `status`. Makes only async-signal-safe calls.
[[noreturn]] void SetupFailed(const char* step, int fd = 2, int status = 126) {
  const char* reason = strerrordesc_np(errno);
  for (const char* text :
       {"tagwrap test: cannot ", step, ": ",
        reason == nullptr ? "unknown error" : reason, "\n"}) {
    if (write(fd, text, std::strlen(text)) < 0) break;
  }
  _exit(status);
}

// Sets up the forked child as `options` say and runs `program` in it.
[[noreturn]] void ExecChild(const char* program, char* const* argv, int out_fd,
                            int err_fd, const std::vector<int>& defaults,
                            const RunOptions& options) {
  if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
    SetupFailed("redirect the console", err_fd);
  }
  if (chdir(options.cwd.c_str()) != 0) SetupFailed("enter the directory");
  if (options.remove_cwd && rmdir(options.cwd.c_str()) != 0) {
    SetupFailed("remove the directory");
  }
  const char* step = "";
  if (options.hide_proc &&
      !HideProcInChild(options.lease_break_time.c_str(), &step)) {
    SetupFailed(step);
  }
  umask(static_cast<mode_t>(options.umask));
  // Whoever started the tests may have left some signals ignored or held.
  for (const int sig : defaults) (void)signal(sig, SIG_DFL);
  for (const int sig : options.ignored_signals) (void)signal(sig, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : options.blocked_signals) (void)sigaddset(&blocked, sig);
  if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) {
    SetupFailed("set the signal mask");
  }
  if (options.file_size_limit >= 0) {
    if (options.ignore_sigxfsz) (void)signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      SetupFailed("limit the file size");
    }
  }
  if (options.uid >= 0) {
    const auto id = static_cast<uid_t>(options.uid);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      SetupFailed("change the user");
    }
  }
  execvp(program, argv);
  SetupFailed("run the tool or what it runs under", 2, 127);
}

}  // namespace

Started StartTagwrap(const std::vector<std::string>& args,
                     const RunOptions& options) {
  // Everything the child needs is built before fork: it may only make
  // async-signal-safe calls.
  std::vector<std::string> command = options.wrapper;
#ifdef TAGWRAP_EMULATOR
  command.emplace_back(TAGWRAP_EMULATOR);
#endif
  const bool wrapped = !command.empty();
  command.push_back(options.program.empty() ? std::string(TAGWRAP_BINARY)
                                            : options.program.string());
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const char* const program = argv[0];
  if (!wrapped) argv[0] = const_cast<char*>("tagwrap");
  const std::vector<int>& defaults = EndingSignals();

  // Pipes, not files: a file-size limit must not cut the console short.
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0)
    ExecChild(program, argv.data(), out_pipe[1], err_pipe[1], defaults,
              options);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Started started;
  started.process = pid;
  started.out = out_pipe[0];
  started.err = err_pipe[0];
  return started;
}

RunResult FinishTagwrap(const Started& started) {
  RunResult result;
  Drain(static_cast<int>(started.out), static_cast<int>(started.err),
        &result.out, &result.err);
  int status = 0;
  while (waitpid(static_cast<pid_t>(started.process), &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  RecordPrinted(result.out);
  return result;
}

}  // namespace test
