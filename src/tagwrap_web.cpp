// SPDX-License-Identifier: MIT
// tagwrap in a web page: what the page calls, once compiled to WebAssembly,
// to list the models and to run the tool on a file in its memory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "buffalo_image.h"
#include "model_table.h"
#include "run.h"

namespace {

// What each call returns, kept for the page to read.
std::string listing;
std::string output_name;
std::string messages;

}  // namespace

extern "C" {

// Returns every model as "<key>\t<identity line>\n", in table order.
const char* tagwrap_models() {
  listing.clear();
  for (const Model& model : kModels) {
    listing += model.key;
    listing += '\t';
    listing += model.head;
    listing += '\n';
  }
  return listing.c_str();
}

// Returns the name of the file that a run for the model `key` writes.
const char* tagwrap_output_name(const char* key) {
  output_name = MakeOutputName(key);
  return output_name.c_str();
}

// Runs the tool on `inputfile` for the model `key`, in the current
// directory, and returns its exit status; tagwrap_messages() then gives
// what it printed.
int tagwrap_run(const char* inputfile, const char* key) {
  const char* const argv[] = {"tagwrap", inputfile, key, nullptr};
  char* printed = nullptr;
  std::size_t size = 0;
  // A stream of its own, so that the page shows this run's text, all of it,
  // and nothing of another's.
  std::FILE* const out = open_memstream(&printed, &size);
  if (out == nullptr) return 1;
  const int status = Run(3, argv, out);
  (void)std::fclose(out);
  messages.assign(printed, size);
  std::free(printed);  // open_memstream allocates with malloc
  return status;
}

// Returns what the last run printed.
const char* tagwrap_messages() { return messages.c_str(); }

}  // extern "C"
