// SPDX-License-Identifier: MIT
// Tests of the check of a generic image against its own TRX header.
#include "trx_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_files.h"

namespace {

using test::ReadFile;

// The sample image, which examples/make_generic_trx.py wrote.
std::string Sample() { return ReadFile(TAGWRAP_SAMPLE); }

void Put32(std::string* image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    (*image)[at + static_cast<std::size_t>(i)] =
        static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// A CRC-32 one bit at a time, to hold the table-driven one against.
std::uint32_t BitwiseCrc(const std::string& bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const char byte : bytes) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
  }
  return crc;
}

TEST(TrxCrc32Test, IsTheCrc32WithoutItsFinalInversion) {
  // The CRC-32 of "123456789" is 0xcbf43926.
  EXPECT_EQ(TrxCrc32("123456789"), ~std::uint32_t{0xcbf43926});
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(TrxCrc32(bytes), BitwiseCrc(bytes)) << bytes.size() << " bytes";
    bytes += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(TrxCrc32(bytes.substr(20), TrxCrc32(bytes.substr(0, 20))),
            TrxCrc32(bytes));
}

TEST(CheckTrxHeaderTest, AcceptsTheSampleAndPaddingAfterIt) {
  const std::string sample = Sample();
  ASSERT_GT(sample.size(), kTrxMinLength);
  EXPECT_EQ(CheckTrxHeader(sample), TrxStatus::kOk);
  EXPECT_EQ(CheckTrxHeader(sample + std::string(4096, '\xff')), TrxStatus::kOk);
  std::string padded = sample + "junk";
  padded.back() ^= 1;
  EXPECT_EQ(CheckTrxHeader(padded), TrxStatus::kOk);
}

TEST(CheckTrxHeaderTest, EveryShorterCutIsCutShort) {
  const std::string sample = Sample();
  for (std::size_t size = 0; size < sample.size(); ++size) {
    EXPECT_EQ(CheckTrxHeader(sample.substr(0, size)), TrxStatus::kCutShort)
        << size << " bytes";
  }
}

TEST(CheckTrxHeaderTest, EveryChangedByteItCoversIsDamage) {
  const std::string sample = Sample();
  // Each byte of the CRC field and after it; the length field's own
  // changes are the cases below.
  for (std::size_t at = 8; at < sample.size(); ++at) {
    std::string changed = sample;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_EQ(CheckTrxHeader(changed), TrxStatus::kDamaged) << "byte " << at;
  }
}

TEST(CheckTrxHeaderTest, JudgesTheLengthItStates) {
  const std::string sample = Sample();
  const auto size = static_cast<std::uint32_t>(sample.size());
  const struct {
    std::uint32_t length;
    TrxStatus status;
  } cases[] = {
      {size + 1, TrxStatus::kCutShort},
      {0xffffffff, TrxStatus::kCutShort},
      {size - 4, TrxStatus::kDamaged},  // the CRC covers less
      {kTrxMinLength - 1, TrxStatus::kDamaged},
      {0, TrxStatus::kDamaged},
  };
  for (const auto& c : cases) {
    std::string changed = sample;
    Put32(&changed, 4, c.length);
    EXPECT_EQ(CheckTrxHeader(changed), c.status) << "length " << c.length;
  }
  // A header of the smallest length, with its CRC, over no payload.
  std::string bare = sample.substr(0, kTrxMinLength);
  Put32(&bare, 4, kTrxMinLength);
  Put32(&bare, 8, BitwiseCrc(bare.substr(kTrxCrcEnd)));
  EXPECT_EQ(CheckTrxHeader(bare), TrxStatus::kOk);
}

}  // namespace
