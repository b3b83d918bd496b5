// SPDX-License-Identifier: MIT
// One run of tagwrap, from its command line to its exit status.
#ifndef TAGWRAP_RUN_H_
#define TAGWRAP_RUN_H_

#include <cstdio>

// Runs the tool on the command line `argv`, prints every message to `out`
// and returns the exit status: 0 once the output is written, 1 on any
// failure, 2 when the arguments are wrong.
int Run(int argc, const char* const* argv, std::FILE* out);

#endif  // TAGWRAP_RUN_H_
