// SPDX-License-Identifier: MIT
// End-to-end tests that hold on every platform: the built tool run in a
// fresh directory, checked by its console output, exit status, output bytes
// and the files it leaves.
#include "tagwrap_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace test;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Each case must print the usage text on stdout, leave stderr empty and create no file. Only a
// lone "--help" or "--version" exits 0. Any other argument count, or a near spelling such as "-h",
// "--HELP" or a trailing space, exits 2.
TEST_F(TagwrapTest, PrintsUsageUnlessGivenExactlyTwoArguments) {
  // A valid input is present, so a case whose first two arguments would tag successfully shows
  // that the extra argument alone was refused.
  WriteImage(100);
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{}, 2},
      {{"generic.bin"}, 2},
      {{"generic.bin", "wzr-rs-g54", "extra"}, 2},
      {{"generic.bin", "wzr-rs-g54", "", ""}, 2},
      // Asked for, each alone, the usage text is no error.
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--help", "--version", "x"}, 2},
      {{"-h"}, 2},
      {{"--HELP"}, 2},
      {{"--version "}, 2},
  };
  for (const auto& c : cases) {
    std::string name;
    // Each argument is quoted in the failure label, so an empty argument shows as '' instead of
    // vanishing.
    for (const std::string& arg : c.args) name += " '" + arg + "'";
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.out, Usage()) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"}) << name;
  }
}

// Outputs from earlier models stay in the directory, so the final listing also proves that no run
// removed or renamed another model's file.
TEST_F(TagwrapTest, TagsAnImageForEveryModel) {
  const std::string image = WriteImage(4321);
  Names expected_files = {"generic.bin"};
  for (const auto& m : test::kExpectedModels) {
    const RunResult r = Run({"generic.bin", std::string(m.key)});
    const std::string output = "lk-buffalo-" + std::string(m.key) + ".bin";
    EXPECT_EQ(r.out, Success(m.key, 4321)) << m.key;
    EXPECT_EQ(r.err, "") << m.key;
    EXPECT_EQ(r.exit_code, 0) << m.key;
    // Compared with == inside EXPECT_TRUE, so a mismatch fails without printing both whole byte
    // strings.
    EXPECT_TRUE(ReadFile(dir_ / output) ==
                Header(m.head, "4321\0\0\0"s) + image)
        << m.key;
    expected_files.push_back(output);
  }
  // Sorted so that the expected list matches the listing whatever order kExpectedModels uses.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(ListDir(dir_.path()), expected_files);
}

// The length field is always seven bytes: the decimal size, left-aligned and padded with NULs. For
// example, 348 gives "348" plus four NULs, while 1000000 and 9999999 fill all seven bytes with no
// NUL. The cases take both ends of each digit count.
TEST_F(TagwrapTest, WritesTheLengthFieldAtEveryDigitCount) {
  const struct {
    std::size_t size;
    std::string_view field;
  } cases[] = {
      {4, "4\0\0\0\0\0\0"sv}, {42, "42\0\0\0\0\0"sv}, {348, "348\0\0\0\0"sv},
      {4096, "4096\0\0\0"sv}, {99999, "99999\0\0"sv}, {100000, "100000\0"sv},
      {999999, "999999\0"sv}, {1000000, "1000000"},   {9999999, "9999999"},
  };
  // WriteImage replaces generic.bin each time, and the listing after each run holds exactly two
  // names, so each run overwrites the previous case's output.
  for (const auto& c : cases) {
    const std::string image = WriteImage(c.size);
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"});
    EXPECT_EQ(r.out, Success("wzr-rs-g54", static_cast<std::int64_t>(c.size)))
        << c.size;
    EXPECT_EQ(r.exit_code, 0) << c.size;
    const std::string written = ReadFile(dir_ / kOutput);
    // The header, with its length field, takes the first 37 bytes, and the input follows unchanged
    // from byte 37.
    EXPECT_EQ(written.substr(0, 37), Header(kHead, c.field)) << c.size;
    EXPECT_TRUE(written.substr(37) == image) << c.size;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));
  }
}

