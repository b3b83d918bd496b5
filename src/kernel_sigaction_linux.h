// SPDX-License-Identifier: MIT
// The kernel's struct sigaction, as rt_sigaction(2) reads it, for each
// architecture whose layout is spelled out here from the kernel's own
// asm/signal.h; ending_signals_linux.cpp checks every offset against it.
// Like musl's k_sigaction: the handler, the flags, the restorer only where
// the architecture has SA_RESTORER, and the mask last, as the kernel's
// array of unsigned long. On an architecture not here, KernelAction is not
// defined, and the build takes the C library's calls alone.
#ifndef TAGWRAP_KERNEL_SIGACTION_LINUX_H_
#define TAGWRAP_KERNEL_SIGACTION_LINUX_H_

#include <cstddef>

// The kernel's signal set: one bit for each of its 64 signals, signal n at
// bit (n - 1) % the bits of a word, in word (n - 1) / the bits of a word.
constexpr int kKernelSignals = 64;
constexpr int kWordBits = 8 * sizeof(unsigned long);  // NOLINT: the kernel's
struct KernelSet {
  unsigned long words[kKernelSignals / kWordBits];  // NOLINT: the kernel's
};

// The offsets and size that the kernel expects.
struct KernelLayout {
  std::size_t handler;
  std::size_t flags;
  std::size_t restorer;  // kNoRestorer where there is none
  std::size_t mask;
  std::size_t size;
};
constexpr std::size_t kNoRestorer = ~std::size_t{0};

#if (defined(__x86_64__) && defined(__LP64__)) ||                          \
    (defined(__aarch64__) && defined(__LP64__)) ||                         \
    (defined(__powerpc64__) && defined(__LP64__)) || defined(__s390x__) || \
    defined(__i386__) || defined(__arm__)
// x86, Arm, POWER and z: the generic layout with SA_RESTORER.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;  // NOLINT(google-runtime-int): the kernel's type
  void (*restorer)();
  KernelSet mask;
};
#if defined(__i386__) || defined(__arm__)
constexpr KernelLayout kKernelLayout = {0, 4, 8, 12, 20};
#else
constexpr KernelLayout kKernelLayout = {0, 8, 16, 24, 32};
#endif
#elif defined(__riscv) && __riscv_xlen == 64
// RISC-V: the generic layout, which has no SA_RESTORER.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;  // NOLINT(google-runtime-int): the kernel's type
  KernelSet mask;
};
constexpr KernelLayout kKernelLayout = {0, 8, kNoRestorer, 16, 24};
#endif

#endif  // TAGWRAP_KERNEL_SIGACTION_LINUX_H_
