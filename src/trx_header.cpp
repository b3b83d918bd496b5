// SPDX-License-Identifier: MIT
// Checking a generic image against its own TRX header.
#include "trx_header.h"

#include <algorithm>
#include <array>

namespace {

// Slicing by eight: eight tables, so that each step takes eight bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Made at the first check rather than compiled in, which would add 8 KiB
// to the page.
const CrcTables& Tables() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1) != 0 ? 0xedb88320 ^ (c >> 1) : c >> 1;
      }
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      for (std::size_t i = 0; i < 256; ++i) {
        t[k][i] = t[0][t[k - 1][i] & 0xff] ^ (t[k - 1][i] >> 8);
      }
    }
    return t;
  }();
  return tables;
}

std::uint32_t Byte(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
  return Byte(bytes, at) | Byte(bytes, at + 1) << 8 |
         Byte(bytes, at + 2) << 16 | Byte(bytes, at + 3) << 24;
}

}  // namespace

std::uint32_t TrxCrc32(std::string_view bytes, std::uint32_t crc) {
  const CrcTables& t = Tables();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint32_t low = crc ^ LittleEndian32(bytes, i);
    const std::uint32_t high = LittleEndian32(bytes, i + 4);
    crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^
          t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^ t[3][high & 0xff] ^
          t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^
          t[0][high >> 24];
  }
  for (; i < bytes.size(); ++i) {
    crc = t[0][(crc ^ Byte(bytes, i)) & 0xff] ^ (crc >> 8);
  }
  return crc;
}

TrxStatus CheckTrxHeader(std::string_view image) {
  // The length first: a file cut before it, or before what it states, is
  // cut short, whatever the CRC says.
  if (image.size() < 8) return TrxStatus::kCutShort;
  const std::uint32_t length = LittleEndian32(image, 4);
  if (length > image.size()) return TrxStatus::kCutShort;
  if (length < kTrxMinLength) return TrxStatus::kDamaged;
  // In pieces: a browser runs WebAssembly through a quick compiler first,
  // and moves a function to its optimizing one for its next call only, so
  // one call over a whole image would run slowly throughout.
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  std::uint32_t crc = 0xffffffff;
  for (std::size_t at = kTrxCrcEnd; at < length; at += kPiece) {
    crc = TrxCrc32(image.substr(at, std::min<std::size_t>(kPiece, length - at)),
                   crc);
  }
  return crc == LittleEndian32(image, 8) ? TrxStatus::kOk : TrxStatus::kDamaged;
}
