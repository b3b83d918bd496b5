// SPDX-License-Identifier: MIT
// Ending signals on Linux, through the raw system calls: the C library
// refuses to hold or catch signals 32 and 33, which it keeps for its
// threads, yet by default they end a process as any other does.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ending_signals.h"

// Where the kernel's struct sigaction is laid out otherwise.
#if defined(__mips__) || defined(__riscv) || defined(__loongarch__) || \
    defined(__alpha__) || defined(__sparc__) || defined(__hppa__)
#error "KernelAction below is not the kernel's struct sigaction here"
#endif

// x86-64 delivers a signal only to a handler that names its restorer, the
// code it returns to, which has the kernel undo the signal's frame as the C
// library's own does; elsewhere the kernel provides one.
#if defined(__x86_64__)
extern "C" void TagwrapRestoreRt();
asm(".text\n"
    ".p2align 4\n"
    "TagwrapRestoreRt:\n"
    "  movq $15, %rax\n"  // rt_sigreturn
    "  syscall\n"
    "  hlt\n");
#endif

namespace {

// The kernel's signal set: one bit for each signal from 1 to 64.
using KernelSet = std::uint64_t;
constexpr int kHighestSignal = 64;
static_assert(NSIG - 1 == kHighestSignal, "a signal set is 64 bits here");

// The kernel's struct sigaction, as x86, Arm, POWER and s390 lay it out.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;  // NOLINT(google-runtime-int): the kernel's type
  void (*restorer)();
  KernelSet mask;
};

#if defined(__x86_64__)
constexpr unsigned long kRestorerFlag = 0x04000000;  // NOLINT: SA_RESTORER
void (*const kRestorer)() = TagwrapRestoreRt;
#else
constexpr unsigned long kRestorerFlag = 0;  // NOLINT(google-runtime-int)
void (*const kRestorer)() = nullptr;
#endif

constexpr KernelSet Bit(int sig) { return KernelSet{1} << (sig - 1); }

// Every signal whose default action ends the process and that can be held
// back: all but SIGKILL, SIGSTOP and those whose default is to ignore the
// signal, to stop or to continue the process.
constexpr KernelSet kEnding =
    ~(Bit(SIGKILL) | Bit(SIGSTOP) | Bit(SIGCHLD) | Bit(SIGCONT) | Bit(SIGURG) |
      Bit(SIGWINCH) | Bit(SIGTSTP) | Bit(SIGTTIN) | Bit(SIGTTOU));

// The signals by which a user or the system asks a run to end, which must
// end it promptly even once its output is in place.
constexpr KernelSet kAsksToEnd = Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGTERM);

// Each returns 0 or the errno value.
int SetMask(int how, const KernelSet* set, KernelSet* old) {
  return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSet)) == 0
             ? 0
             : errno;
}

int SetAction(int sig, const KernelAction* action, KernelAction* old) {
  return syscall(SYS_rt_sigaction, sig, action, old, sizeof(KernelSet)) == 0
             ? 0
             : errno;
}

// The file the handler removes, in fixed storage, since a handler may only
// make async-signal-safe calls.
char remove_path[kMaxRemovablePath];
dev_t remove_dev;
ino_t remove_ino;
std::atomic<bool> remove_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler reads remove_armed");

// The actions in place before CatchEndingSignals, to put back afterwards,
// and the signals whose action it replaced.
KernelAction saved_actions[kHighestSignal + 1];
KernelSet caught = 0;

// Makes `sig` end the process by its default action, as the shell expects,
// once the handler returns and lets it through.
void DieBy(int sig) {
  KernelAction action{};
  action.handler = SIG_DFL;
  (void)SetAction(sig, &action, nullptr);
  // To this thread, as raise() does; an emulator may take a crash signal
  // sent to the whole process for its own.
  (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

}  // namespace

extern "C" {
static void RemoveTempAndDie(int sig) {
  struct stat st {};
  if (remove_armed.load(std::memory_order_acquire) &&
      lstat(remove_path, &st) == 0 && st.st_dev == remove_dev &&
      st.st_ino == remove_ino) {
    (void)unlink(remove_path);
  }
  DieBy(sig);
}

static void EndInSuccess(int /*sig*/) { _exit(0); }
}

namespace {

// Sets `handler` for every signal in `set` but those ignored, saving the
// earlier actions when `save` is given. Returns 0 or the errno value of the
// first refusal.
int HandleSignals(KernelSet set, void (*handler)(int), KernelSet* save) {
  KernelAction action{};
  action.handler = handler;
  action.flags = kRestorerFlag;
  action.restorer = kRestorer;
  action.mask = kEnding;
  for (int sig = 1; sig <= kHighestSignal; ++sig) {
    if ((set & Bit(sig)) == 0) continue;
    KernelAction before{};
    if (const int err = SetAction(sig, &action, &before); err != 0) {
      return err;
    }
    if (before.handler == SIG_IGN) {
      // A signal the caller chose to ignore stays ignored.
      if (const int err = SetAction(sig, &before, nullptr); err != 0) {
        return err;
      }
    } else if (save != nullptr) {
      saved_actions[sig] = before;
      *save |= Bit(sig);
    }
  }
  return 0;
}

}  // namespace

SignalHold::SignalHold() { error_ = SetMask(SIG_BLOCK, &kEnding, &before_); }

SignalHold::~SignalHold() {
  if (error_ == 0 && !kept_) (void)SetMask(SIG_SETMASK, &before_, nullptr);
}

int SignalHold::EndInSuccessOnSignal() {
  kept_ = true;
  if (error_ != 0) return error_;
  // Drops what came while held, which would otherwise end the run before
  // it says that its work is done.
  const struct timespec now {};
  bool asked = false;
  while (syscall(SYS_rt_sigtimedwait, &kAsksToEnd, nullptr, &now,
                 sizeof(KernelSet)) > 0) {
    asked = true;
  }
  // The run was asked to end: it gets a second to say that its work is
  // done, should its message have to wait, and then ends all the same.
  const KernelSet handled = asked ? kAsksToEnd | Bit(SIGALRM) : kAsksToEnd;
  if (const int err = HandleSignals(handled, EndInSuccess, nullptr); err != 0) {
    return err;
  }
  if (asked) (void)alarm(1);
  // The others stay held: none of them is how anyone asks a run to end,
  // and a run whose work is done has nothing left to lose by them.
  const KernelSet let_through = handled & ~before_;
  return SetMask(SIG_UNBLOCK, &let_through, nullptr);
}

int CatchEndingSignals() {
  caught = 0;
  const int err = HandleSignals(kEnding, RemoveTempAndDie, &caught);
  if (err != 0) (void)RestoreEndingSignals();
  return err;
}

void RemoveOnSignal(const char* path, dev_t dev, ino_t ino) {
  if (path == nullptr) {
    remove_armed.store(false, std::memory_order_release);
    return;
  }
  std::strncpy(remove_path, path, sizeof remove_path - 1);
  remove_dev = dev;
  remove_ino = ino;
  remove_armed.store(true, std::memory_order_release);
}

int RestoreEndingSignals() {
  remove_armed.store(false, std::memory_order_release);
  int first = 0;
  for (int sig = 1; sig <= kHighestSignal; ++sig) {
    if ((caught & Bit(sig)) == 0) continue;
    const int err = SetAction(sig, &saved_actions[sig], nullptr);
    if (first == 0) first = err;
  }
  caught = 0;
  return first;
}
