// SPDX-License-Identifier: MIT
// Tests of appending to an output: whole blocks from the first byte, exact
// bytes, and reading the input from where it is to its end.
#include "output_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_files.h"

namespace {

using test::MakeImage;
using test::MemoryOutput;
using test::OpenInputFile;
using test::ScratchDir;
using test::WriteFile;

constexpr std::size_t kBlock = OutputFile::kBlockSize;

TEST(OutputFileTest, WritesWholeBlocksFromTheFirstByteAndOnlyTheLastShort) {
  ScratchDir dir;
  const struct {
    std::size_t head;   // bytes appended before the copy
    std::size_t input;  // bytes copied from the input
  } cases[] = {
      {0, 0},        {37, 0},           {37, 1},
      {37, 4096},    {34, kBlock - 34}, {40, kBlock - 39},
      {37, kBlock},  {0, 3 * kBlock},   {37, 3 * kBlock + 17},
      {23, 9999999}, {kBlock + 5, 100},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.head) + " + " + std::to_string(c.input);
    const std::string head = MakeImage(c.head, 9);
    const std::string input = MakeImage(c.input, 10);
    WriteFile(dir / "input", input);
    const InputFile infile = OpenInputFile(dir / "input");
    MemoryOutput outfile;
    std::string error;
    std::int64_t copied = -1;
    ASSERT_TRUE(outfile.Write(head.data(), head.size(), &error)) << what;
    ASSERT_TRUE(outfile.CopyFrom(
        infile.fd(), static_cast<std::int64_t>(c.input), &copied, &error))
        << what << ": " << error;
    ASSERT_TRUE(outfile.Flush(&error)) << what << ": " << error;
    EXPECT_EQ(copied, static_cast<std::int64_t>(c.input)) << what;
    EXPECT_TRUE(outfile.bytes() == head + input) << what;
    const auto& writes = outfile.writes();
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
      EXPECT_EQ(writes[i], kBlock) << what << ", write " << i;
    }
    if (!writes.empty()) {
      EXPECT_GT(writes.back(), 0U) << what;
      EXPECT_LE(writes.back(), kBlock) << what;
    }
    EXPECT_EQ(writes.size(), (c.head + c.input + kBlock - 1) / kBlock) << what;
  }
}

TEST(OutputFileTest, CopiesFromWhereTheInputIsAndReadsOnToItsEnd) {
  ScratchDir dir;
  const std::string input = MakeImage(1300000);
  WriteFile(dir / "input", input);
  const std::int64_t rest = 1300000 - 4096;
  const struct {
    std::int64_t size;    // what the input should still hold
    std::int64_t copied;  // what it is found to hold, at least
  } cases[] = {
      {rest, rest}, {rest + 100000, rest}, {rest - 1, rest}, {200000, 200001},
      {0, 1},
  };
  for (const auto& c : cases) {
    const InputFile infile = OpenInputFile(dir / "input");
    // As a run does, having checked the first page.
    char page[4096];
    int err = 0;
    ASSERT_EQ(ReadInput(infile.fd(), page, sizeof page, &err), sizeof page);
    MemoryOutput outfile;
    std::string error;
    std::int64_t copied = -1;
    ASSERT_TRUE(outfile.Write("head", 4, &error));
    ASSERT_TRUE(outfile.CopyFrom(infile.fd(), c.size, &copied, &error))
        << c.size << ": " << error;
    ASSERT_TRUE(outfile.Flush(&error)) << error;
    EXPECT_GE(copied, c.copied) << c.size;
    if (copied > c.size) continue;  // held more: the caller gives up
    EXPECT_EQ(copied, c.copied) << c.size;
    EXPECT_TRUE(outfile.bytes() ==
                "head" + input.substr(4096, static_cast<std::size_t>(copied)))
        << c.size;
  }
}

}  // namespace
