// SPDX-License-Identifier: MIT
// The Buffalo image format: the magic of the input it takes, the header it
// puts in front of it, and the name of the file it is written to.
#ifndef TAGWRAP_BUFFALO_IMAGE_H_
#define TAGWRAP_BUFFALO_IMAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "output_file.h"

// The first four bytes of a generic (TRX) firmware image.
inline constexpr std::array<char, 4> kImageMagic = {'H', 'D', 'R', '0'};

// The header's length field: the size in decimal, padded with zero bytes.
using LengthField = std::array<char, 7>;

// The largest image whose size fits the length field.
inline constexpr std::int64_t kMaxImageSize = 9'999'999;

// Returns whether `image` begins with the image magic, compared byte by
// byte; fewer than four bytes count as a mismatch.
bool CheckImageMagic(std::string_view image);

// Fills `fsize` with the decimal digits of `size` followed by zero bytes.
// Returns false when `size` is negative or has more digits than fit.
bool MakeLengthField(std::int64_t size, LengthField* fsize);

// Returns the name of the output file for the model key `key`.
std::string MakeOutputName(std::string_view key);

// Returns the Buffalo header for the identity line `head` and `fsize`.
std::string BuffaloHeader(const char* head, const LengthField& fsize);

// Writes the Buffalo header for `head` and `fsize` to `outfile`, then the
// `size`-byte image: `start`, its first bytes, already read from `infile`
// and checked for the magic, then the rest of `infile` from its position.
// Returns false and says what failed in `error` on a write or read error,
// or when the image holds fewer or more than `size` bytes.
bool WriteBuffaloImage(OutputFile& outfile, const char* head,
                       const LengthField& fsize, std::string_view start,
                       int infile, std::int64_t size, std::string* error);

#endif  // TAGWRAP_BUFFALO_IMAGE_H_
