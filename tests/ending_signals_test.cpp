// SPDX-License-Identifier: MIT
// Tests of the ending signals: the actions and the mask the unit sets, read
// back through the C library, and what a caught signal does.
#include "ending_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_run.h"

namespace {

using test::ListDir;
using test::ScratchDir;
using test::WriteFile;

// Whether the default action of `sig` ends the process, and a program can
// hold and catch it.
bool Ends(int sig) {
  for (const int other : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                          SIGTSTP, SIGTTIN, SIGTTOU}) {
    if (sig == other) return false;
  }
  return true;
}

// Every signal whose action the C library lets a program read: all from 1
// to the highest but those it keeps for itself (32 and 33 under glibc).
std::vector<int> ReadableSignals() {
  std::vector<int> readable;
  for (int sig = 1; sig < 256; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0) readable.push_back(sig);
  }
  return readable;
}

// The signals that the C library keeps for itself, which the tool holds
// and catches only where it takes them through the kernel's calls.
std::vector<int> ReservedSignals() {
  std::vector<int> reserved;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved.push_back(sig);
  return reserved;
}
#ifdef TAGWRAP_KERNEL_SIGNALS
constexpr bool kKernelSignals = true;
#else
constexpr bool kKernelSignals = false;
#endif

// Those of `signals` that the system lets a program hold; an emulator
// cannot hold some.
std::vector<int> Holdable(const std::vector<int>& signals) {
  sigset_t before;
  EXPECT_EQ(sigprocmask(SIG_SETMASK, nullptr, &before), 0);
  std::vector<int> holdable;
  for (const int sig : signals) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigset_t held;
    if (sigprocmask(SIG_BLOCK, &one, nullptr) == 0 &&
        sigprocmask(SIG_SETMASK, &before, &held) == 0 &&
        sigismember(&held, sig) == 1) {
      holdable.push_back(sig);
    }
  }
  return holdable;
}

std::string Name(int sig) {
  return std::to_string(sig) + " (" + strsignal(sig) + ")";
}

void Handler(int /*sig*/) {}
void OtherHandler(int /*sig*/) {}

// The flags that the C library reports for an action set with none, such as
// SA_RESTORER where it names its own code to return through.
unsigned long LibraryFlags() {  // NOLINT(google-runtime-int): sa_flags' type
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  struct sigaction read {};
  EXPECT_EQ(sigaction(SIGUSR1, &before, &read), 0);
  return static_cast<unsigned long>(read.sa_flags);  // NOLINT
}

// Every test starts from the process's actions and mask, and puts them back.
class EndingSignalsTest : public testing::Test {
 protected:
  EndingSignalsTest()
      : signals_(ReadableSignals()), holdable_(Holdable(signals_)) {
    for (const int sig : signals_) {
      struct sigaction action {};
      (void)sigaction(sig, nullptr, &action);
      actions_.push_back(action);
    }
    (void)sigprocmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~EndingSignalsTest() override {
    (void)RestoreEndingSignals();
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      (void)sigaction(signals_[i], &actions_[i], nullptr);
    }
    (void)sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

  // Checks that `sig` has the handler `handler`, no flags of its own and
  // the mask of every ending signal, as read back through the C library.
  void ExpectCaught(int sig, void (*handler)(int),
                    const std::string& what) const {
    struct sigaction action {};
    ASSERT_EQ(sigaction(sig, nullptr, &action), 0) << what;
    EXPECT_EQ(action.sa_handler, handler) << what;
    EXPECT_EQ(static_cast<unsigned long>(action.sa_flags),  // NOLINT
              LibraryFlags())
        << what;
    for (const int other : signals_) {
      EXPECT_EQ(sigismember(&action.sa_mask, other) == 1, Ends(other))
          << what << ": " << Name(other) << " in its mask";
    }
    for (const int other : ReservedSignals()) {
      EXPECT_EQ(sigismember(&action.sa_mask, other) == 1, kKernelSignals)
          << what << ": " << other << " in its mask";
    }
  }

  const std::vector<int> signals_;
  const std::vector<int> holdable_;
  std::vector<struct sigaction> actions_;
  sigset_t mask_{};
};

TEST_F(EndingSignalsTest, AHoldHoldsEveryEndingSignalAndPutsTheMaskBack) {
  sigset_t before;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR2);
  sigaddset(&before, SIGCHLD);
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, nullptr), 0);
  {
    const SignalHold hold;
    ASSERT_EQ(hold.error(), 0);
    sigset_t held;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &held), 0);
    for (const int sig : holdable_) {
      EXPECT_EQ(sigismember(&held, sig) == 1, Ends(sig) || sig == SIGCHLD)
          << Name(sig) << " held";
    }
    for (const int sig : ReservedSignals()) {
      EXPECT_EQ(sigismember(&held, sig) == 1, kKernelSignals) << sig << " held";
    }
  }
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int sig : holdable_) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig))
        << Name(sig) << " held afterwards";
  }
}

