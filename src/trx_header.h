// SPDX-License-Identifier: MIT
// The generic image's own TRX header: whether the image is as long as its
// header says, and whether its CRC-32 matches. Only the page checks it,
// since its users are the ones who flash what it writes.
#ifndef TAGWRAP_TRX_HEADER_H_
#define TAGWRAP_TRX_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The bytes of a TRX header up to and including its CRC-32, which covers
// every byte after it.
inline constexpr std::size_t kTrxCrcEnd = 12;

// The smallest length a TRX header can state: its own 28 bytes.
inline constexpr std::uint32_t kTrxMinLength = 28;

// What the header of a generic image says of the image.
enum class TrxStatus {
  kOk,        // as long as it says, or longer (padding), and the CRC matches
  kCutShort,  // shorter than its header says, or shorter than a header
  kDamaged,   // a length no TRX header states, or a CRC-32 that differs
};

// Returns the CRC-32 of `bytes` as a TRX header holds it: initial value
// 0xffffffff and no final inversion, continued from `crc`.
std::uint32_t TrxCrc32(std::string_view bytes, std::uint32_t crc = 0xffffffff);

// Checks `image`, a whole generic image that begins with the image magic,
// against its TRX header: the little-endian length at offset 4 and the
// CRC-32 at offset 8 of the bytes from offset 12 up to that length.
TrxStatus CheckTrxHeader(std::string_view image);

#endif  // TAGWRAP_TRX_HEADER_H_
