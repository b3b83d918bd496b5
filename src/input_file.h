// SPDX-License-Identifier: MIT
// Measuring and opening the input image: the very file that is measured and
// read, never a pipe or device to wait on.
#ifndef TAGWRAP_INPUT_FILE_H_
#define TAGWRAP_INPUT_FILE_H_

#include <cstdint>
#include <cstdio>

// What FileSize or OpenInput found at a path.
enum class SizeStatus { kOk, kNoFile, kNotRegular };

// Sets `size` to the length of the file at `szFileName`. Only a regular file
// has a length worth stating, so anything else is reported, not measured.
SizeStatus FileSize(const char* szFileName, std::int64_t* size);

// Opens the file at `path` for reading in binary mode, without waiting on it
// and without making it the controlling terminal, and sets `infile` to it
// and `size` to its length. The path may name another file than when it was
// last looked at, so what was opened is measured. Returns kNoFile when it
// cannot be opened, and kNotRegular, leaving `infile` unset, when what was
// opened is not a regular file.
SizeStatus OpenInput(const char* path, std::FILE** infile, std::int64_t* size);

#endif  // TAGWRAP_INPUT_FILE_H_
