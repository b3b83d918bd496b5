// SPDX-License-Identifier: MIT
// The file an image is written into, one append after another, in whole
// blocks.
#ifndef TAGWRAP_OUTPUT_FILE_H_
#define TAGWRAP_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// An output that is only ever appended to. Appends gather in one buffer that
// goes out in whole blocks from the file's first byte, so that only the last
// write may be short. The tool writes into a file that replaces its target
// once complete; tests write into memory.
class OutputFile {
 public:
  // The size of every write but the last.
  static constexpr std::size_t kBlockSize = std::size_t{512} * 1024;

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends the `size` bytes at `data`. Returns false and says why in
  // `error` when they could not all be written.
  bool Write(const char* data, std::size_t size, std::string* error);

  // Sizes the buffer for an output of `total` bytes, so that a small one
  // takes no more memory than it needs. Takes effect before the first
  // append; without it, the buffer holds a whole block.
  void Expect(std::int64_t total);

  // Appends the `size` bytes that the input `infile` should still hold
  // from its position, read straight into the buffer in whole pages, and
  // reads on to where it ends. Sets `copied` to the bytes it held: fewer
  // than `size` where it ended early, more (and then not appended) where it
  // held more. Returns false and says why in `error` on a read or write
  // error.
  bool CopyFrom(int infile, std::int64_t size, std::int64_t* copied,
                std::string* error);

  // Writes out what the buffer still holds. Returns false and says why in
  // `error` when it could not all be written.
  bool Flush(std::string* error);

 protected:
  OutputFile();
  ~OutputFile();

  // Drops what the buffer holds, for an output that is given up.
  void DropBuffered() { fill_ = 0; }

  // Returns the buffer and sets `size` to its size, for other use once
  // everything is written out.
  char* Scratch(std::size_t* size);

 private:
  // Writes all `size` bytes at `data` at the end of the file. Returns false
  // and says why in `error` otherwise.
  virtual bool WriteOut(const char* data, std::size_t size,
                        std::string* error) = 0;

  // Sets space aside for the file to reach `size` bytes, so that a full disk
  // shows at once. Returns false and says why in `error` when there is no
  // room; an output that cannot set space aside does nothing.
  virtual bool Reserve(std::int64_t size, std::string* error);

  // Writes out the whole blocks at the front of the buffer and moves what
  // is left over to its start.
  bool WriteWholeBlocks(std::string* error);

  // Makes the buffer, once. Throws std::bad_alloc when there is no memory.
  void Allocate();

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_;      // of buf_
  char* buf_ = nullptr;       // within storage_, at a page boundary
  std::size_t fill_ = 0;      // bytes waiting in buf_
  std::int64_t written_ = 0;  // bytes written out before them
};

#endif  // TAGWRAP_OUTPUT_FILE_H_
