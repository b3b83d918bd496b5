// SPDX-License-Identifier: MIT
// Watching and tampering with a run of the tool: faults and signals injected
// by strace, its log read back, and the run's system calls and descriptors
// seen through /proc; POSIX only.
#ifndef TAGWRAP_TEST_TRACE_H_
#define TAGWRAP_TEST_TRACE_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "test_run.h"

namespace test {

// What RunUnderStrace does, with the tool's process id, while strace holds
// the tool stopped for the first time.
using AtStop = std::function<void(pid_t)>;

// Runs the tool on `input` under strace with `strace_options` (say, a signal
// injected into a syscall); returns the run and, in `trace`, strace's log.
// With `at_stop`, calls it once strace has seen the tool stopped, and then
// sends SIGCONT to the tool whenever it is stopped, until it ends: a signal
// that stops the run lets a test change the files meanwhile, for as long as
// it takes, or only holds it up for a moment. Not before: a SIGCONT discards
// a stop signal still pending.
RunResult RunUnderStrace(const std::string& input,
                         const std::vector<std::string>& strace_options,
                         RunOptions options, std::string* trace,
                         const AtStop& at_stop = nullptr);

// Starts the tool on `input` under strace, which holds it up at `held`, an
// inject option with a delay, so that a test can change the files meanwhile;
// `path`, where given, limits strace to the calls on that file. -D keeps the
// tool the child of this process, so that /proc shows what it does.
Started StartHeld(const std::string& input, const std::string& held,
                  RunOptions options, const std::string& path = "");

// The calls strace logs where a test follows the output file.
inline constexpr char kTraced[] =
    "trace=openat,write,close,unlink,rename,linkat";

// Returns the lines of `text`.
std::vector<std::string> Lines(const std::string& text);

// Returns "<name of `sig`> (<sig>)", to name a case.
std::string SignalName(int sig);

// Strace options that send `sig` on entering the `when`th call of `call`.
std::vector<std::string> SignalAt(const std::string& call, int sig, int when);

// Returns the descriptor of the output file that strace's `trace` shows
// created, unnamed or not, as text, or "".
std::string OutputDescriptor(const std::string& trace);

// Runs the tool on `input` under strace once without a fault, removes its
// output, and returns which call of `call`, counting all from 1, is the
// first one on the output file after `skip` of them. Which that is differs
// by build: a sanitizer makes calls too.
int CallOnTheOutput(const std::string& input, const RunOptions& options,
                    const std::string& call, int skip = 0);

// Returns strace options that make the first call that reads the status of
// the output file, once created, fail with `error`: in a run with `options`
// that gives the new file a name from the start, the one that learns the
// file's identity. Which call that is differs by architecture.
std::vector<std::string> FailStatusOfTheOutput(const std::string& input,
                                               const RunOptions& options,
                                               const std::string& error);

// Returns which write, counting all from 1, writes the third block of the
// output, deep in the copy.
int WriteOfThirdBlock(const std::string& input, const RunOptions& options);

// Returns which read of `input`, counting from 1, is its last: the probe for
// its end.
int LastReadOfInput(const std::string& input, const RunOptions& options);

// Returns where in strace's `trace` a signal arrived, or npos.
std::size_t Arrival(const std::string& trace);

// Checks in strace's log that a signal arrived after the header was written
// into a file without a name, and that the file was never named.
void ExpectUnnamedDuringTheCopy(const std::string& trace,
                                const std::string& what);

// Checks in strace's log that a signal arrived after the header was
// written, while the named temporary file existed, and that the handler
// removed it.
void ExpectNamedDuringTheCopy(const std::string& trace,
                              const std::string& what);

// Returns how many writes, to any file, a run under strace with `faults`
// makes.
int Writes(const std::vector<std::string>& faults, const RunOptions& options);

// Returns the path of the `n`th file that strace's `trace` shows opened
// with O_CREAT (counting from 1), or "".
std::string CreatedName(const std::string& trace, int n);

// Returns which openat, counting from 1, creates the named temporary file
// in a run with `options`, found in a run with no other fault than
// `faults`, strace options.
int CreateOfTheNamedFile(const RunOptions& options,
                         std::vector<std::string> faults = {});

// Waits until the process `pid`, stopped by a tracer, is about to open
// `path`; returns whether it came to that.
bool WaitForOpenOf(pid_t pid, const std::string& path);

// Returns the descriptor by which the process `pid` has `path` open, or -1.
int DescriptorOf(pid_t pid, const std::string& path);

// Waits until the process `pid` has read its input `path` to at least
// `offset`; returns whether it came to that.
bool WaitForReadOf(pid_t pid, const std::string& path, long offset);

// Waits until the process `pid` is in the system call `number`, on its
// entry or blocked in it; returns whether it came to that.
bool WaitForCall(pid_t pid, long number);

}  // namespace test

#endif  // TAGWRAP_TEST_TRACE_H_