TEST_F(EndingSignalsTest, CatchingSetsOneHandlerWithEveryEndingSignalMasked) {
  // An ignored signal stays ignored, and whatever was there comes back as
  // it was, flags and mask included.
  struct sigaction own {};
  own.sa_handler = OtherHandler;
  own.sa_flags = SA_RESTART | SA_NODEFER;
  sigemptyset(&own.sa_mask);
  sigaddset(&own.sa_mask, SIGUSR2);
  sigaddset(&own.sa_mask, SIGRTMIN + 1);
  ASSERT_EQ(sigaction(SIGUSR1, &own, nullptr), 0);
  ASSERT_EQ(sigaction(SIGRTMIN + 3, &own, nullptr), 0);
  ASSERT_NE(signal(SIGUSR2, SIG_IGN), SIG_ERR);
  ASSERT_NE(signal(SIGRTMAX, SIG_IGN), SIG_ERR);
  std::vector<struct sigaction> earlier;
  for (const int sig : signals_) {
    struct sigaction action {};
    ASSERT_EQ(sigaction(sig, nullptr, &action), 0) << Name(sig);
    earlier.push_back(action);
  }

  {
    const SignalHold hold;
    ASSERT_EQ(hold.error(), 0);
    ASSERT_EQ(CatchEndingSignals(), 0);
    struct sigaction first {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &first), 0);
    EXPECT_NE(first.sa_handler, SIG_DFL);
    EXPECT_NE(first.sa_handler, SIG_IGN);
    for (const int sig : signals_) {
      if (sig == SIGUSR2 || sig == SIGRTMAX) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0) << Name(sig);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << Name(sig) << " stays ignored";
      } else if (Ends(sig)) {
        ExpectCaught(sig, first.sa_handler, Name(sig));
      }
    }
    ASSERT_EQ(RestoreEndingSignals(), 0);
  }

  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const std::string what = Name(signals_[i]) + " put back";
    struct sigaction action {};
    ASSERT_EQ(sigaction(signals_[i], nullptr, &action), 0) << what;
    EXPECT_EQ(action.sa_handler, earlier[i].sa_handler) << what;
    // The C library adds its own, such as SA_RESTORER, to any action set.
    EXPECT_EQ(static_cast<unsigned long>(action.sa_flags) |  // NOLINT
                  LibraryFlags(),
              static_cast<unsigned long>(earlier[i].sa_flags) |  // NOLINT
                  LibraryFlags())
        << what;
    for (const int other : signals_) {
      EXPECT_EQ(sigismember(&action.sa_mask, other),
                sigismember(&earlier[i].sa_mask, other))
          << what << ": " << Name(other) << " in its mask";
    }
  }
}

TEST_F(EndingSignalsTest, OnceKeptOnlyTheSignalsThatAskARunToEndGetThrough) {
  ASSERT_NE(signal(SIGINT, SIG_IGN), SIG_ERR);
  SignalHold hold;
  ASSERT_EQ(hold.error(), 0);
  ASSERT_EQ(hold.EndInSuccessOnSignal(), 0);
  struct sigaction hup {};
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &hup), 0);
  EXPECT_NE(hup.sa_handler, SIG_DFL);
  EXPECT_NE(hup.sa_handler, SIG_IGN);
  ExpectCaught(SIGHUP, hup.sa_handler, "SIGHUP");
  ExpectCaught(SIGTERM, hup.sa_handler, "SIGTERM");
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN) << "SIGINT stays ignored";
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL) << "SIGALRM, with nothing asked";

  sigset_t held;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &held), 0);
  for (const int sig : holdable_) {
    const bool asks = sig == SIGHUP || sig == SIGINT || sig == SIGTERM;
    EXPECT_EQ(sigismember(&held, sig) == 1, Ends(sig) && !asks)
        << Name(sig) << " held";
  }
}

TEST(EndingSignalsDeathTest, ACaughtSignalRemovesTheNamedFileAndEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ScratchDir dir;
  const std::string path = (dir / "new.bin").string();
  for (const int sig : test::EndingSignals()) {
    WriteFile(path, "new");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EXIT(
        {
          {
            const SignalHold hold;
            if (hold.error() != 0 || CatchEndingSignals() != 0) std::_Exit(10);
            RemoveOnSignal(path.c_str(), static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino));
            (void)kill(getpid(), sig);
          }
          std::_Exit(0);
        },
        testing::KilledBySignal(sig), "")
        << Name(sig);
    EXPECT_TRUE(ListDir(dir.path()).empty()) << Name(sig);
  }

  // Not a file that took its name since.
  WriteFile(path, "another run's");
  EXPECT_EXIT(
      {
        {
          const SignalHold hold;
          if (hold.error() != 0 || CatchEndingSignals() != 0) std::_Exit(10);
          RemoveOnSignal(path.c_str(), 1, 1);
          (void)kill(getpid(), SIGTERM);
        }
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(test::ReadFile(path), "another run's");
}

}  // namespace
