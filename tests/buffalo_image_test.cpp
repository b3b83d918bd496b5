// SPDX-License-Identifier: MIT
// Tests of the magic check, the length field, the output name and the image
// writer.
#include "buffalo_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "input_file.h"
#include "test_files.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace {

using test::Header;
using test::MakeImage;
using test::MemoryOutput;
using test::OpenInputFile;
using test::ScratchDir;
using test::WriteFile;

using namespace std::string_literals;
using namespace std::string_view_literals;

// The head for every write here; each expected output is built from this same head by Header, so
// the checks hold whatever its text is.
constexpr char kHead[] = "WZR-RS-G54 2.32 1.01";

// Writes `bytes` to the file "input" in `dir` and opens it for reading.
InputFile OpenBytes(const ScratchDir& dir, std::string_view bytes) {
  // Every call writes the same file "input" in `dir`, so later calls in one test replace the
  // earlier input.
  const auto path = dir / "input";
  WriteFile(path, bytes);
  return OpenInputFile(path);
}

// A size that does not fit fails the test without stopping it, and the zero-initialised field
// comes back as it is.
LengthField Field(std::int64_t size) {
  LengthField fsize{};
  EXPECT_TRUE(MakeLengthField(size, &fsize)) << size;
  return fsize;
}

TEST(CheckImageMagicTest, AcceptsOnlyTheExactMagic) {
  // The sv suffix keeps embedded zero bytes: a plain literal would end the view at the first one,
  // so "\0HDR0" would become an empty view.
  const struct {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"HDR0", true},      {"HDR0\x01\x1c\x00\x00"sv, true},
      {"", false},         {"H", false},
      {"HDR", false},      {"hdr0", false},
      {"HDr0", false},     {"HDR1", false},
      {"HXR0", false},     {"xHDR0", false},
      {"\0HDR0"sv, false}, {"0RDH", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckImageMagic(c.bytes), c.valid) << '"' << c.bytes << '"';
  }
  // A short view into longer memory: the bytes past its end are the rest
  // of the magic, and must not count.
  const std::string_view magic = "HDR0 and more";
  // The prefixes "", "H", "HD" and "HDR" must each fail, although the memory after them goes on
  // with the rest of the magic.
  for (std::size_t size = 0; size < 4; ++size) {
    EXPECT_FALSE(CheckImageMagic(magic.substr(0, size))) << size;
  }
}

// The field is seven bytes: the decimal digits from the left, then zero bytes, so 999 gives "999"
// and four zeros, and 1000000 fills it exactly.
TEST(MakeLengthFieldTest, WritesDigitsThenZeroBytes) {
  const struct {
    std::int64_t size;
    std::string_view field;
  } cases[] = {
      {0, "0\0\0\0\0\0\0"sv}, {4, "4\0\0\0\0\0\0"sv}, {9, "9\0\0\0\0\0\0"sv},
      {10, "10\0\0\0\0\0"sv}, {999, "999\0\0\0\0"sv}, {1000, "1000\0\0\0"sv},
      {9999, "9999\0\0\0"sv}, {10000, "10000\0\0"sv}, {99999, "99999\0\0"sv},
      {100000, "100000\0"sv}, {999999, "999999\0"sv}, {1000000, "1000000"},
      {1234567, "1234567"},   {9999999, "9999999"},
  };
  for (const auto& c : cases) {
    LengthField fsize;
    // Filled with 'x' so that any byte MakeLengthField leaves unwritten shows up in the
    // comparison.
    fsize.fill('x');
    ASSERT_TRUE(MakeLengthField(c.size, &fsize)) << c.size;
    EXPECT_EQ(std::string_view(fsize.data(), fsize.size()), c.field) << c.size;
  }
}

TEST(MakeLengthFieldTest, RefusesSizesThatDoNotFit) {
  // Just over the limit, eight digits, 5 GiB, the largest value and two negatives.
  const std::int64_t sizes[] = {kMaxImageSize + 1,
                                12345678,
                                5LL << 30,
                                std::numeric_limits<std::int64_t>::max(),
                                -1,
                                std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t size : sizes) {
    LengthField fsize;
    fsize.fill('x');
    EXPECT_FALSE(MakeLengthField(size, &fsize)) << size;
    // A refused size still leaves all seven bytes zero, not the 'x' filling.
    EXPECT_EQ(std::string_view(fsize.data(), fsize.size()), "\0\0\0\0\0\0\0"s)
        << size;
  }
}

TEST(MakeOutputNameTest, PutsTheKeyIntoTheName) {
  EXPECT_EQ(MakeOutputName("wzr-rs-g54"), "lk-buffalo-wzr-rs-g54.bin");
  EXPECT_EQ(MakeOutputName("wli-tx4-g54hp"), "lk-buffalo-wli-tx4-g54hp.bin");
}