TEST_F(TagwrapTest, ReportsEachFailureWithItsMessageAndWritesNothing) {
  struct Case {
    std::string input_bytes;  // written as "generic.bin"
    std::string path;
    std::string key;
    std::string out;
  };
  // The order of the checks shows in the cases. A missing path wins over an unknown key, a bad
  // magic wins over an unknown key ("HDR1" with "WZR"), and the magic must be exactly "HDR0" in
  // upper case. Keys match only exactly, with no case folding, trimming or prefix match, and are
  // echoed literally even when they look like format directives.
  const Case cases[] = {
      {"", "absent.bin", "no-such-model", InputMissing("no-such-model")},
      {"", "", "wzr-rs-g54", InputMissing("wzr-rs-g54")},
      {"", "generic.bin/x", "wzr-rs-g54", InputMissing("wzr-rs-g54")},
      {"", "generic.bin", "wzr-rs-g54", InputInvalid("wzr-rs-g54")},
      {"HDR", "generic.bin", "wzr-rs-g54", InputInvalid("wzr-rs-g54")},
      {"hdr0 rest", "generic.bin", "wzr-rs-g54", InputInvalid("wzr-rs-g54")},
      {"HDR1 rest", "generic.bin", "wzr-rs-g54", InputInvalid("wzr-rs-g54")},
      {"HDR1 rest", "generic.bin", "WZR", InputInvalid("WZR")},
      {"HDR0", "generic.bin", "WZR-RS-G54", UnknownModel("WZR-RS-G54")},
      {"HDR0", "generic.bin", "wzr-rs-g54 ", UnknownModel("wzr-rs-g54 ")},
      {"HDR0", "generic.bin", "wzr-rs", UnknownModel("wzr-rs")},
      {"HDR0", "generic.bin", "", UnknownModel("")},
      {"HDR0", "generic.bin", "%s%n%d", UnknownModel("%s%n%d")},
      // Echoed byte for byte, whatever the script.
      {"HDR0", "generic.bin", "wzr-rs-g54-ü", UnknownModel("wzr-rs-g54-ü")},
      {"HDR0", "generic.bin", "固件", UnknownModel("固件")},
      {"HDR0", "generic.bin", "прошивка", UnknownModel("прошивка")},
      {"HDR0", "generic.bin", "🔥", UnknownModel("🔥")},
      {"HDR0", ".", "wzr-rs-g54", InputNotRegular("wzr-rs-g54")},
  };
  for (const auto& c : cases) {
    // generic.bin is rewritten before every case, so each case starts from the same directory
    // state; the empty input bytes do not matter for paths that never reach it.
    WriteFile(dir_ / "generic.bin", c.input_bytes);
    const RunResult r = Run({c.path, c.key});
    EXPECT_EQ(r.out, c.out) << c.path << ", " << c.key;
    EXPECT_EQ(r.err, "") << c.path << ", " << c.key;
    EXPECT_EQ(r.exit_code, 1) << c.path << ", " << c.key;
    EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"})
        << c.path << ", " << c.key;
  }
}

