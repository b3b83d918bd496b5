// SPDX-License-Identifier: MIT
// The signals that end a process by default: holding them back, making them
// remove a temporary file first, and ending the run quietly once its output
// is in place.
#ifndef TAGWRAP_ENDING_SIGNALS_H_
#define TAGWRAP_ENDING_SIGNALS_H_

#include <cstddef>
#include <cstdint>

// Holds back every signal whose default action ends the process, all of
// them up to the highest, while it lives, and lets them through again when
// destroyed unless kept.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // Returns 0 when the signals are held, or the errno value of the refusal.
  int error() const { return error_; }

  // From now to the end of the process, SIGHUP, SIGINT and SIGTERM end it
  // at once with status 0, since the run's work is done; one that came
  // while held is dropped, so that the run still says so first, and then
  // ends it a second later if it has not ended by then. The other ending
  // signals stay held. Returns 0, or the errno value of a refusal, after
  // which they all stay held.
  int EndInSuccessOnSignal();

  // Room for the system's signal mask, which the largest (glibc's, of
  // 1024 signals) fills.
  static constexpr std::size_t kMaskBytes = 128;

 private:
  // The mask to go back to, as the system holds it.
  alignas(std::uint64_t) unsigned char before_[kMaskBytes] = {};
  int error_ = 0;
  bool kept_ = false;
};

// Makes every signal that ends the process by default, but one that was
// ignored, end it through a handler that first removes the file that
// RemoveOnSignal names. Call with the signals held. Returns 0, or the errno
// value of a refusal, after which the earlier actions are back.
int CatchEndingSignals();

// The longest path, with its terminating zero, that RemoveOnSignal keeps.
inline constexpr std::size_t kMaxRemovablePath = 4096;

// Names the file the handler removes: the one at `path` while it is still
// the file of device `dev` and inode `ino`. Call with the signals held.
void RemoveOnSignal(const char* path, std::uint64_t dev, std::uint64_t ino);

// Puts back the actions that CatchEndingSignals replaced and forgets the
// file. Call with the signals held. Returns 0, or the errno value of a
// refusal.
int RestoreEndingSignals();

#endif  // TAGWRAP_ENDING_SIGNALS_H_
