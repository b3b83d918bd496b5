// SPDX-License-Identifier: MIT
// Ending signals in a web page, which has none: nothing to hold or catch.
#include "ending_signals.h"

SignalHold::SignalHold() = default;

SignalHold::~SignalHold() { (void)before_; }

int SignalHold::EndInSuccessOnSignal() {
  kept_ = true;
  return 0;
}

int CatchEndingSignals() { return 0; }

void RemoveOnSignal(const char* /*path*/, std::uint64_t /*dev*/,
                    std::uint64_t /*ino*/) {}

int RestoreEndingSignals() { return 0; }