// On Windows this holds only through the manifest that makes every narrow
// call take UTF-8; tagwrap_win32_test.cpp checks that it is in the program.
TEST_F(TagwrapTest, OpensPathsInAnyScriptOnWindowsTooByItsUtf8Manifest) {
  const std::string image = MakeImage(7000, 3);
  const struct {
    std::string cwd;    // below the scratch directory; "" for itself
    std::string input;  // below the scratch directory
    bool absolute;      // whether the tool is given the input's full path
  } cases[] = {
      {"固件", "固件/прошивка.bin", false},
      {"", "Ελληνικά/υλικολογισμικό 🔥.trx", true},
      {"прошивка", "прошивка/固件/😀.bin", false},
      {"🔥 固件", "Ελληνικά/прошивка 固件.bin", true},
  };
  // Each case creates its working directory and the input's parent, then runs the tool from cwd
  // with either the full path or a relative one. The output must appear in cwd, not beside the
  // input, and it is removed once checked.
  for (const auto& c : cases) {
    const auto cwd = dir_ / c.cwd;
    const auto input = dir_ / c.input;
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directories(input.parent_path());
    WriteFile(input, image);
    std::string arg = ToolPath(input);
    if (!c.absolute) {
      // The relative path is taken from cwd and converted to UTF-8 bytes. For example, cwd
      // "прошивка" and input "прошивка/固件/😀.bin" give "固件/😀.bin".
      arg = std::filesystem::relative(input, cwd).u8string();
    }
    RunOptions options;
    options.cwd = cwd;
    const RunResult r = test::RunTagwrap({arg, "wzr-rs-g54"}, options);
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 7000)) << arg;
    EXPECT_EQ(r.exit_code, 0) << arg;
    EXPECT_TRUE(ReadFile(cwd / kOutput) == Header(kHead, "7000\0\0\0"s) + image)
        << arg;
    std::filesystem::remove(cwd / kOutput);
  }
  // A path in mixed scripts that does not exist must produce the ordinary missing-input message.
  const RunResult r = Run({"отсутствует 固件.bin", "wzr-rs-g54"});
  EXPECT_EQ(r.out, InputMissing("wzr-rs-g54"));
}

// The length field holds at most seven digits, so 10000000 bytes is already refused. The sparse
// files are (4 << 30) + 100 = 4294967396 and 5 << 30 = 5368709120 bytes, and each message must
// print that full size.
TEST_F(TagwrapTest, RefusesImagesTooLargeForTheLengthField) {
  WriteImage(10000000);
  // Sparse files past 4 GiB are refused by their true size, without being
  // read: a size cut to 32 bits would state 100 bytes for the first.
  WriteFile(dir_ / "huge.bin", "HDR0");
  // resize_file pads with zero bytes after "HDR0", so the magic stays valid and the size is the
  // only thing left to reject.
  std::filesystem::resize_file(dir_ / "huge.bin", (4ULL << 30) + 100);
  WriteFile(dir_ / "huger.bin", "HDR0");
  std::filesystem::resize_file(dir_ / "huger.bin", 5ULL << 30);
  const struct {
    const char* path;
    const char* size;
  } cases[] = {{"generic.bin", "10000000"},
               {"huge.bin", "4294967396"},
               {"huger.bin", "5368709120"}};
  for (const auto& c : cases) {
    const RunResult r = Run({c.path, "wzr-rs-g54"});
    EXPECT_EQ(r.out, TooLarge("wzr-rs-g54", c.size)) << c.path;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1) << c.path;
    // A refusal leaves exactly the three inputs and writes no output.
    EXPECT_EQ(ListDir(dir_.path()),
              (Names{"generic.bin", "huge.bin", "huger.bin"}));
  }
}

// A regular file at the output name is replaced whole. A directory there makes the run exit 1,
// with the directory and its "keep" file left as they were.
TEST_F(TagwrapTest, ReplacesWhatIsAtTheOutputNameUnlessItIsADirectory) {
  const std::string image = WriteImage(5000);
  const std::string written = Header(kHead, "5000\0\0\0"sv) + image;
  // The earlier output is longer than the new one, so writing over it without truncating would
  // leave its tail, which the whole-file comparison catches.
  const std::string earlier =
      "an earlier output, longer than the new one " + MakeImage(9000);
  const struct {
    const char* what;
    bool directory;  // a directory holding "keep", else the earlier output
    std::string out;
  } cases[] = {
      {"an earlier output", false, Success("wzr-rs-g54", 5000)},
      {"a directory", true,
       WriteFailed(5000, "cannot replace it: Is a directory")},
  };
  for (const auto& c : cases) {
    if (c.directory) {
      // ASSERT stops the test if the directory cannot be made, rather than running the directory
      // case against the wrong setup.
      ASSERT_TRUE(std::filesystem::create_directory(dir_ / kOutput)) << c.what;
      WriteFile(dir_ / kOutput / "keep", "kept");
    } else {
      WriteFile(dir_ / kOutput, earlier);
    }
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.exit_code, c.directory ? 1 : 0) << c.what;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << c.what;
    if (c.directory) {
      EXPECT_EQ(ListDir(dir_ / kOutput), Names{"keep"}) << c.what;
      EXPECT_EQ(ReadFile(dir_ / kOutput / "keep"), "kept") << c.what;
    } else {
      EXPECT_TRUE(ReadFile(dir_ / kOutput) == written) << c.what;
    }
    // Cleared so the next case starts with nothing at the output name.
    std::filesystem::remove_all(dir_ / kOutput);
  }
}

