// SPDX-License-Identifier: MIT
// tagwrap: tags a generic firmware image with a Buffalo header for one model.
#include <cstdio>

#include "run.h"

int main(int argc, char** argv) { return Run(argc, argv, stdout); }
