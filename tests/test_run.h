// SPDX-License-Identifier: MIT
// Starting the built tool and other programs, and skipping what cannot run.
#ifndef TAGWRAP_TEST_RUN_H_
#define TAGWRAP_TEST_RUN_H_

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

// Skips the running test where the tool runs under an emulator, saying why.
#ifdef TAGWRAP_EMULATOR
#define SKIP_UNDER_EMULATOR(reason) \
  GTEST_SKIP() << "under " TAGWRAP_EMULATOR ": " << (reason)
#else
#define SKIP_UNDER_EMULATOR(reason) static_cast<void>(0)
#endif

// Skips the running test where the tool names its new file from the start.
#define SKIP_WITHOUT_UNNAMED_FILES()                                  \
  do {                                                                \
    if (!test::kUnnamedFiles) {                                       \
      GTEST_SKIP() << "this build names its new file from the start"; \
    }                                                                 \
  } while (false)

// Skips the running test with `reason` when something it needs is missing,
// unless TAGWRAP_REQUIRE_TOOLS is set, as in CI, where that is a failure.
#define SKIP_UNLESS(available, reason)                                         \
  do {                                                                         \
    if (!(available)) {                                                        \
      if (std::getenv("TAGWRAP_REQUIRE_TOOLS") != nullptr) FAIL() << (reason); \
      GTEST_SKIP() << (reason);                                                \
    }                                                                          \
  } while (false)

// Skips the running test when `program` cannot be found.
#define REQUIRE_TOOL(program)                      \
  SKIP_UNLESS(!test::FindProgram(program).empty(), \
              std::string(program) + " is missing")

namespace test {

// What the tool does here that a build kept to POSIX does not: write its
// new file without a name (O_TMPFILE), and set its space aside without
// changing its size (fallocate).
#ifdef TAGWRAP_UNNAMED_FILES
inline constexpr bool kUnnamedFiles = true;
#else
inline constexpr bool kUnnamedFiles = false;
#endif
#ifdef TAGWRAP_FALLOCATE
inline constexpr bool kFallocate = true;
#else
inline constexpr bool kFallocate = false;
#endif

// Returns the path of the executable `program` in a directory of PATH, or
// in /usr/sbin or /sbin, which a normal user's PATH may lack; "" when there
// is none. Windows finds none.
std::string FindProgram(const std::string& program);

// Returns every signal from 1 to the highest whose default action ends a
// process, that the tool catches and that really ends a process that is
// sent it (an emulator may be unable to deliver some, or to deliver them
// reliably): the real-time ones included, and the two that the C library
// keeps for itself where the tool takes them through the kernel's calls;
// none on Windows.
const std::vector<int>& EndingSignals();

// How to start the tool. Windows honours `cwd`, `program` and
// `own_process_group` only.
struct RunOptions {
  fs::path cwd;
  // The program to run; the built tool when empty.
  fs::path program;
  // Remove `cwd` after entering it, so that nothing can be created there.
  bool remove_cwd = false;
  unsigned umask = 022;
  // RLIMIT_FSIZE in bytes; negative for none.
  std::int64_t file_size_limit = -1;
  // Whether a file-size limit makes writes fail instead of killing the run.
  bool ignore_sigxfsz = true;
  // Signals the run starts with ignored; all others start with their
  // default action.
  std::vector<int> ignored_signals;
  // Signals the run starts with blocked; all others start unblocked.
  std::vector<int> blocked_signals;
  // Program and arguments to run the tool under, such as strace.
  std::vector<std::string> wrapper;
  // Run in a mount namespace whose /proc has no descriptor links, as in a
  // chroot without /proc, so that a file cannot be named through them; see
  // REQUIRE_HIDDEN_PROC.
  bool hide_proc = false;
  // With `hide_proc`, what that /proc's sys/fs/lease-break-time holds; the
  // file is missing there when this is empty.
  std::string lease_break_time;
  // Run as this user and group (nobody is 65534) instead of as the tester,
  // who must be root; negative for the tester.
  int uid = -1;
  // Start the run in a process group of its own, that a console event can
  // be sent to alone (Windows only).
  bool own_process_group = false;
};

// What a run of the tool did.
struct RunResult {
  int exit_code = -1;  // -1 when it died by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // with CRLF turned into LF on Windows
  std::string err;
};

// A run of the tool that has been started and not yet waited for.
struct Started {
  std::intptr_t process = -1;  // a process id, or a Windows handle
  std::intptr_t out = -1;      // a pipe's read end, or unused
  std::intptr_t err = -1;
  std::shared_ptr<ScratchDir> capture;  // where Windows writes the console
};

// Starts the built tool with `args`, which are UTF-8. Where the run cannot
// be set up as `options` say, it exits 126 and says why on standard error.
Started StartTagwrap(const std::vector<std::string>& args,
                     const RunOptions& options);

// Waits for the run `started` and returns what it did.
RunResult FinishTagwrap(const Started& started);

// Asks `done` every 5 ms until it says yes or `limit` has passed, for a run
// that goes on meanwhile; returns whether it said yes.
inline bool WaitUntil(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  constexpr std::chrono::milliseconds kPause(5);
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += kPause) {
    if (done()) return true;
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

// Keeps `out`, what the tool printed in the running test, in the test's
// record in TAGWRAP_PRINTED_DIR, against which a test checks that every
// message the man page lists is one that some test makes the tool print.
void RecordPrinted(const std::string& out);

// Runs the built tool with `args`, which are UTF-8, and waits for it.
inline RunResult RunTagwrap(const std::vector<std::string>& args,
                            const RunOptions& options) {
  return FinishTagwrap(StartTagwrap(args, options));
}

}  // namespace test

#endif  // TAGWRAP_TEST_RUN_H_
