// SPDX-License-Identifier: MIT
// Gathering appends into whole blocks, and reading the input straight into
// them.
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "input_file.h"
#include "messages.h"

namespace {

// Reads come in whole pages, and each starts at the input offset that ends
// the block before. The buffer has a page to spare beyond a block, so that
// such a read still fills one.
constexpr std::size_t kPage = kInputPage;
constexpr std::size_t kCapacity = OutputFile::kBlockSize + kPage;

constexpr std::size_t RoundUpToPage(std::int64_t size) {
  constexpr auto page = static_cast<std::int64_t>(kPage);
  return static_cast<std::size_t>((size + page - 1) / page * page);
}

}  // namespace

OutputFile::OutputFile() : capacity_(kCapacity) {}

OutputFile::~OutputFile() = default;

void OutputFile::Expect(std::int64_t total) {
  if (storage_ != nullptr || total < 0) return;
  capacity_ = std::min(kBlockSize, RoundUpToPage(total)) + kPage;
}

// Not zeroed: a page is touched only once a byte lands in it. Aligned to a
// page, which makes the system's copies to and from it measurably faster.
void OutputFile::Allocate() {
  if (storage_ != nullptr) return;
  storage_.reset(new char[capacity_ + kPage]);
  const auto misalignment =
      reinterpret_cast<std::uintptr_t>(storage_.get()) % kPage;
  buf_ = storage_.get() + (misalignment == 0 ? 0 : kPage - misalignment);
}

char* OutputFile::Scratch(std::size_t* size) {
  Allocate();
  *size = capacity_;
  return buf_;
}

bool OutputFile::Reserve(std::int64_t /*size*/, std::string* /*error*/) {
  return true;
}

bool OutputFile::Write(const char* data, std::size_t size, std::string* error) {
  Allocate();
  while (size > 0) {
    const std::size_t n = std::min(size, capacity_ - fill_);
    std::memcpy(buf_ + fill_, data, n);
    fill_ += n;
    data += n;
    size -= n;
    if (fill_ >= kBlockSize && !WriteWholeBlocks(error)) return false;
  }
  return true;
}

bool OutputFile::CopyFrom(int infile, std::int64_t size, std::int64_t* copied,
                          std::string* error) {
  *copied = 0;
  // An output that goes out in one write finds a full disk at once anyway.
  const std::int64_t total = written_ + static_cast<std::int64_t>(fill_) + size;
  if (total > static_cast<std::int64_t>(kBlockSize) && !Reserve(total, error)) {
    return false;
  }
  Allocate();
  for (;;) {
    std::size_t room = capacity_ - fill_;
    if (room >= kPage) room -= room % kPage;
    // A byte more than is left, so that the read that completes the copy
    // also shows whether the input ends there.
    const std::size_t want = std::min(room, RoundUpToPage(size - *copied + 1));
    int err = 0;
    const std::size_t got = ReadInput(infile, buf_ + fill_, want, &err);
    if (err != 0) {
      *error = SystemError(kCannotReadInput, err);
      return false;
    }
    if (got == 0) return true;  // the input ended
    *copied += static_cast<std::int64_t>(got);
    if (*copied > size) return true;  // the input holds more
    fill_ += got;
    if (fill_ >= kBlockSize && !WriteWholeBlocks(error)) return false;
  }
}

bool OutputFile::Flush(std::string* error) {
  if (fill_ == 0) return true;
  if (!WriteOut(buf_, fill_, error)) return false;
  written_ += static_cast<std::int64_t>(fill_);
  fill_ = 0;
  return true;
}

bool OutputFile::WriteWholeBlocks(std::string* error) {
  const std::size_t whole = fill_ - fill_ % kBlockSize;
  if (!WriteOut(buf_, whole, error)) return false;
  written_ += static_cast<std::int64_t>(whole);
  fill_ -= whole;
  std::memmove(buf_, buf_ + whole, fill_);
  return true;
}
