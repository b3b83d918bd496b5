// SPDX-License-Identifier: MIT
// What the signal unit leaves to the kernel: the signals that the C library
// keeps for itself (32 and 33 under glibc) and refuses to hold or catch, yet
// which end a process by default as any other does. Where the kernel's
// struct sigaction is known (ending_signals_linux.cpp), they are held and
// caught through its system calls; elsewhere (ending_signals_libc.cpp) the C
// library's signals are all there are.
#ifndef TAGWRAP_ENDING_SIGNALS_KERNEL_H_
#define TAGWRAP_ENDING_SIGNALS_KERNEL_H_

#include <signal.h>

// Adds the signals that the C library keeps for itself to `set`.
void AddReservedSignals(sigset_t* set);

// Changes the signal mask as sigprocmask does, the signals of `set` that
// the C library keeps for itself included. Returns 0 or the errno value.
int ChangeMask(int how, const sigset_t* set, sigset_t* old);

// Sets `handler`, with `mask` and no flags, for each signal that the C
// library keeps for itself but one that was ignored, which stays ignored,
// and saves the earlier actions. Returns 0 or the errno value of the first
// refusal.
int CatchReservedSignals(void (*handler)(int), const sigset_t& mask);

// Puts back the actions that CatchReservedSignals replaced. Returns 0 or
// the errno value of the first refusal.
int RestoreReservedSignals();

// Gives `sig` its default action where it is one that the C library keeps
// for itself, and returns whether it was. Async-signal-safe.
bool DefaultReservedSignal(int sig);

// Sends `sig` to this thread, as raise() does, but without changing the
// mask meanwhile, which an emulator may take as the moment to act on it
// itself. Async-signal-safe.
void SendToThisThread(int sig);

#endif  // TAGWRAP_ENDING_SIGNALS_KERNEL_H_
