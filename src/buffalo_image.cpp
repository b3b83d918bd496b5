// SPDX-License-Identifier: MIT
// Checking and naming firmware images, and writing them out with a
// Buffalo header in front.
#include "buffalo_image.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "messages.h"

bool CheckImageMagic(std::string_view image) {
  if (image.size() < kImageMagic.size()) return false;
  for (std::size_t i = 0; i < kImageMagic.size(); ++i) {
    if (image[i] != kImageMagic[i]) return false;
  }
  return true;
}

bool MakeLengthField(std::int64_t size, LengthField* fsize) {
  fsize->fill('\0');
  if (size < 0) return false;
  const auto result =
      std::to_chars(fsize->data(), fsize->data() + fsize->size(), size);
  if (result.ec != std::errc()) {
    fsize->fill('\0');
    return false;
  }
  return true;
}

std::string MakeOutputName(std::string_view key) {
  std::string outfilename = "lk-buffalo-";
  outfilename += key;
  outfilename += ".bin";
  return outfilename;
}

std::string BuffaloHeader(const char* head, const LengthField& fsize) {
  std::string header = head;
  header += "\nfilelen=";
  header.append(fsize.data(), fsize.size());
  header += '\n';
  return header;
}

bool WriteBuffaloImage(OutputFile& outfile, const char* head,
                       const LengthField& fsize, std::string_view start,
                       int infile, std::int64_t size, std::string* error) {
  const std::string header = BuffaloHeader(head, fsize);
  outfile.Expect(static_cast<std::int64_t>(header.size()) + size);
  if (!outfile.Write(header.data(), header.size(), error)) return false;

  const auto first = static_cast<std::int64_t>(start.size());
  std::int64_t counter = first;
  if (first <= size) {
    if (!outfile.Write(start.data(), start.size(), error)) return false;
    std::int64_t rest = 0;
    if (!outfile.CopyFrom(infile, size - first, &rest, error)) return false;
    counter += rest;
  }
  if (counter < size) {
    *error =
        FillIn(kInputEnded, {std::to_string(counter), std::to_string(size)});
    return false;
  }
  // The header states `size`; an input that holds more, because it grew
  // or because its size was never its length (as in /proc), would be cut
  // short without a word.
  if (counter > size) {
    *error = FillIn(kInputHoldsMore, {std::to_string(size)});
    return false;
  }
  return true;
}
