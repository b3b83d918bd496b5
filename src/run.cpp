// SPDX-License-Identifier: MIT
// The fixed sequence of one run, and where every console message is
// printed.
#include "run.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <new>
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

// Whether the one argument asks for the usage text, as packagers' tools
// and users of GNU tools ask for it.
bool AsksForUsage(int argc, const char* const* argv) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  return arg == "--help" || arg == "--version";
}

// Whether the input `infile`, read to its end, still has the length and
// times it had when it was opened; says why not in `error`. A rewrite in
// place that keeps the length shows in the times, as tar and rsync find it.
bool UnchangedSinceOpened(int infile, const InputStamp& opened,
                          std::string* error) {
  InputStamp now;
  if (const int err = StampInput(infile, &now); err != 0) {
    *error = SystemError(kCannotReadInput, err);
    return false;
  }
  if (now == opened) return true;
  *error = kInputChanged;
  return false;
}

int RunSequence(int argc, const char* const* argv, std::FILE* out) {
  if (argc != 3) {
    Print(out, std::string(kUsage) + ListModels());
    return AsksForUsage(argc, argv) ? kExitSuccess : kExitUsage;
  }
  const char* const inputfile = argv[1];
  const char* const key = argv[2];
  Print(out, kSelectedModel, {key});

  // Measured before it is opened, so that a pipe or a device is refused
  // without being opened at all, and again once open, since the path may
  // name another file by then.
  std::int64_t size = 0;
  int opened = -1;
  InputStamp stamp;
  SizeStatus status = FileSize(inputfile, &size);
  if (status == SizeStatus::kOk) status = OpenInput(inputfile, &opened, &stamp);
  InputFile infile(opened);
  switch (status) {
    case SizeStatus::kOk:
      size = stamp.size;
      break;
    case SizeStatus::kNoFile:
      Print(out, kInputMissing);
      return kExitFailure;
    case SizeStatus::kBusy:
      Print(out, kInputBusy);
      return kExitFailure;
    case SizeStatus::kNotRegular:
      Print(out, kInputNotRegular);
      return kExitFailure;
  }
  // The input is read once: its first page is checked here and then
  // copied as it is.
  char first_page[kInputPage];
  std::size_t got = 0;
  int err = 0;
  for (std::size_t n = 1; n > 0 && err == 0 && got < kImageMagic.size();) {
    n = ReadInput(infile.fd(), first_page + got, sizeof first_page - got, &err);
    got += n;
  }
  const std::string_view start(first_page, got);
  if (!CheckImageMagic(start)) {
    if (err != 0 && start.size() < kImageMagic.size()) {
      Print(out, kInputUnreadable, {SystemError(kCannotReadInput, err)});
    } else {
      Print(out, kInputInvalid);
    }
    return kExitFailure;
  }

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
      !WriteBuffaloImage(outfile, head, fsize, start, infile.fd(), size,
                         &error) ||
      !UnchangedSinceOpened(infile.fd(), stamp, &error)) {
    outfile.Discard(&error);
    Print(out, kWriteFailed, {outfilename, error});
    return kExitFailure;
  }
  // Closed first: on Windows an open input blocks replacing it, and the
  // input may be the earlier output itself.
  infile.Close();
  if (!outfile.Commit(&error)) {
    Print(out, kWriteFailed, {outfilename, error});
    return kExitFailure;
  }
  Print(out, kWritten, {outfilename});
  return kExitSuccess;
}

}  // namespace

int Run(int argc, const char* const* argv, std::FILE* out) {
  try {
    return RunSequence(argc, argv, out);
  } catch (const std::bad_alloc&) {
    // Whatever was being written went with the unwinding; saying so must
    // not take memory.
    (void)std::fputs(kOutOfMemory, out);
    (void)std::fflush(out);
    return kExitFailure;
  }
}
