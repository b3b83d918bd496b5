// SPDX-License-Identifier: MIT
// Opening the input image: the very file that is measured and read, never a
// pipe or device to wait on.
#ifndef TAGWRAP_INPUT_FILE_H_
#define TAGWRAP_INPUT_FILE_H_

#include <cstdint>
#include <cstdio>

#include "buffalo_image.h"

// Opens the file at `path` for reading in binary mode, without waiting on it
// and without making it the controlling terminal, and sets `infile` to it
// and `size` to its length. The path may name another file than when it was
// last looked at, so what was opened is measured. Returns kNoFile when it
// cannot be opened, and kNotRegular, leaving `infile` unset, when what was
// opened is not a regular file.
SizeStatus OpenInput(const char* path, std::FILE** infile, std::int64_t* size);

#endif  // TAGWRAP_INPUT_FILE_H_
