// SPDX-License-Identifier: MIT
// Ending signals on POSIX systems, through the C library's calls; the
// signals that it keeps for itself are left to ending_signals_kernel.h.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "ending_signals.h"
#include "ending_signals_kernel.h"

static_assert(sizeof(sigset_t) <= SignalHold::kMaskBytes &&
                  alignof(sigset_t) <= alignof(std::uint64_t),
              "a SignalHold keeps the mask to go back to");

namespace {

// The highest signal number, past NSIG where the system has real-time
// signals beyond it.
int HighestSignal() {
#ifdef SIGRTMAX
  return SIGRTMAX > NSIG - 1 ? SIGRTMAX : NSIG - 1;
#else
  return NSIG - 1;
#endif
}

// The most signals whose earlier actions are kept.
constexpr int kMaxSignal = 128;

struct Sets {
  // Every signal whose default action ends the process and that the C
  // library lets a program hold and catch: all but SIGKILL, SIGSTOP and
  // those whose default is to ignore the signal, to stop or to continue
  // the process.
  sigset_t ending;
  // The same, with the signals that the C library keeps for itself: what
  // a hold holds, and what a handler runs with held.
  sigset_t held;
  // The signals by which a user or the system asks a run to end, which
  // must end it promptly even once its output is in place.
  sigset_t asks_to_end;
};

Sets MakeSets() {
  Sets sets{};
  sigemptyset(&sets.ending);
  for (int sig = 1; sig <= HighestSignal() && sig <= kMaxSignal; ++sig) {
    // Refused for the signals that the C library keeps for itself.
    (void)sigaddset(&sets.ending, sig);
  }
  for (const int sig : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                        SIGTSTP, SIGTTIN, SIGTTOU}) {
    (void)sigdelset(&sets.ending, sig);
  }
#ifdef SIGINFO
  // The BSDs' and macOS's Ctrl+T, which asks for a status line.
  (void)sigdelset(&sets.ending, SIGINFO);
#endif
  sets.held = sets.ending;
  AddReservedSignals(&sets.held);
  sigemptyset(&sets.asks_to_end);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    (void)sigaddset(&sets.asks_to_end, sig);
  }
  return sets;
}

const Sets& Signals() {
  static const Sets sets = MakeSets();
  return sets;
}

// The file the handler removes, in fixed storage, since a handler may only
// make async-signal-safe calls.
char remove_path[kMaxRemovablePath];
std::uint64_t remove_dev;
std::uint64_t remove_ino;
std::atomic<bool> remove_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler reads remove_armed");

// The actions in place before CatchEndingSignals, to put back afterwards,
// and the signals whose action it replaced.
struct sigaction saved_actions[kMaxSignal + 1];
sigset_t caught;

// Makes `sig` end the process by its default action, as the shell expects,
// once the handler returns and lets it through.
void DieBy(int sig) {
  if (!DefaultReservedSignal(sig)) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(sig, &action, nullptr);
  }
  // To this thread: an emulator may take a crash signal sent to the whole
  // process for its own.
  SendToThisThread(sig);
}

}  // namespace

extern "C" {
static void RemoveTempAndDie(int sig) {
  struct stat st {};
  if (remove_armed.load(std::memory_order_acquire) &&
      lstat(remove_path, &st) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == remove_dev &&
      static_cast<std::uint64_t>(st.st_ino) == remove_ino) {
    (void)unlink(remove_path);
  }
  DieBy(sig);
}

static void EndInSuccess(int /*sig*/) { _exit(0); }
}

namespace {

// Sets `handler` for every signal in `set` but those ignored, saving the
// earlier actions when `save`. Returns 0 or the errno value of the first
// refusal.
int HandleSignals(const sigset_t& set, void (*handler)(int), bool save) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = Signals().held;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sigismember(&set, sig) != 1) continue;
    struct sigaction before {};
    if (sigaction(sig, &action, &before) != 0) {
      // One that the system keeps from programs (valgrind does) cannot
      // reach this one either.
      if (errno == EINVAL) continue;
      return errno;
    }
    if (before.sa_handler == SIG_IGN) {
      // A signal the caller chose to ignore stays ignored.
      if (sigaction(sig, &before, nullptr) != 0) return errno;
    } else if (save) {
      saved_actions[sig] = before;
      (void)sigaddset(&caught, sig);
    }
  }
  return 0;
}

// Takes each signal of `signals` that is pending, so that it never arrives,
// and returns whether any was. Call with them held.
bool DropPending(const sigset_t& signals) {
  bool dropped = false;
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return dropped;
    sigset_t came;
    sigemptyset(&came);
    bool any = false;
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
      if (sigismember(&signals, sig) == 1 && sigismember(&pending, sig) == 1) {
        (void)sigaddset(&came, sig);
        any = true;
      }
    }
    int sig = 0;
    if (!any || sigwait(&came, &sig) != 0) return dropped;
    dropped = true;
  }
}

}  // namespace

SignalHold::SignalHold() {
  sigset_t before;
  sigemptyset(&before);
  error_ = ChangeMask(SIG_BLOCK, &Signals().held, &before);
  std::memcpy(before_, &before, sizeof before);
}

SignalHold::~SignalHold() {
  if (error_ != 0 || kept_) return;
  sigset_t before;
  std::memcpy(&before, before_, sizeof before);
  (void)ChangeMask(SIG_SETMASK, &before, nullptr);
}

int SignalHold::EndInSuccessOnSignal() {
  kept_ = true;
  if (error_ != 0) return error_;
  // Only those that the caller let through: one it blocked stays blocked,
  // and pending, as the caller had it.
  sigset_t before;
  std::memcpy(&before, before_, sizeof before);
  sigset_t let_through;
  sigemptyset(&let_through);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    if (sigismember(&before, sig) != 1) (void)sigaddset(&let_through, sig);
  }
  // Drops what came while held, which would otherwise end the run before
  // it says that its work is done.
  const bool asked = DropPending(let_through);
  if (const int err = HandleSignals(Signals().asks_to_end, EndInSuccess, false);
      err != 0) {
    return err;
  }
  // The others stay held: none of them is how anyone asks a run to end,
  // and a run whose work is done has nothing left to lose by them.
  if (asked) {
    // The run was asked to end: it gets a second to say that its work is
    // done, should its message have to wait, and then ends all the same.
    // The alarm is the run's own, whatever the run inherited: one that
    // came from elsewhere meanwhile is dropped, and its end is neither
    // ignored nor held.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    (void)sigaddset(&alarm_only, SIGALRM);
    (void)DropPending(alarm_only);
    struct sigaction action {};
    action.sa_handler = EndInSuccess;
    action.sa_mask = Signals().held;
    if (sigaction(SIGALRM, &action, nullptr) != 0) return errno;
    (void)alarm(1);
    (void)sigaddset(&let_through, SIGALRM);
  }
  return ChangeMask(SIG_UNBLOCK, &let_through, nullptr);
}

int CatchEndingSignals() {
  sigemptyset(&caught);
  int err = HandleSignals(Signals().ending, RemoveTempAndDie, true);
  if (err == 0) err = CatchReservedSignals(RemoveTempAndDie, Signals().held);
  if (err != 0) (void)RestoreEndingSignals();
  return err;
}

void RemoveOnSignal(const char* path, std::uint64_t dev, std::uint64_t ino) {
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
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sigismember(&caught, sig) != 1) continue;
    const int err =
        sigaction(sig, &saved_actions[sig], nullptr) == 0 ? 0 : errno;
    if (first == 0) first = err;
  }
  sigemptyset(&caught);
  const int err = RestoreReservedSignals();
  return first != 0 ? first : err;
}
