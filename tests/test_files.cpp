// SPDX-License-Identifier: MIT
// Scratch directories, files and images.
#include "test_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace test {

std::string ExpectedListing() {
  std::string listing;
  for (const ExpectedModel& model : kExpectedModels) {
    listing += "  " + std::string(model.key) + "\n";
  }
  return listing;
}

// Every instance draws from one generator, seeded once from the steady clock; create_directory
// returns false for a name that already exists, so a taken name just moves on to the next of 100
// attempts.
ScratchDir::ScratchDir() {
  static std::mt19937_64 random(static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = fs::temp_directory_path() /
            (TAGWRAP_SCRATCH_PREFIX + std::to_string(random() % 1000000000));
    if (fs::create_directory(path_)) return;
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

bool MemoryOutput::WriteOut(const char* data, std::size_t size,
                            std::string* error) {
  writes_.push_back(size);
  // Every requested size is recorded, even a refused one, but only what fits is kept: with
  // capacity 10 and 6 bytes held, a 7-byte write keeps 4 and fails.
  const std::size_t room = capacity_ - bytes_.size();
  bytes_.append(data, std::min(room, size));
  if (size > room) {
    *error = "write failed: No space left on device";
    return false;
  }
  return true;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush reports whether the open and the write both went through.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + path.u8string());
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().u8string());
  }
  // Sorted so that tests compare listings independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

InputFile OpenInputFile(const fs::path& path) {
  int fd = -1;
  InputStamp stamp;
  (void)OpenInput(path.string().c_str(), &fd, &stamp);
  return InputFile(fd);
}

std::string MakeImage(std::size_t size, std::uint32_t seed) {
  std::string image(size, '\0');
  std::mt19937 random(seed);
  for (char& c : image) c = static_cast<char>(random() & 0xff);
  // The magic overwrites at most the first four bytes, so a 2-byte image is just "HD".
  image.replace(0, std::min<std::size_t>(4, size), "HDR0", 0,
                std::min<std::size_t>(4, size));
  return image;
}

std::string Header(std::string_view head, std::string_view length_field) {
  std::string header(head);
  // The length field is copied as given, so "5000\0\0\0" puts seven bytes, NULs included, before
  // the final newline.
  header += "\nfilelen=";
  header += length_field;
  header += '\n';
  return header;
}

std::string ToolPath(const fs::path& path) {
  return fs::absolute(path).u8string();
}

}  // namespace test
