// SPDX-License-Identifier: MIT
// tagwrap in a web page: what the page calls, once compiled to WebAssembly,
// to list the models, to run the tool on the chosen file, and to check the
// image it wrote against the image's own TRX header.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "buffalo_image.h"
#include "messages.h"
#include "model_table.h"
#include "page_files.h"
#include "run.h"
#include "trx_header.h"

namespace {

// What each call returns, kept for the page to read.
std::string listing;
std::string output_name;
std::string messages;
std::string note;

}  // namespace

extern "C" {

// Returns the program's name and version, as its usage text gives them.
const char* tagwrap_version() { return "tagwrap v" TAGWRAP_VERSION; }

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

// Runs the tool on the chosen file, named `inputfile`, for the model `key`,
// and returns its exit status; tagwrap_messages() then gives what it
// printed, and tagwrap_output() what it wrote.
int tagwrap_run(const char* inputfile, const char* key) {
  ForgetPageFiles();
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
  output_name = MakeOutputName(key);
  return status;
}

// Returns what the last run printed.
const char* tagwrap_messages() { return messages.c_str(); }

// Returns the name of the file the last run wrote.
const char* tagwrap_output_name() { return output_name.c_str(); }

// Returns the bytes of the file the last run wrote; tagwrap_output_size()
// gives how many.
const char* tagwrap_output() { return PageFile(output_name).data(); }
double tagwrap_output_size() {
  return static_cast<double>(PageFile(output_name).size());
}

// Checks the image in the file the last run for the model `key` wrote
// against its own TRX header. Returns 0 when it matches, 1 when it is cut
// short and 2 when it is damaged; tagwrap_note() then says why.
int tagwrap_check_image(const char* key) {
  note.clear();
  const Model* const model = FindModel(key);
  const std::string_view output = PageFile(output_name);
  if (model == nullptr || output.empty()) return 1;
  const std::string_view image =
      output.substr(BuffaloHeader(model->head, LengthField{}).size());
  switch (CheckTrxHeader(image)) {
    case TrxStatus::kOk:
      return 0;
    case TrxStatus::kCutShort:
      note = FillIn(kTrxCutShort, {std::to_string(image.size())});
      return 1;
    case TrxStatus::kDamaged:
      note = kTrxDamaged;
      return 2;
  }
  return 2;
}

// Returns what the last check found.
const char* tagwrap_note() { return note.c_str(); }

// Checks a blank image of 1 MiB a few times, while the page waits for the
// user: the browser, which runs code through a quick compiler first, then
// has the check compiled fully before the first image comes.
void tagwrap_warm_up() {
  std::string blank(std::size_t{1} << 20, '\0');
  blank[6] = '\x10';  // a length of 1 MiB, for a CRC over all of it
  for (int i = 0; i < 4; ++i) (void)CheckTrxHeader(blank);
}

}  // extern "C"
