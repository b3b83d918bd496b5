// SPDX-License-Identifier: MIT
// Measuring and reading the input in the page: the file the user chose,
// which the worker around tagwrap reads for it.
#include <emscripten/em_js.h>
#include <emscripten/em_macros.h>

#include <cerrno>

#include "input_file.h"

// The worker's side, which the page's module is given as `input`. The
// sizes are doubles, which hold any file size exactly and cross to
// JavaScript as they are.

// Returns the chosen file's size, or -1 when no file is chosen. Browsers
// measure a pipe or a device as an empty file, and read it as one.
EM_JS(double, web_input_size, (), { return Module.input.size(); });

// Reads the chosen file from `offset` into the `size` bytes at `data`.
// Returns how many it read, 0 where the file ends, or -1 when the browser
// could not read it.
EM_JS(double, web_input_read, (char* data, double size, double offset), {
  return Module.input.read(HEAPU8.subarray(data, data + size), offset);
});

namespace {

// Where the next read starts: the page has one input, read in order.
std::int64_t position = 0;

SizeStatus Measure(std::int64_t* size) {
  const double measured = web_input_size();
  if (measured < 0) return SizeStatus::kNoFile;
  *size = static_cast<std::int64_t>(measured);
  return SizeStatus::kOk;
}

}  // namespace

// The path is the chosen file's name, which names nothing to open.
SizeStatus FileSize(const char* /*szFileName*/, std::int64_t* size) {
  return Measure(size);
}

SizeStatus OpenInput(const char* /*path*/, int* infile, InputStamp* stamp) {
  const SizeStatus status = Measure(&stamp->size);
  if (status == SizeStatus::kOk) {
    *infile = 0;
    position = 0;
  }
  return status;
}

// The page itself tells a file that changed after it was chosen, in the
// way each engine shows it; here the input has a size, and no times.
int StampInput(int /*infile*/, InputStamp* stamp) {
  return Measure(&stamp->size) == SizeStatus::kOk ? 0 : EIO;
}

std::size_t ReadInput(int /*infile*/, char* data, std::size_t size, int* err) {
  *err = 0;
  const double got = web_input_read(data, static_cast<double>(size),
                                    static_cast<double>(position));
  if (got < 0) {
    *err = EIO;
    return 0;
  }
  position += static_cast<std::int64_t>(got);
  return static_cast<std::size_t>(got);
}

void CloseInput(int /*infile*/) {}
