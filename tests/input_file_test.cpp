// SPDX-License-Identifier: MIT
// Tests of measuring and opening the input: regular files only, measured
// once open, and never waited on.
#include "input_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "test_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

using test::MakeImage;
using test::ScratchDir;
using test::WriteFile;

TEST(FileSizeTest, MeasuresRegularFilesOnly) {
  ScratchDir dir;
  WriteFile(dir / "image", MakeImage(12345));
  WriteFile(dir / "empty", "");
  std::int64_t size = -1;
  EXPECT_EQ(FileSize((dir / "image").string().c_str(), &size), SizeStatus::kOk);
  EXPECT_EQ(size, 12345);
  EXPECT_EQ(FileSize((dir / "empty").string().c_str(), &size), SizeStatus::kOk);
  EXPECT_EQ(size, 0);

  size = -1;
  EXPECT_EQ(FileSize((dir / "absent").string().c_str(), &size),
            SizeStatus::kNoFile);
  EXPECT_EQ(FileSize("", &size), SizeStatus::kNoFile);
  EXPECT_EQ(FileSize((dir / "image/x").string().c_str(), &size),
            SizeStatus::kNoFile);
  EXPECT_EQ(FileSize(dir.path().string().c_str(), &size),
            SizeStatus::kNotRegular);
  EXPECT_EQ(size, -1);
}

TEST(FileSizeTest, MeasuresPastFourGigabytes) {
  ScratchDir dir;
  const auto path = dir / "sparse";
  WriteFile(path, "HDR0");
  const std::int64_t big = (5LL << 30) + 3;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(big));
  std::int64_t size = 0;
  EXPECT_EQ(FileSize(path.string().c_str(), &size), SizeStatus::kOk);
  EXPECT_EQ(size, big);
}

TEST(OpenInputTest, OpensRegularFilesAndMeasuresWhatItOpened) {
  ScratchDir dir;
  const std::string image = MakeImage(70000);
  WriteFile(dir / "image", image);
  WriteFile(dir / "empty", "");
  const struct {
    std::string name;
    SizeStatus status;
    std::int64_t size;
  } cases[] = {
      {"image", SizeStatus::kOk, 70000},
      {"empty", SizeStatus::kOk, 0},
      {"absent", SizeStatus::kNoFile, -1},
      {"image/x", SizeStatus::kNoFile, -1},
  };
  for (const auto& c : cases) {
    int fd = -1;
    InputStamp stamp;
    stamp.size = -1;
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(OpenInput(path.c_str(), &fd, &stamp), c.status) << c.name;
    const InputFile infile(fd);
    EXPECT_EQ(stamp.size, c.size) << c.name;
    EXPECT_EQ(fd >= 0, c.status == SizeStatus::kOk) << c.name;
    if (fd < 0) continue;
    std::string read(image.size() + 1, '\0');
    int err = -1;
    read.resize(ReadInput(fd, read.data(), read.size(), &err));
    EXPECT_EQ(err, 0) << c.name;
    EXPECT_TRUE(read == (c.name == "image" ? image : "")) << c.name;
  }
}

TEST(StampInputTest, ShowsAnInputChangedSinceItWasOpened) {
  ScratchDir dir;
  const auto path = dir / "image";
  const std::string image = MakeImage(70000);
  WriteFile(path, image);
  // A day back, so that a change now gives the file other times, however
  // coarse the file system's clock.
  const auto past =
      std::filesystem::last_write_time(path) - std::chrono::hours(24);
  std::filesystem::last_write_time(path, past);
  int fd = -1;
  InputStamp opened;
  ASSERT_EQ(OpenInput(path.string().c_str(), &fd, &opened), SizeStatus::kOk);
  const InputFile infile(fd);
  // Past the tick of the file system's clock that the open saw.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Reading it to its end changes nothing.
  std::string read(image.size() + 1, '\0');
  int err = -1;
  EXPECT_EQ(ReadInput(fd, read.data(), read.size(), &err), image.size());
  InputStamp now;
  ASSERT_EQ(StampInput(fd, &now), 0);
  EXPECT_TRUE(now == opened);
  // Rewritten in place, to the same length: its times show it.
  WriteFile(path, MakeImage(70000, 2));
  ASSERT_EQ(StampInput(fd, &now), 0);
  EXPECT_EQ(now.size, 70000);
  EXPECT_TRUE(now != opened);
  // Its time of last write put back: the time of its last change shows it.
  std::filesystem::last_write_time(path, past);
  ASSERT_EQ(StampInput(fd, &now), 0);
  EXPECT_EQ(now.modified_s, opened.modified_s);
  EXPECT_EQ(now.modified_ns, opened.modified_ns);
  EXPECT_TRUE(now != opened);
}

#ifndef _WIN32
TEST(FileSizeTest, RefusesDevicesAndFifos) {
  ScratchDir dir;
  std::int64_t size = -1;
  EXPECT_EQ(FileSize("/dev/null", &size), SizeStatus::kNotRegular);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(FileSize((dir / "fifo").c_str(), &size), SizeStatus::kNotRegular);
  EXPECT_EQ(size, -1);
}

TEST(OpenInputTest, RefusesAFifoOrDeviceWithoutWaitingOnIt) {
  // Nobody writes to this fifo: a blocking open would wait forever.
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("image", dir / "link");
  WriteFile(dir / "image", "HDR0");
  for (const std::string& path :
       {(dir / "fifo").string(), std::string("/dev/null"),
        dir.path().string()}) {
    int fd = -1;
    InputStamp stamp;
    stamp.size = -1;
    EXPECT_EQ(OpenInput(path.c_str(), &fd, &stamp), SizeStatus::kNotRegular)
        << path;
    EXPECT_EQ(fd, -1) << path;
    EXPECT_EQ(stamp.size, -1) << path;
  }
  // A symbolic link is followed to the file it names.
  int fd = -1;
  InputStamp stamp;
  EXPECT_EQ(OpenInput((dir / "link").c_str(), &fd, &stamp), SizeStatus::kOk);
  const InputFile infile(fd);
  EXPECT_EQ(stamp.size, 4);
}
#endif

}  // namespace
