// SPDX-License-Identifier: MIT
// Measuring, opening and reading the input image: the very file that is
// measured and read, never a pipe or device to wait on.
#ifndef TAGWRAP_INPUT_FILE_H_
#define TAGWRAP_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>

// What FileSize or OpenInput found at a path.
enum class SizeStatus { kOk, kNoFile, kNotRegular, kBusy };

// What shows that a file changed: its size, and the times of its last
// write and of its last change of any kind, as finely as the file system
// keeps them.
struct InputStamp {
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
};

inline bool operator==(const InputStamp& a, const InputStamp& b) {
  return a.size == b.size && a.modified_s == b.modified_s &&
         a.modified_ns == b.modified_ns && a.changed_s == b.changed_s &&
         a.changed_ns == b.changed_ns;
}
inline bool operator!=(const InputStamp& a, const InputStamp& b) {
  return !(a == b);
}

// The unit of reading: each read asks for a whole number of them, so that
// the system copies whole pages of its cache.
inline constexpr std::size_t kInputPage = 4096;

// Sets `size` to the length of the file at `szFileName`. Only a regular file
// has a length worth stating, so anything else is reported, not measured.
SizeStatus FileSize(const char* szFileName, std::int64_t* size);

// Opens the file at `path` for reading, without waiting on it and without
// making it the controlling terminal, and sets `infile` to its descriptor
// and `stamp` to its length and times. The path may name another file than
// when it was last looked at, so what was opened is measured. A regular
// file that another program holds under a lease is waited for, as a plain
// open waits, but no longer than the system lets a lease last. Returns
// kNoFile when it cannot be opened, kBusy when it is still refused then,
// and kNotRegular, leaving `infile` unset, when what was opened is not a
// regular file.
SizeStatus OpenInput(const char* path, int* infile, InputStamp* stamp);

// Sets `stamp` to the length and times of the open input `infile`. Returns
// 0, or the errno value of the failure.
int StampInput(int infile, InputStamp* stamp);

// Reads from `infile` into the `size` bytes at `data`, once, and returns
// how many it read: 0 where the input ends, and fewer than `size` where the
// system gives fewer. Sets `err` to the errno value of a read error, or to
// 0.
std::size_t ReadInput(int infile, char* data, std::size_t size, int* err);

// Closes `infile`; a failed close of a file only read loses nothing.
void CloseInput(int infile);

// An open input, closed when it goes.
class InputFile {
 public:
  explicit InputFile(int fd = -1) : fd_(fd) {}
  ~InputFile() { Close(); }
  InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) CloseInput(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

#endif  // TAGWRAP_INPUT_FILE_H_
