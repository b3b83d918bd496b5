// SPDX-License-Identifier: MIT
// tagwrap: tags a generic firmware image with a Buffalo header for one model.
#include <cstdio>

#include "run.h"

int main(int argc, char** argv) {
  // Every message is flushed at once anyway; unbuffered, stdout needs no
  // buffer and no look at what it is.
  (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
  return Run(argc, argv, stdout);
}
