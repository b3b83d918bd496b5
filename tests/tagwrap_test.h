// SPDX-License-Identifier: MIT
// What the end-to-end tests share: the tool's console texts and a fixture
// that runs it in a fresh directory.
#ifndef TAGWRAP_TAGWRAP_TEST_H_
#define TAGWRAP_TAGWRAP_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"
#include "test_run.h"

namespace test {

using Names = std::vector<std::string>;

// Returns the usage text. TAGWRAP_VERSION is the project's version, from the
// build.
inline std::string Usage() {
  return "\n tagwrap v" TAGWRAP_VERSION
         " - add Buffalo header to input file\n\n"
         " usage:\n\n"
         "tagwrap inputfile model\n\n\n"
         " inputfile: generic larkos build\n\n"
         " supported model strings:\n\n" +
         ExpectedListing();
}

// The model most tests tag for, its identity line and its output's name.
inline constexpr char kHead[] = "WZR-RS-G54 2.32 1.01";
inline constexpr char kOutput[] = "lk-buffalo-wzr-rs-g54.bin";

// Returns what every run with the two arguments prints first.
inline std::string Selected(std::string_view key) {
  return "\nSelected model: " + std::string(key) + "\n";
}

// Returns what a run that tags `size` bytes for `key` prints.
inline std::string Success(std::string_view key, std::int64_t size) {
  return Selected(key) + "input file size = " + std::to_string(size) +
         "\nFile lk-buffalo-" + std::string(key) +
         ".bin written with added Buffalo header";
}

// Each returns what a run for `key` prints when it stops at that check.
inline std::string InputMissing(std::string_view key) {
  return Selected(key) + "file N/A - please select valid input file!\n";
}
inline std::string InputBusy(std::string_view key) {
  return Selected(key) +
         "input file is held by another program - please try again later!\n";
}
inline std::string InputNotRegular(std::string_view key) {
  return Selected(key) +
         "input file is not a regular file - please select valid input "
         "file!\n";
}
inline std::string InputInvalid(std::string_view key) {
  return Selected(key) + "Input file is invalid, please use generic.bin file\n";
}
inline std::string UnknownModel(std::string_view key) {
  return Selected(key) + "unknown model " + std::string(key) +
         " - please select valid model!\n";
}
// `size` is the input's size as the tool prints it.
inline std::string TooLarge(std::string_view key, std::string_view size) {
  return Selected(key) + "input file size = " + std::string(size) +
         "\ninput file too large - the header's 7-digit length field holds "
         "at most 9999999 bytes!\n";
}

// Returns what a run for wzr-rs-g54 prints when writing fails for `reason`.
inline std::string WriteFailed(std::int64_t size, std::string_view reason) {
  return Selected("wzr-rs-g54") + "input file size = " + std::to_string(size) +
         "\ncould not write " + kOutput + " - " + std::string(reason) + "!\n";
}

// Runs the built tool in a fresh scratch directory.
class TagwrapTest : public testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = dir_.path();
    return RunTagwrap(args, options);
  }

  // Writes a generic image of `size` bytes as "generic.bin".
  std::string WriteImage(std::size_t size) {
    std::string image = MakeImage(size, static_cast<std::uint32_t>(size));
    WriteFile(dir_ / "generic.bin", image);
    return image;
  }

  ScratchDir dir_;
};

}  // namespace test

#endif  // TAGWRAP_TAGWRAP_TEST_H_
