// SPDX-License-Identifier: MIT
// Scratch directories, files, images and what the tool writes, for tests.
#ifndef TAGWRAP_TEST_FILES_H_
#define TAGWRAP_TEST_FILES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input_file.h"
#include "output_file.h"

namespace test {

namespace fs = std::filesystem;

// A supported model as users and devices know it.
struct ExpectedModel {
  std::string_view key;
  std::string_view head;
};

// Every supported model, in the order the usage text lists them. Written
// out here, not taken from the tool, so that the tests check the tool's table.
inline constexpr ExpectedModel kExpectedModels[] = {
    {"wla-g54", "WLA-G54 2.05 1.02"},
    {"wla-g54c", "WLA-B11C 2.20 1.05"},
    {"wla2-g54c", "WLA2-G54C 2.23 1.05"},
    {"wla2-g54l", "WLA2-G54L 2.24 1.00"},
    {"wbr-g54", "WBR-B11 2.20 1.16"},
    {"wbr2-g54", "WBR2-G54 2.30 6.03"},
    {"wbr2-g54s", "WBR2-G54S 2.30 6.10"},
    {"wli-tx4-g54hp", "WLI-TX4-G54HP 2.50 2.03"},
    {"wli3-tx1-g54", "WLI3-TX1-G54 2.30 1.07"},
    {"wzr-rs-g54", "WZR-RS-G54 2.32 1.01"},
};

// Returns the listing of the models in the usage text: each key of
// kExpectedModels on a line of its own, after two blanks.
std::string ExpectedListing();

// A fresh empty directory, removed with its contents when destroyed. Its
// name begins with TAGWRAP_SCRATCH_PREFIX, so that what a test killed on a
// timeout leaves is swept away at the end of the run.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  // `name` is UTF-8, on Windows too.
  fs::path operator/(std::string_view name) const {
    return path_ / fs::u8path(name);
  }

 private:
  fs::path path_;
};

// Opens the file at `path` as the tool opens its input; the returned file
// is not open when that fails.
InputFile OpenInputFile(const fs::path& path);

// An output that keeps what is written in memory and, like a full disk,
// refuses any byte beyond `capacity`. It records the size of every write.
class MemoryOutput final : public OutputFile {
 public:
  explicit MemoryOutput(std::size_t capacity = SIZE_MAX)
      : capacity_(capacity) {}

  const std::string& bytes() const { return bytes_; }
  const std::vector<std::size_t>& writes() const { return writes_; }

 private:
  bool WriteOut(const char* data, std::size_t size,
                std::string* error) override;

  std::size_t capacity_;
  std::string bytes_;
  std::vector<std::size_t> writes_;
};

// Writes `bytes` to `path`, replacing it.
void WriteFile(const fs::path& path, std::string_view bytes);

// Returns the whole content of `path`, or "<missing>" when it cannot be read.
std::string ReadFile(const fs::path& path);

// Returns the sorted names, in UTF-8, of the entries in `dir`.
std::vector<std::string> ListDir(const fs::path& dir);

// Returns a `size`-byte generic image: the magic, then bytes from `seed`.
std::string MakeImage(std::size_t size, std::uint32_t seed = 1);

// Returns the header tagwrap writes for `head` and `length_field`.
std::string Header(std::string_view head, std::string_view length_field);

// Returns `path` in the form the tool is given it: absolute, in UTF-8, with a
// drive on Windows, where the tool runs in another directory and maybe drive.
std::string ToolPath(const fs::path& path);

}  // namespace test

#endif  // TAGWRAP_TEST_FILES_H_
