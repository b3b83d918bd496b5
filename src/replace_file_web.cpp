// SPDX-License-Identifier: MIT
// Replacing a file in the page: the new file is written in memory and kept
// under its name once complete, for the page to hand to a download.
#include <string>
#include <utility>

#include "page_files.h"
#include "replace_file.h"

namespace {

std::string writing;  // the new file, while it is open
std::string kept_name;
std::string kept;

}  // namespace

std::string_view PageFile(std::string_view path) {
  return path == kept_name ? std::string_view(kept) : std::string_view();
}

void ForgetPageFiles() {
  kept_name.clear();
  kept = std::string();
}

bool ReplacementFile::CreateTemp(std::string* /*error*/) {
  writing.clear();
  file_ = 0;
  return true;
}

bool ReplacementFile::RenameTemp(std::string* /*error*/) {
  kept_name = path_;
  kept = std::move(writing);
  writing = std::string();
  file_ = -1;
  return true;
}

bool ReplacementFile::DeleteTemp(std::string* /*reason*/) {
  writing = std::string();
  file_ = -1;
  return true;
}

bool ReplacementFile::WriteOut(const char* data, std::size_t size,
                               std::string* /*error*/) {
  writing.append(data, size);
  return true;
}

bool ReplacementFile::Reserve(std::int64_t size, std::string* /*error*/) {
  // Out of memory is thrown, as for any other allocation.
  writing.reserve(static_cast<std::size_t>(size));
  return true;
}
