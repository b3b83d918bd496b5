// SPDX-License-Identifier: MIT
// The signals that the C library keeps for itself, on Linux: held and
// caught through the kernel's own system calls, with its struct sigaction
// as kernel_sigaction_linux.h lays it out for this architecture.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "ending_signals_kernel.h"
#include "kernel_sigaction_linux.h"

namespace {

// The restorer's offset, for a layout that has one.
template <typename Action, typename = void>
struct RestorerAt {
  // cppcheck-suppress unusedStructMember
  static constexpr std::size_t value = kNoRestorer;
};
template <typename Action>
struct RestorerAt<Action, std::void_t<decltype(&Action::restorer)>> {
  // cppcheck-suppress unusedStructMember
  static constexpr std::size_t value = offsetof(Action, restorer);
};

static_assert(offsetof(KernelAction, handler) == kKernelLayout.handler,
              "the kernel reads sa_handler elsewhere");
static_assert(offsetof(KernelAction, flags) == kKernelLayout.flags,
              "the kernel reads sa_flags elsewhere");
static_assert(RestorerAt<KernelAction>::value == kKernelLayout.restorer,
              "the kernel reads sa_restorer elsewhere");
static_assert(offsetof(KernelAction, mask) == kKernelLayout.mask,
              "the kernel reads sa_mask elsewhere");
static_assert(sizeof(KernelAction) == kKernelLayout.size,
              "the kernel's struct sigaction has another size");
static_assert(NSIG - 1 == kKernelSignals, "the kernel has 64 signals here");
// The C library hands its sigset_t to the kernel as it is: the kernel's set
// is its start.
static_assert(sizeof(sigset_t) >= sizeof(KernelSet) &&
                  std::is_trivially_copyable_v<sigset_t>,
              "a sigset_t holds the kernel's set");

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
void NameRestorer(KernelAction* action) {
  action->flags = 0x04000000;  // SA_RESTORER
  action->restorer = TagwrapRestoreRt;
}
#else
void NameRestorer(KernelAction* /*action*/) {}
#endif

// Whether the C library keeps `sig` for itself: those from 32 up to its
// first real-time signal.
bool Reserved(int sig) { return sig >= 32 && sig < SIGRTMIN; }

KernelSet KernelSetOf(const sigset_t& set) {
  KernelSet kernel{};
  std::memcpy(&kernel, &set, sizeof kernel);
  return kernel;
}

// An action with room after it, zeroed: qemu-user 7.2 gives riscv64 a
// restorer that its kernel does not have, and so reads and writes eight
// bytes past the kernel's struct.
struct Action {
  KernelAction action;
  // cppcheck-suppress unusedStructMember
  KernelSet slack;
};

// Each returns 0 or the errno value.
int SetAction(int sig, const KernelAction& action, KernelAction* old) {
  const Action set{action, {}};
  Action before{};
  const int err =
      syscall(SYS_rt_sigaction, sig, &set, &before, sizeof(KernelSet)) == 0
          ? 0
          : errno;
  if (old != nullptr) *old = before.action;
  return err;
}

// The actions in place before CatchReservedSignals, and which it replaced.
KernelAction saved_actions[kKernelSignals + 1];
bool caught[kKernelSignals + 1];

}  // namespace

void AddReservedSignals(sigset_t* set) {
  KernelSet kernel = KernelSetOf(*set);
  for (int sig = 32; Reserved(sig); ++sig) {
    kernel.words[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
  }
  std::memcpy(set, &kernel, sizeof kernel);
}

int ChangeMask(int how, const sigset_t* set, sigset_t* old) {
  return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSet)) == 0
             ? 0
             : errno;
}

int CatchReservedSignals(void (*handler)(int), const sigset_t& mask) {
  KernelAction action{};
  action.handler = handler;
  NameRestorer(&action);
  action.mask = KernelSetOf(mask);
  for (int sig = 32; Reserved(sig); ++sig) {
    KernelAction before{};
    if (const int err = SetAction(sig, action, &before); err != 0) {
      return err;
    }
    if (before.handler == SIG_IGN) {
      // A signal the caller chose to ignore stays ignored.
      if (const int err = SetAction(sig, before, nullptr); err != 0) {
        return err;
      }
    } else {
      saved_actions[sig] = before;
      caught[sig] = true;
    }
  }
  return 0;
}

int RestoreReservedSignals() {
  int first = 0;
  for (int sig = 32; Reserved(sig); ++sig) {
    if (!caught[sig]) continue;
    caught[sig] = false;
    const int err = SetAction(sig, saved_actions[sig], nullptr);
    if (first == 0) first = err;
  }
  return first;
}

bool DefaultReservedSignal(int sig) {
  if (!Reserved(sig)) return false;
  KernelAction action{};
  action.handler = SIG_DFL;
  (void)SetAction(sig, action, nullptr);
  return true;
}

void SendToThisThread(int sig) {
  (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}