class WriteBuffaloImageTest : public testing::Test {
 protected:
  // Writes the image for `input` claiming `size` bytes into `outfile`;
  // returns whether that worked. The first `start` bytes are handed over
  // as already read, as a run does with the page whose magic it checked.
  bool Write(std::string_view input, std::int64_t size, MemoryOutput* outfile,
             std::string* error, std::size_t start = 4) {
    // The first `start` bytes are read here, at most the whole input, and `first` is shrunk to
    // what ReadInput actually returned, so the writer goes on reading the input from that point.
    InputFile infile = OpenBytes(dir_, input);
    std::string first(std::min(start, input.size()), '\0');
    int err = 0;
    first.resize(ReadInput(infile.fd(), first.data(), first.size(), &err));
    EXPECT_EQ(err, 0);
    // Flush is part of the result, so a failure in it fails the write too.
    return WriteBuffaloImage(*outfile, kHead, Field(size), first, infile.fd(),
                             size, error) &&
           outfile->Flush(error);
  }

  ScratchDir dir_;
};

TEST_F(WriteBuffaloImageTest, WritesHeaderThenTheWholeInput) {
  // The header is 37 bytes: around whole blocks of output and of input.
  constexpr auto kBlock = static_cast<std::int64_t>(OutputFile::kBlockSize);
  const std::int64_t sizes[] = {
      4,           5,      99999,      kBlock - 38,     kBlock - 37,
      kBlock - 36, kBlock, kBlock + 1, 3 * kBlock + 17, 1000000};
  for (std::int64_t size : sizes) {
    const std::string input =
        MakeImage(static_cast<std::size_t>(size), static_cast<unsigned>(size));
    MemoryOutput outfile;
    std::string error;
    ASSERT_TRUE(Write(input, size, &outfile, &error)) << size << ": " << error;
    LengthField fsize = Field(size);
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print both images of up to a
    // megabyte.
    EXPECT_TRUE(outfile.bytes() ==
                Header(kHead, std::string_view(fsize.data(), 7)) + input)
        << size;
  }
}

TEST_F(WriteBuffaloImageTest, WritesEveryByteValueUnchanged) {
  // The magic, then every byte value three times, then carriage returns, line feeds, Ctrl+Z and a
  // zero byte, which a text-mode copy would alter.
  std::string input = "HDR0";
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int b = 0; b < 256; ++b) input += static_cast<char>(b);
  }
  input += "\r\n\x1a\n\r\0"s;
  MemoryOutput outfile;
  std::string error;
  ASSERT_TRUE(
      Write(input, static_cast<std::int64_t>(input.size()), &outfile, &error))
      << error;
  // 4 bytes of magic + 768 + 6 = 778, the length the header must state.
  EXPECT_TRUE(outfile.bytes() == Header(kHead, "778\0\0\0\0"s) + input);
}

TEST_F(WriteBuffaloImageTest, FailsWhenTheInputIsNotTheMeasuredSize) {
  const struct {
    std::size_t actual;
    std::int64_t claimed;
    std::string_view error;
  } cases[] = {
      {10, 11,
       "the input file ended after 10 of 11 bytes (it changed while being "
       "read)"},
      {4, 200000,
       "the input file ended after 4 of 200000 bytes (it changed while being "
       "read)"},
      {200000, 100000,
       "the input file holds more than the 100000 bytes its size states"},
      {5, 4, "the input file holds more than the 4 bytes its size states"},
      {5, 0, "the input file holds more than the 0 bytes its size states"},
  };
  for (const auto& c : cases) {
    MemoryOutput outfile;
    std::string error;
    EXPECT_FALSE(Write(MakeImage(c.actual), c.claimed, &outfile, &error))
        << c.actual << " vs " << c.claimed;
    EXPECT_EQ(error, c.error) << c.actual << " vs " << c.claimed;
  }
}

TEST_F(WriteBuffaloImageTest, StopsWhereTheOutputFails) {
  const std::string input = MakeImage(1500000);
  // 10, 36 and 37 fail inside the 37-byte header, 38 one byte into the input, and 1500036 one byte
  // before the 1500037-byte end.
  const std::size_t capacities[] = {0,
                                    10,
                                    36,
                                    37,
                                    38,
                                    OutputFile::kBlockSize - 1,
                                    OutputFile::kBlockSize,
                                    OutputFile::kBlockSize + 1,
                                    1500036};
  for (std::size_t capacity : capacities) {
    MemoryOutput outfile(capacity);
    std::string error;
    EXPECT_FALSE(Write(input, 1500000, &outfile, &error)) << capacity;
    EXPECT_EQ(error, "write failed: No space left on device") << capacity;
    // Exactly `capacity` bytes arrive each time, so the writer stops at the failure and keeps
    // everything before it.
    EXPECT_EQ(outfile.bytes().size(), capacity) << capacity;
  }
}

#ifndef _WIN32
TEST_F(WriteBuffaloImageTest, ReportsAReadError) {
  // Reading a directory fails with EISDIR on Linux: a real read error.
  const InputFile infile(open(dir_.path().string().c_str(), O_RDONLY));
  ASSERT_GE(infile.fd(), 0);
  MemoryOutput outfile;
  std::string error;
  // "HDR0" is handed over as the already read start, though nothing was read from this descriptor,
  // so the first read is the one that fails.
  EXPECT_FALSE(WriteBuffaloImage(outfile, kHead, Field(100), "HDR0",
                                 infile.fd(), 100, &error));
  EXPECT_EQ(error, "cannot read the input file: Is a directory");
}
#endif

}  // namespace
