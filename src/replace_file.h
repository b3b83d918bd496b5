// SPDX-License-Identifier: MIT
// Writes a file that takes the place of another only once it is complete.
#ifndef TAGWRAP_REPLACE_FILE_H_
#define TAGWRAP_REPLACE_FILE_H_

#include <cstdint>
#include <random>
#include <string>

#include "output_file.h"

// A new file written beside the file it is to replace, which stays
// untouched until Commit puts the new one in its place. Its steps, and what
// a run that ends at each leaves, are the table "The commit, step by step"
// in doc/design.md. A process writes at most one at a time.
class ReplacementFile final : public OutputFile {
 public:
  ReplacementFile();
  ~ReplacementFile();

  // Creates the new file beside `path`, with the permissions that a plain
  // create of `path` would give. Returns false and says why in `error` when
  // it cannot be created.
  bool Create(const std::string& path, std::string* error);

  // Writes out the rest, closes the new file and puts it in place of the
  // target, holding back the signals as the table says. On failure returns
  // false, says why in `error` and removes the new file.
  bool Commit(std::string* error);

  // Closes and removes the new file, if there is one. When its name cannot
  // be removed, adds that name and why to `error`, if given.
  void Discard(std::string* error = nullptr);

 private:
  // The platform's part, in replace_file_posix.cpp or replace_file_win32.cpp.

  bool WriteOut(const char* data, std::size_t size,
                std::string* error) override;
  bool Reserve(std::int64_t size, std::string* error) override;

  // Creates the new file for path_, without a name where the platform can.
  // Returns false with the whole message in `error` when it cannot.
  bool CreateTemp(std::string* error);

  // Creates the new file under a fresh temporary name beside path_.
  // Returns false with the whole message in `error` when it cannot.
  bool CreateNamedTemp(std::string* error);

  // Closes the new file and puts it in place of path_. Returns false, with
  // the whole message in `error`, and removes it when that fails.
  bool RenameTemp(std::string* error);

  // The steps of RenameTemp, each returning false with the whole message in
  // `error` when it fails. KeepTemp makes the new file outlive the process:
  // it names an unnamed file, or clears the mark that would delete it.
  bool KeepTemp(std::string* error);
  // Copies an unnamed file that the system will not name into a fresh
  // named one (POSIX only).
  bool CopyToNamedTemp(std::string* error);
  // Closes the new file, which some file systems take to report a failed
  // write.
  bool CloseTemp(std::string* error);
  // Renames the new file over path_, unless it already has that name.
  bool MoveTempOver(std::string* error);

  // Closes the new file and removes its name, if it has one. Returns false,
  // with the reason in `reason`, when the name is still there.
  bool DeleteTemp(std::string* reason);

  // Returns a fresh temporary name beside path_.
  std::string NextTempName();

  // How many temporary names to try before giving up on a clash.
  static constexpr int kNameAttempts = 100;

  std::string path_;
  std::string temp_;  // the new file's name, while it has one
  // The new file while it is open: a descriptor, or a Windows handle.
  std::intptr_t file_ = -1;
  // The new file's device and inode, so that only a name that is still
  // this run's file is ever removed (POSIX only).
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::minstd_rand random_;
};

#endif  // TAGWRAP_REPLACE_FILE_H_
