// SPDX-License-Identifier: MIT
// Where the kernel's struct sigaction is not known, or the build keeps to
// POSIX: the C library's signals are all there are, and its calls all
// there is.
#include <signal.h>

#include <cerrno>

#include "ending_signals_kernel.h"

void AddReservedSignals(sigset_t* /*set*/) {}

int ChangeMask(int how, const sigset_t* set, sigset_t* old) {
  return sigprocmask(how, set, old) == 0 ? 0 : errno;
}

int CatchReservedSignals(void (* /*handler*/)(int), const sigset_t& /*mask*/) {
  return 0;
}

int RestoreReservedSignals() { return 0; }

bool DefaultReservedSignal(int /*sig*/) { return false; }

void SendToThisThread(int sig) { (void)raise(sig); }