// The pattern is 11 bytes, its last byte a NUL. "HDR0" plus 18182 copies gives 200006 bytes, the
// first size of at least 200000. That six-digit size is why one NUL completes the seven-byte
// field.
TEST_F(TagwrapTest, CopiesLineEndsAndEndOfFileBytesUnchanged) {
  // Bytes that text-mode streams would translate or stop at.
  std::string image = "HDR0";
  // The sv suffix keeps the trailing NUL in the view; a plain string literal would end before it.
  const std::string_view tricky = "\n\r\x1a\r\n\n\r\r\x1a\x1a\0"sv;
  while (image.size() < 200000) image += tricky;
  WriteFile(dir_ / "generic.bin", image);
  const RunResult r = Run({"generic.bin", "wzr-rs-g54"});
  EXPECT_EQ(r.out,
            Success("wzr-rs-g54", static_cast<std::int64_t>(image.size())));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
              Header(kHead, std::to_string(image.size()) + "\0"s) + image);
}

// In each of five rounds all eight runs are started before any is finished. Every run must
// succeed, and afterwards there must be one complete output and no other file.
TEST_F(TagwrapTest, RunsAtOnceOnOneOutputAllSucceed) {
  // On Windows each run may find another holding the output for a moment.
  const std::string image = WriteImage(3000000);
  for (int round = 0; round < 5; ++round) {
    std::vector<test::Started> runs;
    runs.reserve(8);
    RunOptions options;
    options.cwd = dir_.path();
    for (int i = 0; i < 8; ++i) {
      runs.push_back(
          test::StartTagwrap({"generic.bin", "wzr-rs-g54"}, options));
    }
    for (const auto& run : runs) {
      const RunResult r = test::FinishTagwrap(run);
      EXPECT_EQ(r.out, Success("wzr-rs-g54", 3000000)) << "round " << round;
      EXPECT_EQ(r.exit_code, 0) << "round " << round;
    }
    // "3000000" has seven digits, so it fills the field exactly and needs no padding.
    EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "3000000") + image)
        << "round " << round;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}))
        << "round " << round;
  }
}

// The input is the output name itself. The result must be the header followed by the whole former
// contents, and only that one file may remain.
TEST_F(TagwrapTest, TagsTheEarlierOutputItself) {
  // The input is read to its end and closed before its name is replaced,
  // which Windows refuses while the input is open.
  const std::string image = MakeImage(700000, 4);
  WriteFile(dir_ / kOutput, image);
  const RunResult r = Run({kOutput, "wzr-rs-g54"});
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 700000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "700000\0"s) + image);
  EXPECT_EQ(ListDir(dir_.path()), Names{kOutput});
}

// The outcome a run must have, worked out independently of the tool.
struct Expected {
  int exit_code;
  std::string out;
  std::string output;  // the bytes of the output file when one is written
};

// Predicts a run by checking, in order, the "HDR0" magic, the key against kExpectedModels and the
// digit count of the size. Any failure gives exit 1 and no output bytes.
Expected Predict(const std::string& input, const std::string& key) {
  const std::string size = std::to_string(input.size());
  // compare stops at the input's end, so inputs shorter than four bytes, including empty ones,
  // never equal "HDR0" and are predicted invalid.
  if (input.compare(0, 4, "HDR0") != 0) return {1, InputInvalid(key), ""};
  const auto* const head = std::find_if(
      std::begin(test::kExpectedModels), std::end(test::kExpectedModels),
      [&key](const auto& model) { return model.key == key; });
  if (head == std::end(test::kExpectedModels)) {
    return {1, UnknownModel(key), ""};
  }
  // More than seven digits means at least 10000000 bytes.
  if (size.size() > 7) return {1, TooLarge(key, size), ""};
  std::string field = size;
  // Pads with NULs to seven bytes, so 42 becomes "42" plus five NULs.
  field.resize(7, '\0');
  return {0, Success(key, static_cast<std::int64_t>(input.size())),
          Header(head->head, field) + input};
}

