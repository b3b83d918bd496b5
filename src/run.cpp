// SPDX-License-Identifier: MIT
// The fixed sequence of one run, and where every console message is
// printed.
#include "run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "buffalo_image.h"
#include "input_file.h"
#include "messages.h"
#include "model_table.h"
#include "replace_file.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints `message` filled in with `args`, and flushes so that no message
// is lost if the run dies.
void Print(std::FILE* out, std::string_view message,
           std::initializer_list<std::string_view> args = {}) {
  const std::string text = FillIn(message, args);
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

// Closes the input; a failed close of a file only read loses nothing.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

}  // namespace

int Run(int argc, const char* const* argv, std::FILE* out) {
  if (argc != 3) {
    Print(out, std::string(kUsage) + ListModels());
    return kExitUsage;
  }
  const char* const inputfile = argv[1];
  const char* const key = argv[2];
  Print(out, kSelectedModel, {key});

  // Measured before it is opened, so that a pipe or a device is refused
  // without being opened at all, and again once open, since the path may
  // name another file by then.
  std::int64_t size = 0;
  std::FILE* opened = nullptr;
  SizeStatus status = FileSize(inputfile, &size);
  if (status == SizeStatus::kOk) status = OpenInput(inputfile, &opened, &size);
  std::unique_ptr<std::FILE, FileCloser> infile(opened);
  switch (status) {
    case SizeStatus::kOk:
      break;
    case SizeStatus::kNoFile:
      Print(out, kInputMissing);
      return kExitFailure;
    case SizeStatus::kNotRegular:
      Print(out, kInputNotRegular);
      return kExitFailure;
  }
  errno = 0;
  if (!CheckImageMagic(infile.get())) {
    if (std::ferror(infile.get()) != 0) {
      Print(out, kInputUnreadable, {SystemError(kCannotReadInput, errno)});
    } else {
      Print(out, kInputInvalid);
    }
    return kExitFailure;
  }
  std::rewind(infile.get());

  const Model* const model = FindModel(key);
  if (model == nullptr) {
    Print(out, kUnknownModel, {key});
    return kExitFailure;
  }
  const char* const head = model->head;

  Print(out, kInputSize, {std::to_string(size)});
  LengthField fsize;
  if (!MakeLengthField(size, &fsize)) {
    Print(out, kInputTooLarge, {std::to_string(kMaxImageSize)});
    return kExitFailure;
  }

  const std::string outfilename = MakeOutputName(model->key);
  ReplacementFile outfile;
  std::string error;
  if (!outfile.Create(outfilename, &error) ||
      !WriteBuffaloImage(outfile, head, fsize, infile.get(), size, &error)) {
    outfile.Discard(&error);
    Print(out, kWriteFailed, {outfilename, error});
    return kExitFailure;
  }
  // Closed first: on Windows an open input blocks replacing it, and the
  // input may be the earlier output itself.
  infile.reset();
  if (!outfile.Commit(&error)) {
    Print(out, kWriteFailed, {outfilename, error});
    return kExitFailure;
  }
  Print(out, kWritten, {outfilename});
  return kExitSuccess;
}