TEST_F(TagwrapTest, RandomImagesAndKeysGiveExactlyThePredictedResult) {
  // A fixed seed makes every run repeat exactly, and the failure label records the run number,
  // size and key.
  std::mt19937 random(20261211);
  auto uniform = [&random](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  for (int run = 0; run < 400; ++run) {
    // Sizes: 0 to 5 bytes, or a random size of 1 to 8 digits; eight-digit
    // ones only now and then, being slow to make.
    std::size_t size = uniform(0, 5);
    // Three runs in four replace the 0-to-5-byte size. Digits are drawn from 1 to 7, or 8 once in
    // twenty, and low is 10 to the power digits - 1. For example, 3 digits gives a size from 100
    // to 999, and 1 digit gives 0 to 9.
    if (uniform(0, 3) != 0) {
      std::size_t digits = uniform(1, 7);
      if (uniform(0, 19) == 0) digits = 8;
      std::size_t low = 1;
      for (std::size_t d = 1; d < digits; ++d) low *= 10;
      // Eight-digit sizes stay within 1000 bytes above 10000000, just past the limit.
      size = digits == 8 ? uniform(low, low + 1000)
                         : uniform(low == 1 ? 0 : low, low * 10 - 1);
      // Three times in four, a seven-digit size is held to 1000000 to 1099999.
      if (digits == 7 && uniform(0, 3) != 0) size = uniform(low, low + 99999);
    }
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(uniform(0, 255));
    // Three runs in four copy as much of "HDR0" as fits. A 2-byte input gets only "HD", which is
    // still invalid.
    if (uniform(0, 3) != 0) {
      input.replace(0, std::min<std::size_t>(4, size), "HDR0", 0,
                    std::min<std::size_t>(4, size));
    }
    // One run in ten flips a single bit in the first four bytes.
    if (uniform(0, 9) == 0 && size >= 4) {
      char& c = input[uniform(0, 3)];
      c = static_cast<char>(static_cast<unsigned char>(c) ^
                            (1U << uniform(0, 7)));
    }

    std::string key(
        test::kExpectedModels[uniform(0, std::size(test::kExpectedModels) - 1)]
            .key);
    // Cases 0 to 2 each happen one time in seven; the other draws keep the model's key unchanged.
    switch (uniform(0, 6)) {
      case 0:
        // XOR with 0x20 flips a letter's case, but turns a hyphen (0x2D) into 0x0D and a digit
        // into 0x10 to 0x19.
        key[uniform(0, key.size() - 1)] ^= 0x20;  // one letter's case
        break;
      case 1:
        key.erase(uniform(0, key.size() - 1), 1);
        break;
      case 2:
        // Inserts one of the six characters '-', '%', 's', space, '0' or tab.
        key.insert(uniform(0, key.size()), 1, "-%s 0\t"[uniform(0, 5)]);
        break;
      default:
        break;
    }

    const std::string earlier = "earlier " + std::to_string(run);
    // An earlier output only where the key makes a name every file system
    // takes.
    const bool has_earlier =
        uniform(0, 2) == 0 &&
        key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
            std::string::npos;
    const std::string output = "lk-buffalo-" + key + ".bin";
    // The directory is emptied before every run, so files from earlier keys cannot enter the
    // listing.
    for (const auto& name : ListDir(dir_.path())) {
      std::filesystem::remove(dir_ / name);
    }
    WriteFile(dir_ / "generic.bin", input);
    if (has_earlier) WriteFile(dir_ / output, earlier);

    const Expected expected = Predict(input, key);
    const RunResult r = Run({"generic.bin", key});
    const std::string what = "run " + std::to_string(run) + ": " +
                             std::to_string(size) + " bytes, key \"" + key +
                             "\"";
    // ASSERT stops at the first wrong run rather than reporting the same fault many times.
    ASSERT_EQ(r.exit_code, expected.exit_code) << what;
    ASSERT_EQ(r.out, expected.out) << what;
    ASSERT_EQ(r.err, "") << what;
    Names files = {"generic.bin"};
    // An output is expected after success, or when an earlier output was placed, which a failure
    // must leave untouched.
    if (expected.exit_code == 0 || has_earlier) files.push_back(output);
    std::sort(files.begin(), files.end());
    ASSERT_EQ(ListDir(dir_.path()), files) << what;
    if (expected.exit_code == 0) {
      ASSERT_TRUE(ReadFile(dir_ / output) == expected.output) << what;
    } else if (has_earlier) {
      ASSERT_EQ(ReadFile(dir_ / output), earlier) << what;
    }
  }
}

TEST_F(TagwrapTest, EveryPrefixOfAValidImageGivesThePredictedResult) {
  const std::string image = MakeImage(40, 7);
  // Runs every length from 0 to 40, and Predict decides each one. A successful output is removed,
  // so each length starts with only the input present.
  for (std::size_t length = 0; length <= image.size(); ++length) {
    const std::string input = image.substr(0, length);
    WriteFile(dir_ / "generic.bin", input);
    const Expected expected = Predict(input, "wbr2-g54s");
    const RunResult r = Run({"generic.bin", "wbr2-g54s"});
    EXPECT_EQ(r.exit_code, expected.exit_code) << length;
    EXPECT_EQ(r.out, expected.out) << length;
    const std::string output = "lk-buffalo-wbr2-g54s.bin";
    if (expected.exit_code == 0) {
      EXPECT_TRUE(ReadFile(dir_ / output) == expected.output) << length;
      std::filesystem::remove(dir_ / output);
    }
    EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"}) << length;
  }
}

// A TRX v1 header: magic, total length, CRC-32 of everything after the CRC
// field, flags and version, three partition offsets; all little-endian.
std::uint32_t LittleEndian32(std::string_view bytes, std::size_t offset) {
  // Byte i is shifted by 8*i, so bytes 01 02 03 04 read as 0x04030201. The cast through unsigned
  // char stops bytes of 0x80 and above from sign-extending.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(
                 static_cast<unsigned char>(bytes[offset + i]))
             << (8 * i);
  }
  return value;
}

std::uint32_t TrxCrc(std::string_view bytes) {
  // Reflected CRC-32 with polynomial 0xedb88320, starting from all ones. 0U - (crc & 1U) is all
  // ones when the low bit is set and zero otherwise, so the polynomial is XORed only then.
  std::uint32_t crc = 0xffffffff;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
  }
  return crc;  // the TRX checksum is not inverted at the end
}

TEST_F(TagwrapTest, TagsTheShippedSampleImage) {
  const std::string sample = ReadFile(TAGWRAP_SAMPLE);
  ASSERT_GE(sample.size(), 28U);
  EXPECT_EQ(sample.substr(0, 4), "HDR0");
  // The header's total length must equal the file size, and its CRC covers everything from offset
  // 12 on.
  EXPECT_EQ(LittleEndian32(sample, 4), sample.size());
  EXPECT_EQ(LittleEndian32(sample, 8), TrxCrc(sample.substr(12)));
  // The word at offset 12 holds flags in its low half and version in its high half; the version
  // must be 1.
  EXPECT_EQ(LittleEndian32(sample, 12) >> 16, 1U);

  const RunResult r = Run({ToolPath(TAGWRAP_SAMPLE), "wla-g54"});
  EXPECT_EQ(r.out,
            Success("wla-g54", static_cast<std::int64_t>(sample.size())));
  EXPECT_EQ(r.exit_code, 0);
  // Built the same way as Predict: the decimal size padded with NULs to seven bytes.
  std::string field = std::to_string(sample.size());
  field.resize(7, '\0');
  EXPECT_TRUE(ReadFile(dir_ / "lk-buffalo-wla-g54.bin") ==
              Header("WLA-G54 2.05 1.02", field) + sample);
}

}  // namespace
