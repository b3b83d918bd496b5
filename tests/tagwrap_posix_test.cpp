// SPDX-License-Identifier: MIT
// End-to-end tests that only POSIX systems can provoke: file-size limits,
// full, read-only and second file systems, signals and system-call faults
// injected with strace, a hidden /proc, fifos, links and other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tagwrap_test.h"
#include "test_mount.h"
#include "test_trace.h"

namespace {

using namespace test;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Expects a run that a signal did not end to have tagged all of `image`,
// its header stating `length_field`, and to have left only the input and
// the output in `dir`; then removes the output, for the next case.
void ExpectTaggedInFull(const RunResult& r, const ScratchDir& dir,
                        const std::string& image, std::string_view length_field,
                        const std::string& what, const std::string& trace) {
  EXPECT_EQ(r.exit_code, 0) << what << "\n" << trace;
  EXPECT_EQ(r.out,
            Success("wzr-rs-g54", static_cast<std::int64_t>(image.size())))
      << what;
  EXPECT_TRUE(ReadFile(dir / kOutput) == Header(kHead, length_field) + image)
      << what;
  EXPECT_EQ(ListDir(dir.path()), (Names{"generic.bin", kOutput})) << what;
  std::filesystem::remove(dir / kOutput);
}

// The harness itself: a run that cannot be set up says why, rather than
// failing a test with a bare exit status.
TEST(StartTagwrapTest, ARunThatCannotBeSetUpSaysWhy) {
  ScratchDir dir;
  RunOptions options;
  options.cwd = dir / "absent";
  const RunResult r = RunTagwrap({"generic.bin", "wzr-rs-g54"}, options);
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tagwrap test: cannot enter the directory: No such file or "
            "directory\n");
}

TEST_F(TagwrapTest, RefusesAPipeWithoutReadingIt) {
  // Nobody writes to this fifo: opening it would hang the run.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* input : {"fifo", "/dev/zero"}) {
    const RunResult r = Run({input, "wzr-rs-g54"});
    EXPECT_EQ(r.out, InputNotRegular("wzr-rs-g54")) << input;
    EXPECT_EQ(r.err, "") << input;
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_EQ(ListDir(dir_.path()), Names{"fifo"}) << input;
  }
}

TEST_F(TagwrapTest, ReplacesASymlinkAtTheOutputNameInsteadOfWritingThroughIt) {
  const std::string image = WriteImage(5000);
  WriteFile(dir_ / "victim", "must not be written through a link");
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "directory"));
  const struct {
    const char* what;
    const char* target;
  } cases[] = {
      {"a link to a file", "victim"},
      {"a dangling link", "absent"},
      {"a link to a directory", "directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_symlink(c.target, dir_ / kOutput);
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"});
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000)) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(ReadFile(dir_ / "victim"), "must not be written through a link")
        << c.what;
    EXPECT_TRUE(ListDir(dir_ / "directory").empty()) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(dir_ / kOutput)))
        << c.what;
    EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                Header(kHead, "5000\0\0\0"sv) + image)
        << c.what;
    EXPECT_EQ(ListDir(dir_.path()),
              (Names{"directory", "generic.bin", kOutput, "victim"}))
        << c.what;
    std::filesystem::remove(dir_ / kOutput);
  }
}

TEST_F(TagwrapTest, GivesTheOutputThePermissionsOfAPlainCreate) {
  WriteImage(100);
  const struct {
    unsigned umask;
    unsigned mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}, {002, 0664}};
  // Unnamed, and with a temporary name where /proc is missing.
  for (const bool named : {false, true}) {
    for (const auto& c : cases) {
      RunOptions options;
      options.umask = c.umask;
      if (named) REQUIRE_HIDDEN_PROC();
      options.hide_proc = named;
      ASSERT_EQ(Run({"generic.bin", "wzr-rs-g54"}, options).exit_code, 0);
      const auto perms = std::filesystem::status(dir_ / kOutput).permissions();
      EXPECT_EQ(static_cast<unsigned>(perms) & 07777, c.mode)
          << std::oct << c.umask << (named ? ", named" : "");
    }
  }
}

TEST_F(TagwrapTest, AFailedWriteKeepsTheEarlierOutput) {
  const std::string earlier = "earlier output";
  WriteFile(dir_ / kOutput, earlier);
  WriteImage(1000000);
  const struct {
    std::int64_t limit;
    const char* what;
  } cases[] = {
      {0, "at the header"},
      {20, "within the header"},
      {static_cast<std::int64_t>(OutputFile::kBlockSize),
       "at a block boundary"},
      {500000, "in the middle of the copy"},
      {1000036, "at the last byte"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.file_size_limit = c.limit;
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"}, options);
    EXPECT_EQ(r.out, WriteFailed(1000000, "write failed: File too large"))
        << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << c.what;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << c.what;
  }
}

TEST_F(TagwrapTest, AFullDiskKeepsTheEarlierOutputAndLeavesNoTemporaryFile) {
  test::TmpfsMount disk("2m");
  REQUIRE_MOUNT(disk);
  const std::string earlier = "earlier output";
  WriteFile(disk / kOutput, earlier);
  // The input elsewhere or on the full disk itself; the new file unnamed,
  // or named where /proc is missing.
  const struct {
    std::filesystem::path input;
    std::size_t size;
    bool named;
  } cases[] = {{dir_ / "generic.bin", 9999999, false},
               {disk / "generic.bin", 1500000, false},
               {dir_ / "generic.bin", 9999999, true}};
  for (const auto& c : cases) {
    const std::string what = c.input.string() + (c.named ? ", named" : "");
    WriteFile(c.input, MakeImage(c.size));
    RunOptions options;
    options.cwd = disk.path();
    if (c.named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = c.named;
    const RunResult r =
        test::RunTagwrap({ToolPath(c.input), "wzr-rs-g54"}, options);
    EXPECT_EQ(r.out, WriteFailed(static_cast<std::int64_t>(c.size),
                                 "write failed: No space left on device"))
        << what;
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_EQ(ReadFile(disk / kOutput), earlier) << what;
    std::filesystem::remove(c.input);
    EXPECT_EQ(ListDir(disk.path()), Names{kOutput}) << what;
  }
}

TEST_F(TagwrapTest, AReadOnlyFileSystemKeepsTheEarlierOutput) {
  test::TmpfsMount disk("2m");
  REQUIRE_MOUNT(disk);
  const std::string earlier = "earlier output";
  WriteFile(disk / kOutput, earlier);
  ASSERT_TRUE(disk.MakeReadOnly());
  WriteImage(5000);
  RunOptions options;
  options.cwd = disk.path();
  const RunResult r =
      test::RunTagwrap({ToolPath(dir_ / "generic.bin"), "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out, WriteFailed(5000,
                               "cannot create a temporary file: Read-only "
                               "file system"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(disk / kOutput), earlier);
  EXPECT_EQ(ListDir(disk.path()), Names{kOutput});
}

TEST_F(TagwrapTest, CopiesExactlyBetweenFileSystems) {
  test::TmpfsMount other("4m");
  REQUIRE_MOUNT(other);
  const std::string image = MakeImage(1234567, 5);
  const struct {
    std::filesystem::path input;
    std::filesystem::path cwd;
  } cases[] = {{other / "generic.bin", dir_.path()},
               {dir_ / "generic.bin", other.path()}};
  for (const auto& c : cases) {
    WriteFile(c.input, image);
    RunOptions options;
    options.cwd = c.cwd;
    const RunResult r =
        test::RunTagwrap({ToolPath(c.input), "wzr-rs-g54"}, options);
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 1234567)) << c.input;
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_TRUE(ReadFile(c.cwd / kOutput) == Header(kHead, "1234567") + image)
        << c.input;
    std::filesystem::remove(c.input);
    std::filesystem::remove(c.cwd / kOutput);
  }
}

TEST_F(TagwrapTest, ReportsAnOutputThatCannotBeCreated) {
  ScratchDir input_dir;
  WriteFile(input_dir / "generic.bin", MakeImage(3000));
  RunOptions options;
  options.remove_cwd = true;
  const RunResult r =
      Run({ToolPath(input_dir / "generic.bin"), "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out,
            WriteFailed(3000,
                        "cannot create a temporary file: No such file or "
                        "directory"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(input_dir.path()), Names{"generic.bin"});
}

TEST_F(TagwrapTest, EverySignalMidCopyLeavesNothingOnEitherPath) {
  SKIP_UNDER_EMULATOR(
      "strace's signals go to the emulator, which handles crash and "
      "real-time signals on its own account");
  REQUIRE_TOOL("strace");
  const std::string earlier = "earlier output";
  WriteImage(1200000);
  for (const bool named : {false, true}) {
    if (!named && !kUnnamedFiles) continue;
    RunOptions options;
    options.cwd = dir_.path();
    // Without /proc, the new file has a temporary name.
    if (named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = named;
    const int third_block = WriteOfThirdBlock("generic.bin", options);
    std::vector<int> signals = test::EndingSignals();
    // Nothing can catch it, so only an unnamed file goes with it.
    if (!named) signals.push_back(SIGKILL);
    for (const int sig : signals) {
      const std::string what =
          SignalName(sig) + (named ? ", named file" : ", unnamed file");
      WriteFile(dir_ / kOutput, earlier);
      std::string trace;
      const RunResult r = RunUnderStrace(
          "generic.bin", SignalAt("write", sig, third_block), options, &trace);
      EXPECT_EQ(r.signal, sig) << what << "\n" << r.err;
      EXPECT_EQ(r.out, Selected("wzr-rs-g54") + "input file size = 1200000\n")
          << what;
      if (named) {
        ExpectNamedDuringTheCopy(trace, what);
      } else {
        ExpectUnnamedDuringTheCopy(trace, what);
      }
      EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << what;
      EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << what;
    }
  }
}

TEST_F(TagwrapTest, ASignalAtTheCommitCannotHideThatTheOutputWasReplaced) {
  SKIP_UNDER_EMULATOR(
      "strace's signals go to the emulator, which handles crash and "
      "real-time signals on its own account");
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(600000);
  const std::string earlier = "earlier output";
  const std::vector<int> some = {SIGTERM, SIGINT, SIGHUP, SIGPWR, SIGRTMIN + 2};
  const struct {
    const char* what;
    const char* call;
    std::vector<int> signals;
    int when;        // which call of `call`, from 1; 0 for the output's close
    bool replacing;  // whether there is an earlier output
    bool named;      // whether the new file has a temporary name
    // A second signal during the same commit, at the rename, or at the
    // output's close where there is none; 0 for none.
    int then = 0;
  } cases[] = {
      // The first step of a replacing commit, with every signal.
      {"replacing, the first link", "linkat", test::EndingSignals(), 1, true,
       false},
      {"first run, the link", "linkat", some, 1, false, false},
      {"first run, the close", "close", some, 0, false, false},
      {"replacing, the temporary link", "linkat", some, 2, true, false},
      {"replacing, the close", "close", some, 0, true, false},
      {"replacing, the rename", "rename", some, 1, true, false},
      {"named, the close", "close", some, 0, true, true},
      {"named, the rename", "rename", some, 1, true, true},
      // Each that came is dropped, not only the first.
      {"first run, the link, then the close",
       "linkat",
       {SIGINT},
       1,
       false,
       false,
       SIGTERM},
      {"replacing, the first link, then the rename",
       "linkat",
       {SIGHUP},
       1,
       true,
       false,
       SIGINT},
      {"named, the close, then the rename",
       "close",
       {SIGTERM},
       0,
       true,
       true,
       SIGHUP},
      // An alarm from elsewhere is not the run's own, which gives it a
      // second to say that its work is done.
      {"first run, the link, then an alarm at the close",
       "linkat",
       {SIGTERM},
       1,
       false,
       false,
       SIGALRM},
      {"named, the close, then an alarm at the rename",
       "close",
       {SIGINT},
       0,
       true,
       true,
       SIGALRM},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = dir_.path();
    if (c.named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = c.named;
    if (c.replacing) WriteFile(dir_ / kOutput, earlier);
    const int when =
        c.when != 0 ? c.when : CallOnTheOutput("generic.bin", options, c.call);
    std::vector<std::string> then;
    if (c.then != 0) {
      const std::string at =
          c.replacing ? "rename:when=1"
                      : "close:when=" + std::to_string(CallOnTheOutput(
                                            "generic.bin", options, "close"));
      then = {"-e", "inject=" + at + ":signal=" + std::to_string(c.then)};
    }
    for (const int sig : c.signals) {
      std::string what = std::string(c.what) + ", " + SignalName(sig);
      if (c.then != 0) what += " and " + SignalName(c.then);
      if (c.replacing) WriteFile(dir_ / kOutput, earlier);
      std::vector<std::string> faults = SignalAt(c.call, sig, when);
      faults.insert(faults.end(), then.begin(), then.end());
      std::string trace;
      const RunResult r =
          RunUnderStrace("generic.bin", faults, options, &trace);
      ExpectTaggedInFull(r, dir_, image, "600000\0"sv, what, trace);
    }
  }
}

TEST_F(TagwrapTest, ASigkillAtTheCommitOfAFirstRunLeavesNoTemporaryName) {
  SKIP_WITHOUT_UNNAMED_FILES();
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(600000);
  RunOptions options;
  options.cwd = dir_.path();
  const struct {
    const char* what;
    int when;
    Names files;
  } cases[] = {
      {"before the link", 1, {"generic.bin"}},
      {"after the link",
       CallOnTheOutput("generic.bin", options, "close"),
       {"generic.bin", kOutput}},
  };
  for (const auto& c : cases) {
    std::string trace;
    const char* call = c.when == 1 ? "linkat" : "close";
    const RunResult r = RunUnderStrace(
        "generic.bin", SignalAt(call, SIGKILL, c.when), options, &trace);
    EXPECT_EQ(r.signal, SIGKILL) << c.what << "\n" << trace;
    EXPECT_EQ(trace.find(".tmp"), std::string::npos) << c.what << "\n" << trace;
    EXPECT_EQ(ListDir(dir_.path()), c.files) << c.what;
    if (c.files.size() == 2) {
      EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                  Header(kHead, "600000\0"s) + image)
          << c.what;
      std::filesystem::remove(dir_ / kOutput);
    }
  }
}

TEST_F(TagwrapTest, AFailedCloseKeepsTheEarlierOutput) {
  // Some file systems report a failed write only at close.
  REQUIRE_TOOL("strace");
  WriteImage(600000);
  // What another run puts in place meanwhile.
  const std::string other = MakeImage(7000, 7);
  WriteFile(dir_ / "other.bin", other);
  const std::string earlier = "earlier output";
  const struct {
    const char* what;
    int signal;  // one that comes at the close as well, or 0
    bool replacing;
    // SIGTERM as the failure is reported: the new file must be gone by then.
    bool signal_at_message = false;
    // Another run puts its output in place between the first run's link
    // and its close, and must keep it.
    bool overtaken = false;
    bool named = false;
  } cases[] = {
      {"first run", 0, false},
      {"replacing", 0, true},
      {"first run, a signal at the close", SIGTERM, false},
      {"replacing, a signal at the close", SIGHUP, true},
      {"first run, a signal at the message", 0, false, true},
      {"first run, overtaken by another", 0, false, false, true},
      {"named, replacing", 0, true, false, false, true},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = dir_.path();
    if (c.named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = c.named;
    if (c.replacing) WriteFile(dir_ / kOutput, earlier);
    const int when = CallOnTheOutput("generic.bin", options, "close");
    std::string close_fault =
        "inject=close:error=EIO:when=" + std::to_string(when);
    if (c.signal != 0) close_fault += ":signal=" + std::to_string(c.signal);
    std::vector<std::string> faults = {"-e", kTraced, "-e", close_fault};
    if (c.signal_at_message) {
      const int message = Writes(faults, options);
      faults.insert(faults.end(), {"-e", "inject=write:signal=SIGTERM:when=" +
                                             std::to_string(message)});
    }
    if (c.overtaken) {
      faults.insert(faults.end(),
                    {"-e", "inject=linkat:delay_exit=1500000:when=1"});
    }
    if (c.replacing) WriteFile(dir_ / kOutput, earlier);
    std::filesystem::remove(dir_ / "trace.log");
    std::string trace;
    RunResult r;
    if (c.overtaken) {
      // Started as RunUnderStrace starts it, with a second run as soon as
      // the first run's output has its name.
      options.wrapper = {"strace", "-D", "-f", "-o", "trace.log"};
      options.wrapper.insert(options.wrapper.end(), faults.begin(),
                             faults.end());
      const Started first =
          StartTagwrap({"generic.bin", "wzr-rs-g54"}, options);
      (void)test::WaitUntil(
          [&] { return std::filesystem::exists(dir_ / kOutput); },
          std::chrono::seconds(2));
      const RunResult second = Run({"other.bin", "wzr-rs-g54"});
      EXPECT_EQ(second.out, Success("wzr-rs-g54", 7000)) << c.what;
      r = FinishTagwrap(first);
      trace = ReadFile(dir_ / "trace.log");
      std::filesystem::remove(dir_ / "trace.log");
    } else {
      r = RunUnderStrace("generic.bin", faults, options, &trace);
    }
    const bool killed = c.signal != 0 || c.signal_at_message;
    if (killed) {
      EXPECT_EQ(r.signal, c.signal != 0 ? c.signal : SIGTERM) << c.what << "\n"
                                                              << trace;
    } else {
      EXPECT_EQ(r.out, WriteFailed(600000, "write failed: Input/output error"))
          << c.what << "\n"
          << trace;
      EXPECT_EQ(r.exit_code, 1) << c.what;
    }
    Names files = {"generic.bin", "other.bin"};
    if (c.replacing || c.overtaken) {
      files.push_back(kOutput);
      EXPECT_TRUE(
          ReadFile(dir_ / kOutput) ==
          (c.overtaken ? Header(kHead, "7000\0\0\0"s) + other : earlier))
          << c.what;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ListDir(dir_.path()), files) << c.what << "\n" << trace;
    std::filesystem::remove(dir_ / kOutput);
  }
}

TEST_F(TagwrapTest, AFailedWriteReportedAtCloseIsKnownBeforeTheFileHasAName) {
  // A file system that reports a failed write at close reports it at every
  // close of the file. The run learns of it while the new file has no name
  // yet, so that it never has to remove a name that another run may have
  // taken in the meantime.
  SKIP_WITHOUT_UNNAMED_FILES();
  REQUIRE_TOOL("strace");
  WriteImage(600000);
  const std::string earlier = "earlier output";
  for (const bool replacing : {false, true}) {
    const std::string what = replacing ? "replacing" : "first run";
    RunOptions options;
    options.cwd = dir_.path();
    if (replacing) WriteFile(dir_ / kOutput, earlier);
    // Every close from the first after the output's first write fails.
    std::string trace;
    (void)RunUnderStrace("generic.bin", {"-e", kTraced}, options, &trace);
    const std::string fd = OutputDescriptor(trace);
    int closes = 0;
    bool written = false;
    for (const std::string& text : Lines(trace)) {
      written = written || text.find(" write(" + fd + ",") != std::string::npos;
      if (text.find(" close(") == std::string::npos) continue;
      ++closes;
      if (written) break;
    }
    if (replacing)
      WriteFile(dir_ / kOutput, earlier);
    else
      std::filesystem::remove(dir_ / kOutput);
    const RunResult r = RunUnderStrace(
        "generic.bin",
        {"-e", kTraced, "-e",
         "inject=close:error=EIO:when=" + std::to_string(closes) + "+"},
        options, &trace);
    EXPECT_EQ(r.out, WriteFailed(600000, "write failed: Input/output error"))
        << what << "\n"
        << trace;
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_EQ(trace.find("linkat("), std::string::npos) << what << "\n"
                                                        << trace;
    Names files = {"generic.bin"};
    if (replacing) {
      files.push_back(kOutput);
      EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << what;
    }
    EXPECT_EQ(ListDir(dir_.path()), files) << what;
  }
}

TEST_F(TagwrapTest, OnAStickWithoutUnnamedFilesTheTemporaryFileIsRemoved) {
  test::ExfatMount stick(4);
  REQUIRE_MOUNT(stick);
  const std::string earlier = "earlier output";
  RunOptions options;
  options.cwd = stick.path();
  const std::string input = ToolPath(dir_ / "generic.bin");

  // Replaced with exact bytes.
  const std::string image = WriteImage(1200000);
  WriteFile(stick / kOutput, earlier);
  RunResult r = test::RunTagwrap({input, "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 1200000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(stick / kOutput) == Header(kHead, "1200000") + image);
  EXPECT_EQ(ListDir(stick.path()), Names{kOutput});

  // The stick has room for one image only.
  WriteFile(stick / kOutput, earlier);
  WriteImage(9999999);
  r = test::RunTagwrap({input, "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out,
            WriteFailed(9999999, "write failed: No space left on device"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(stick / kOutput), earlier);
  EXPECT_EQ(ListDir(stick.path()), Names{kOutput});
}

TEST_F(TagwrapTest, OnAStickASignalMidCopyRemovesTheTemporaryFile) {
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  test::ExfatMount stick(4);
  REQUIRE_MOUNT(stick);
  const std::string earlier = "earlier output";
  RunOptions options;
  options.cwd = stick.path();
  const std::string input = ToolPath(dir_ / "generic.bin");
  WriteImage(1200000);
  const int third_block = WriteOfThirdBlock(input, options);
  for (const int sig : {SIGTERM, SIGQUIT}) {
    WriteFile(stick / kOutput, earlier);
    std::string trace;
    const RunResult r = RunUnderStrace(
        input, SignalAt("write", sig, third_block), options, &trace);
    EXPECT_EQ(r.signal, sig) << SignalName(sig) << "\n" << r.err;
    ExpectNamedDuringTheCopy(trace, SignalName(sig));
    EXPECT_EQ(ReadFile(stick / kOutput), earlier) << SignalName(sig);
    EXPECT_EQ(ListDir(stick.path()), Names{kOutput}) << SignalName(sig);
  }
}

TEST_F(TagwrapTest, ReadsTheInputOnceInWholePagesAndClosesWhatItOpens) {
  SKIP_UNDER_EMULATOR("the emulator makes system calls of its own");
  REQUIRE_TOOL("strace");
  // A size that is no whole number of pages.
  const std::string image = WriteImage(1200001);
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunOptions options;
  options.cwd = dir_.path();
  for (const bool copied : {false, true}) {
    const std::string what = copied ? "the fallback copy" : "named by a link";
    std::vector<std::string> faults = {
        "-e", "trace=read,pread64,lseek,openat,close,linkat"};
    if (copied)
      faults.insert(faults.end(), {"-e", "inject=linkat:error=EPERM"});
    std::string trace;
    const RunResult r = RunUnderStrace(input, faults, options, &trace);
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 1200001)) << what;
    EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "1200001") + image)
        << what;
    std::filesystem::remove(dir_ / kOutput);
    std::int64_t input_read = 0;
    std::string input_fd = "none";
    std::vector<std::string> open;  // descriptors, as text
    for (const std::string& text : Lines(trace)) {
      const auto equals = text.rfind(" = ");
      if (equals == std::string::npos) continue;
      const std::string result = text.substr(equals + 3);
      if (text.find("openat(AT_FDCWD, \"" + input + "\"") !=
          std::string::npos) {
        input_fd = result;
      }
      if (text.find(" read(" + input_fd + ", ") != std::string::npos) {
        // read(3, "...", COUNT) = GOT: every read asks for whole pages.
        const auto end = text.rfind(')', equals);
        const auto count = text.rfind(", ", end);
        EXPECT_EQ(std::stoll(text.substr(count + 2, end - count - 2)) % 4096, 0)
            << what << ": " << text;
        input_read += std::stoll(result);
      }
      EXPECT_EQ(text.find(" lseek("), std::string::npos)
          << what << ": " << text;
      if (text.find(" openat(") != std::string::npos && result[0] != '-') {
        open.push_back(result.substr(0, result.find(' ')));
      }
      if (text.find(" close(") != std::string::npos) {
        const auto fd = text.substr(text.find(" close(") + 7);
        const auto closed =
            std::find(open.begin(), open.end(), fd.substr(0, fd.find(')')));
        if (closed != open.end()) open.erase(closed);
      }
    }
    EXPECT_EQ(input_read, 1200001) << what << ": read more than once\n"
                                   << trace;
    EXPECT_EQ(open, std::vector<std::string>{}) << what << "\n" << trace;
  }
}

TEST_F(TagwrapTest, ASigkillOnTheNamedPathLeavesAFileThatLooksShort) {
  // Space is set aside for the whole image, but the file's size stays what
  // was written, so that what a SIGKILL leaves never looks complete.
  if (!kFallocate) GTEST_SKIP() << "posix_fallocate gives the file its size";
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  WriteImage(1200000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  std::string trace;
  const RunResult r = RunUnderStrace(
      "generic.bin",
      SignalAt("write", SIGKILL, WriteOfThirdBlock("generic.bin", options)),
      options, &trace);
  EXPECT_EQ(r.signal, SIGKILL) << trace;
  const Names files = ListDir(dir_.path());
  ASSERT_EQ(files.size(), 2U) << trace;
  EXPECT_EQ(std::filesystem::file_size(dir_ / files[1]),
            2 * OutputFile::kBlockSize)
      << files[1];
}

TEST_F(TagwrapTest, ASignalThatDoesNotEndARunLeavesItBe) {
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(1200000);
  const struct {
    int sig;
    bool ignored;  // by whoever started the run
  } cases[] = {
      {SIGHUP, true},   {SIGCHLD, false}, {SIGURG, false},  {SIGWINCH, false},
      {SIGCONT, false}, {SIGTSTP, false}, {SIGTTIN, false}, {SIGTTOU, false},
  };
  // Without a handler where the file has no name; with one where it has.
  for (const bool named : {false, true}) {
    RunOptions options;
    options.cwd = dir_.path();
    if (named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = named;
    const int third_block = WriteOfThirdBlock("generic.bin", options);
    for (const auto& c : cases) {
      const std::string what = SignalName(c.sig) + (named ? ", named" : "");
      options.ignored_signals.clear();
      if (c.ignored) options.ignored_signals = {c.sig};
      std::string trace;
      // A signal that stops the run is followed by SIGCONT.
      const RunResult r =
          RunUnderStrace("generic.bin", SignalAt("write", c.sig, third_block),
                         options, &trace, [](pid_t) {});
      EXPECT_NE(trace.find("--- SIG" + std::string(sigabbrev_np(c.sig)) + " "),
                std::string::npos)
          << what << "\n"
          << trace;
      ExpectTaggedInFull(r, dir_, image, "1200000", what, r.err);
    }
  }
}

TEST_F(TagwrapTest, ASignalTheCallerBlockedStaysBlocked) {
  // Whoever starts a run may block signals. Holding the ending ones back
  // through the commit, and letting some through once the output is in
  // place, must leave those blocked: a stop signal never stops the run, and
  // an ending one never cuts its last message short.
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(1200000);
  const struct {
    int sig;
    bool mid_copy;  // else sent at every call that holds, lets through or
                    // catches signals, the commit's included
  } cases[] = {{SIGTSTP, true}, {SIGTERM, true}, {SIGTERM, false}};
  for (const bool named : {false, true}) {
    if (!named && !kUnnamedFiles) continue;
    for (const auto& c : cases) {
      const std::string what = SignalName(c.sig) +
                               (c.mid_copy ? " mid-copy" : " at each call") +
                               (named ? ", named" : "");
      RunOptions options;
      options.cwd = dir_.path();
      if (named) REQUIRE_HIDDEN_PROC();
      options.hide_proc = named;
      options.blocked_signals = {c.sig};
      const std::string sig = std::to_string(c.sig);
      std::vector<std::string> faults =
          c.mid_copy ? SignalAt("write", c.sig,
                                WriteOfThirdBlock("generic.bin", options))
                     : std::vector<std::string>{
                           "-e", "trace=rt_sigprocmask,rt_sigaction", "-e",
                           "inject=rt_sigprocmask,rt_sigaction:signal=" + sig};
      // Where a signal asked a run to end, it sets an alarm for the moment
      // it gives its last message: one the caller blocked never asks.
      faults[1] += ",?alarm,?setitimer";
      std::string trace;
      // Should the run stop after all, it is let go on, and the log says so.
      const RunResult r =
          RunUnderStrace("generic.bin", faults, options, &trace, [](pid_t) {});
      EXPECT_EQ(trace.find("--- stopped by "), std::string::npos)
          << what << "\n"
          << trace;
      EXPECT_EQ(trace.find("alarm("), std::string::npos) << what << "\n"
                                                         << trace;
      EXPECT_EQ(trace.find("setitimer("), std::string::npos) << what << "\n"
                                                             << trace;
      ExpectTaggedInFull(r, dir_, image, "1200000", what, trace);
    }
  }
}

TEST_F(TagwrapTest, ASignalRemovesOnlyTheNamedFileThatIsStillTheRuns) {
  // While the run writes under a temporary name, another program may put a
  // file of its own at that name: a signal that ends the run must leave it.
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  const std::string earlier = "earlier output";
  const std::string other = "another program's file";
  WriteImage(1200000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  const int third_block = WriteOfThirdBlock("generic.bin", options);
  for (const bool link : {false, true}) {
    const std::string what =
        link ? "a symbolic link to the run's file, which was moved aside"
             : "another file, renamed over the run's";
    WriteFile(dir_ / kOutput, earlier);
    std::string temp;
    std::string trace;
    // The run stops mid-copy; meanwhile its temporary name is taken, and it
    // is asked to end.
    const RunResult r = RunUnderStrace(
        "generic.bin", SignalAt("write", SIGSTOP, third_block), options, &trace,
        [&](pid_t pid) {
          for (const std::string& name : ListDir(dir_.path())) {
            if (name.rfind(std::string(kOutput) + ".tmp", 0) == 0) temp = name;
          }
          if (link) {
            std::filesystem::rename(dir_ / temp, dir_ / "moved");
            std::filesystem::create_symlink("moved", dir_ / temp);
          } else {
            WriteFile(dir_ / "other", other);
            std::filesystem::rename(dir_ / "other", dir_ / temp);
          }
          kill(pid, SIGTERM);
        });
    ASSERT_FALSE(temp.empty()) << what << ": the run never stopped\n" << trace;
    EXPECT_EQ(r.signal, SIGTERM) << what << "\n" << trace;
    EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << what;
    Names files = {"generic.bin", kOutput, temp};
    if (link) {
      files.push_back("moved");
      EXPECT_TRUE(std::filesystem::is_symlink(dir_ / temp)) << what;
    } else {
      EXPECT_EQ(ReadFile(dir_ / temp), other) << what;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ListDir(dir_.path()), files) << what << "\n" << trace;
    std::filesystem::remove(dir_ / temp);
    std::filesystem::remove(dir_ / "moved");
  }
}

TEST_F(TagwrapTest, AFileSizeLimitThatKillsTheRunLeavesNoTemporaryFile) {
  const std::string earlier = "earlier output";
  WriteImage(1000000);
  for (const bool named : {false, true}) {
    WriteFile(dir_ / kOutput, earlier);
    RunOptions options;
    options.file_size_limit = 500000;
    options.ignore_sigxfsz = false;
    if (named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = named;
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"}, options);
    EXPECT_EQ(r.signal, SIGXFSZ) << named;
    EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << named;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << named;
  }
}

// Errors injected into the input's reads and open, the link that names the
// new file, the reservation of its space, the signal calls and the fallback
// copy: each run either works around the fault and succeeds, or fails with
// the message that names it, and leaves no stray file either way.
TEST_F(TagwrapTest, EachInjectedFaultIsWorkedAroundOrReportedByName) {
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(600000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  const std::string success = Success("wzr-rs-g54", 600000);
  const std::string read_failed =
      WriteFailed(600000, "cannot read the input file: Input/output error");
  RunOptions options;
  options.cwd = dir_.path();
  const std::string last_read = std::to_string(LastReadOfInput(input, options));
  const auto link_fails = [](const char* error, const char* when) {
    return std::vector<std::string>{
        "-e", kTraced, "-e",
        "inject=linkat:error=" + std::string(error) + ":when=" + when};
  };
  // The fallback copy, with another fault in it.
  const auto copy_with = [](const std::string& fault) {
    return std::vector<std::string>{"-e", std::string(kTraced) + ",pread64",
                                    "-e", "inject=linkat:error=EPERM:when=1",
                                    "-e", fault};
  };
  const std::string named_create =
      std::to_string(CreateOfTheNamedFile(options, link_fails("EPERM", "1")));
  const std::string first_write =
      std::to_string(CallOnTheOutput(input, options, "write"));
  std::vector<std::string> identity_unread;
  if (HiddenProcError().reason.empty()) {
    RunOptions named = options;
    named.hide_proc = true;
    identity_unread = FailStatusOfTheOutput(input, named, "EIO");
  }
  // Which pread64 is the copy's first, after any a sanitizer makes.
  int copy_read = 0;
  {
    std::string trace;
    (void)RunUnderStrace(input,
                         {"-e", std::string(kTraced) + ",pread64", "-e",
                          "inject=linkat:error=EPERM:when=1"},
                         options, &trace);
    std::filesystem::remove(dir_ / kOutput);
    bool linked = false;
    for (const std::string& text : Lines(trace)) {
      linked = linked || text.find(" linkat(") != std::string::npos;
      if (text.find(" pread64(") == std::string::npos) continue;
      ++copy_read;
      if (linked) break;
    }
  }
  const struct {
    const char* what;
    std::vector<std::string> strace_options;
    std::string out;
    bool named = false;  // whether the new file has a name from the start
    // Whether the fault is in a signal call, which an emulator answers
    // itself, out of strace's reach.
    bool signal_call = false;
  } cases[] = {
      {"a read error at the magic",
       {"-P", input, "-e", "trace=read", "-e", "inject=read:error=EIO:when=1"},
       Selected("wzr-rs-g54") +
           "cannot read the input file: Input/output error!\n"},
      {"a read error in the copy",
       {"-P", input, "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"},
       read_failed},
      {"a read error at the probe for the end",
       {"-P", input, "-e", "trace=read", "-e",
        "inject=read:error=EIO:when=" + last_read},
       read_failed},
      {"an input that cannot be opened",
       {"-P", input, "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
       InputMissing("wzr-rs-g54")},
      {"an output that appears meanwhile, then a clash of temporary names",
       link_fails("EEXIST", "1..2"), success},
      {"naming refused by a sandbox (EPERM)", link_fails("EPERM", "1"),
       success},
      {"naming refused by a sandbox (EACCES)", link_fails("EACCES", "1"),
       success},
      {"descriptor links that do not work (ENOENT)", link_fails("ENOENT", "1"),
       success},
      {"no linkat at all (ENOSYS)", link_fails("ENOSYS", "1"), success},
      {"naming that fails", link_fails("EIO", "1"),
       WriteFailed(600000, "cannot name the new file: Input/output error")},
      {"a read interrupted",
       {"-P", input, "-e", "trace=read", "-e",
        "inject=read:error=EINTR:when=2"},
       success},
      {"a write interrupted",
       {"-e", kTraced, "-e", "inject=write:error=EINTR:when=" + first_write},
       success},
      {"no room for the whole image",
       {"-e", "trace=fallocate", "-e", "inject=fallocate:error=ENOSPC"},
       WriteFailed(600000, "write failed: No space left on device")},
      {"holding signals back refused",
       {"-e", "trace=rt_sigprocmask", "-e",
        "inject=rt_sigprocmask:error=EPERM"},
       WriteFailed(600000, "cannot hold back signals: Operation not permitted"),
       false,
       true},
      {"the fallback copy cannot create its file",
       copy_with("inject=openat:error=EACCES:when=" + named_create),
       WriteFailed(600000,
                   "cannot create a temporary file: Permission denied")},
      {"the fallback copy cannot read the new file back",
       copy_with("inject=pread64:error=EIO:when=" + std::to_string(copy_read)),
       WriteFailed(600000,
                   "cannot read the new file back: Input/output error")},
      {"catching signals refused",
       {"-e", "trace=rt_sigaction", "-e", "inject=rt_sigaction:error=EPERM"},
       WriteFailed(600000, "cannot catch signals: Operation not permitted"),
       true,
       true},
      // Its name is removed at once: without its identity, it could not be
      // told apart from another's file later.
      {"a named file whose identity cannot be read", identity_unread,
       WriteFailed(600000,
                   "cannot create a temporary file: Input/output error"),
       true},
  };
  for (const auto& c : cases) {
#ifdef TAGWRAP_EMULATOR
    if (c.signal_call) continue;
#endif
    if (!c.named && !kUnnamedFiles) continue;
    if (c.named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = c.named;
    std::filesystem::remove(dir_ / kOutput);
    std::string trace;
    const RunResult r =
        RunUnderStrace(input, c.strace_options, options, &trace);
    EXPECT_EQ(r.out, c.out) << c.what << "\n" << trace;
    EXPECT_EQ(r.exit_code, c.out == success ? 0 : 1) << c.what;
    Names files = {"generic.bin"};
    if (c.out == success) {
      EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                  Header(kHead, "600000\0"s) + image)
          << c.what;
      files.push_back(kOutput);
    }
    EXPECT_EQ(ListDir(dir_.path()), files) << c.what;
  }
}

TEST_F(TagwrapTest, AFailedWriteNamesTheTemporaryFileItCannotRemove) {
  // A write fails on the named path, and so does the removal of the new
  // file's name: the user must learn which file to delete. A name already
  // gone is no such failure.
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  WriteImage(600000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  const std::string write_fails =
      "inject=write:error=EIO:when=" +
      std::to_string(CallOnTheOutput("generic.bin", options, "write"));
  const struct {
    const char* error;   // what the removal of the name answers
    const char* reason;  // what the message says of it, if anything
  } cases[] = {{"EPERM", "Operation not permitted"}, {"ENOENT", nullptr}};
  for (const auto& c : cases) {
    std::string trace;
    const RunResult r = RunUnderStrace(
        "generic.bin",
        {"-e", std::string(kTraced) + ",unlinkat", "-e", write_fails, "-e",
         // unlinkat where the C library removes names by it
         "inject=unlink,unlinkat:error=" + std::string(c.error)},
        options, &trace);
    // The name stays, since the removal never happened.
    const std::string temp = CreatedName(trace, 1);
    ASSERT_EQ(temp.rfind(std::string(kOutput) + ".tmp", 0), 0U)
        << c.error << "\n"
        << trace;
    std::string failure = "write failed: Input/output error";
    if (c.reason != nullptr) {
      failure += ", and cannot remove " + temp + ": " + c.reason;
    }
    EXPECT_EQ(r.out, WriteFailed(600000, failure)) << c.error << "\n" << trace;
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", temp})) << c.error;
    std::filesystem::remove(dir_ / temp);
  }
}

TEST_F(TagwrapTest, EachRunDrawsTemporaryNamesOfItsOwn) {
  // Runs that all drew the same names would clash with what killed runs
  // left, until no name was left to try.
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  WriteImage(5000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  Names first;  // the first name each run tried
  for (int run = 0; run < 3; ++run) {
    std::string trace;
    const RunResult r =
        RunUnderStrace("generic.bin", {"-e", "trace=openat"}, options, &trace);
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000)) << run << "\n" << trace;
    first.push_back(CreatedName(trace, 1));
    EXPECT_EQ(first.back().rfind(std::string(kOutput) + ".tmp", 0), 0U)
        << run << "\n"
        << trace;
  }
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end())
      << first[0] << " " << first[1] << " " << first[2];
}

TEST_F(TagwrapTest, ANamedTemporaryFileIsCreatedAfreshAfterAClash) {
  REQUIRE_HIDDEN_PROC();
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(5000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  std::string trace;
  const RunResult r =
      RunUnderStrace("generic.bin",
                     {"-e", "trace=openat", "-e",
                      "inject=openat:error=EEXIST:when=" +
                          std::to_string(CreateOfTheNamedFile(options))},
                     options, &trace);
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000)) << trace;
  const std::string first = CreatedName(trace, 1);
  const std::string second = CreatedName(trace, 2);
  EXPECT_EQ(first.rfind("lk-buffalo-wzr-rs-g54.bin.tmp", 0), 0U) << trace;
  EXPECT_EQ(second.rfind("lk-buffalo-wzr-rs-g54.bin.tmp", 0), 0U) << trace;
  EXPECT_NE(first, second) << trace;
  // Exclusive, so that no file or link planted at the name is reused.
  EXPECT_EQ(trace.find("O_EXCL"), trace.find("O_CREAT") + 8) << trace;
  EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "5000\0\0\0"s) + image);
  EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));
}

TEST_F(TagwrapTest, ASignalAsTheNamedFileIsCreatedLeavesNothing) {
  // Between the create and the handler knowing the name, nothing may end
  // the run.
  REQUIRE_HIDDEN_PROC();
  REQUIRE_TOOL("strace");
  WriteImage(5000);
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  const int create = CreateOfTheNamedFile(options);
  for (const int sig : {SIGTERM, SIGINT, SIGPWR}) {
    WriteFile(dir_ / kOutput, "earlier output");
    std::string trace;
    const RunResult r = RunUnderStrace(
        "generic.bin", SignalAt("openat", sig, create), options, &trace);
    EXPECT_EQ(r.signal, sig) << SignalName(sig) << "\n" << trace;
    EXPECT_EQ(ReadFile(dir_ / kOutput), "earlier output") << SignalName(sig);
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}))
        << SignalName(sig) << "\n"
        << trace;
  }
}

TEST_F(TagwrapTest, RefusesAnInputHoldingMoreThanItsSizeStates) {
  // /proc files state a size of 0 whatever they hold; this one begins with
  // the magic when the environment does.
  RunOptions options;
  options.cwd = dir_.path();
  options.wrapper = {"env", "-i", "HDR0=1"};
  const RunResult r =
      test::RunTagwrap({"/proc/self/environ", "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out, WriteFailed(0,
                               "the input file holds more than the 0 bytes "
                               "its size states"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(dir_.path()), Names{});
}

TEST_F(TagwrapTest, AFifoPutAtTheInputPathIsRefusedNotWaitedOn) {
  SKIP_UNDER_EMULATOR(
      "/proc shows the emulator's system calls, not the program's");
  REQUIRE_TOOL("strace");
  WriteImage(5000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  const std::string fifo = ToolPath(dir_ / "fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions options;
  options.cwd = dir_.path();
  // The open of the input waits two seconds in strace, after the size was
  // taken; meanwhile a fifo takes the input's name.
  const test::Started run =
      StartHeld(input, "inject=openat:delay_enter=2000000", options, input);
  const auto pid = static_cast<pid_t>(run.process);
  const bool swapped =
      WaitForOpenOf(pid, input) && rename(fifo.c_str(), input.c_str()) == 0;
  // A run that waits on the fifo is let go, to fail here rather than hang.
  bool waited = true;
  for (int tick = 0; tick < 1000 && waited; ++tick) {
    siginfo_t info{};
    waited = waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    if (waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited) close(open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const RunResult r = test::FinishTagwrap(run);
  ASSERT_TRUE(swapped) << "the tool never came to open its input";
  EXPECT_FALSE(waited) << "the tool waited on the fifo";
  EXPECT_EQ(r.out, InputNotRegular("wzr-rs-g54"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"});
}

TEST_F(TagwrapTest, AnInputChangedWhileItIsReadIsNeverTagged) {
  // Another program changes the input while the run reads it: the bytes
  // already read, the rest, or only its times. The output would mix two
  // images, so the run fails and leaves the earlier output.
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  const std::string earlier = "earlier output";
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunOptions options;
  options.cwd = dir_.path();
  WriteImage(3000000);
  const int last_read = LastReadOfInput(input, options);
  const struct {
    const char* what;
    std::int64_t offset;
    const char* bytes;  // written there
    int read;           // the read of the input after which the run stops
    bool times_back;    // whether its time of last write is then put back
  } cases[] = {
      {"its magic, once read", 0, "NOPE", 1, false},
      {"bytes not yet read, to the same length", 2000000, "NOPE", 2, false},
      {"the same, with its time of last write put back", 2000000, "NOPE", 2,
       true},
      {"grown, once read to its end", 3000000, "more", last_read, false},
  };
  for (const auto& c : cases) {
    WriteImage(3000000);
    WriteFile(dir_ / kOutput, earlier);
    // A day back, so that a change during the run gives the input other
    // times, however coarse the file system's clock.
    const auto past = std::filesystem::last_write_time(dir_ / "generic.bin") -
                      std::chrono::hours(24);
    std::filesystem::last_write_time(dir_ / "generic.bin", past);
    std::string trace;
    const RunResult r = RunUnderStrace(
        input,
        {"-P", input, "-e", "trace=read", "-e",
         "inject=read:signal=SIGSTOP:when=" + std::to_string(c.read)},
        options, &trace, [&](pid_t) {
          // Past the tick of the file system's clock that the open saw.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const int fd = open(input.c_str(), O_WRONLY | O_CLOEXEC);
          EXPECT_EQ(pwrite(fd, c.bytes, 4, c.offset), 4) << c.what;
          close(fd);
          if (c.times_back) {
            std::filesystem::last_write_time(dir_ / "generic.bin", past);
          }
        });
    EXPECT_NE(trace.find("--- stopped by "), std::string::npos)
        << c.what << "\n"
        << trace;
    EXPECT_EQ(r.out,
              WriteFailed(3000000, "the input file changed while being read"))
        << c.what << "\n"
        << trace;
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(ReadFile(dir_ / kOutput), earlier) << c.what;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << c.what;
  }
}

TEST_F(TagwrapTest, AnInputCutShortWhileCopiedIsReportedWithWhatWasRead) {
  SKIP_UNDER_EMULATOR(
      "/proc shows the emulator's descriptors, not the program's");
  REQUIRE_TOOL("strace");
  WriteImage(3000000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunOptions options;
  options.cwd = dir_.path();
  // The second read, the first of the copy, is held in strace once it has
  // its bytes; meanwhile another program cuts the file short behind them.
  const Started run =
      StartHeld(input, "inject=read:delay_exit=1500000:when=2", options, input);
  const bool read = WaitForReadOf(static_cast<pid_t>(run.process), input, 5000);
  if (read) std::filesystem::resize_file(dir_ / "generic.bin", 1000000);
  const RunResult r = FinishTagwrap(run);
  ASSERT_TRUE(read) << "the tool never read its input";
  EXPECT_EQ(r.out, WriteFailed(3000000,
                               "the input file ended after 1000000 of "
                               "3000000 bytes (it changed while being read)"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"});
}

TEST_F(TagwrapTest, TheInputMeasuredIsTheFileOpened) {
  SKIP_UNDER_EMULATOR("strace's signals go to the emulator");
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(5000);
  WriteFile(dir_ / "other.bin", MakeImage(9000, 9));
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunOptions options;
  options.cwd = dir_.path();
  // The run stops once the input is open; meanwhile another file takes its
  // name.
  std::string trace;
  const RunResult r = RunUnderStrace(
      input,
      {"-P", input, "-e", "trace=openat", "-e", "inject=openat:signal=SIGSTOP"},
      options, &trace, [&](pid_t) {
        std::filesystem::rename(dir_ / "other.bin", dir_ / "generic.bin");
      });
  EXPECT_NE(trace.find("--- stopped by "), std::string::npos) << trace;
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000)) << trace;
  EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "5000\0\0\0"s) + image);
}

TEST_F(TagwrapTest, ARemovedDirectoryIsNamedAsTheStepThatFailed) {
  SKIP_UNDER_EMULATOR("/proc shows the emulator's system calls");
  SKIP_WITHOUT_UNNAMED_FILES();
  REQUIRE_TOOL("strace");
  WriteImage(5000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  const auto work = dir_ / "work";
  std::filesystem::create_directory(work);
  RunOptions options;
  options.cwd = work;
  // The link that names the new file waits in strace; meanwhile its
  // directory goes, with nothing in it but the unnamed file.
  const Started run =
      StartHeld(input, "inject=linkat:delay_enter=1500000", options);
  const bool linking =
      WaitForCall(static_cast<pid_t>(run.process), SYS_linkat) &&
      rmdir(work.c_str()) == 0;
  const RunResult r = FinishTagwrap(run);
  ASSERT_TRUE(linking) << "the tool never came to name its output";
  EXPECT_EQ(r.out, WriteFailed(5000,
                               "cannot name the new file: No such file "
                               "or directory"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"});
}

TEST_F(TagwrapTest, ALeasedInputIsWaitedForAsAPlainOpenWaits) {
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(5000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  // The holder is told of a conflicting open by SIGIO, which by default
  // would end this process.
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &io, nullptr), 0);
  const int held = open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  if (fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    close(held);
    pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
    GTEST_SKIP() << "cannot take a lease here: " << std::strerror(errno);
  }
  ScratchDir log_dir;
  const std::string log = (log_dir / "strace.log").string();
  RunOptions options;
  options.cwd = dir_.path();
  // LeakSanitizer cannot run under ptrace.
  options.wrapper = {
      "strace", "-D",  "-o", log,           "-E", "ASAN_OPTIONS=detect_leaks=0",
      "-P",     input, "-e", "trace=openat"};
  const auto start = std::chrono::steady_clock::now();
  const Started run = StartTagwrap({input, "wzr-rs-g54"}, options);
  // Let go a second after the run asked for the file, as a slow holder does.
  const timespec patience{10, 0};
  const bool asked = sigtimedwait(&io, nullptr, &patience) == SIGIO;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::chrono::duration<double> held_for =
      std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fcntl(held, F_SETLEASE, F_UNLCK), 0);
  close(held);
  const RunResult r = FinishTagwrap(run);
  pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
  EXPECT_TRUE(asked) << "the run never opened its input";
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "5000\0\0\0"s) + image);
  // Each try waits twice as long as the one before, up to a tenth of a
  // second, so that waiting costs next to nothing: this many tries at most
  // fit in the time the lease was held.
  int opens = 0;
  for (const std::string& text : Lines(ReadFile(log))) {
    if (text.find("openat(") != std::string::npos) ++opens;
  }
  EXPECT_GE(opens, 2) << ReadFile(log);
  EXPECT_LE(opens, 10 + 10 * held_for.count()) << ReadFile(log);
}

TEST_F(TagwrapTest, AnInputThatStaysBusyIsGivenUpAfterTheLeaseBreakTime) {
  // An open that answers EWOULDBLOCK for longer than any lease may last
  // stays refused for another reason: the run says so and ends.
  SKIP_UNDER_EMULATOR("/proc is the emulator's");
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  WriteImage(5000);
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  options.lease_break_time = "1\n";
  std::string trace;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunUnderStrace(
      input,
      {"-P", input, "-e", "trace=openat", "-e", "inject=openat:error=EAGAIN"},
      options, &trace);
  const std::chrono::duration<double> waited =
      std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, InputBusy("wzr-rs-g54")) << trace;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ListDir(dir_.path()), Names{"generic.bin"});
  EXPECT_GE(waited.count(), 1.0) << trace;
}

TEST_F(TagwrapTest, RunningOutOfMemoryIsAOneLineFailure) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs far more address space";
#endif
  SKIP_UNDER_EMULATOR("the limit would bind the emulator");
  const std::string prlimit = FindProgram("prlimit");
  SKIP_UNLESS(!prlimit.empty(), "prlimit is missing");
  RunOptions options;
  // Room to start, not for the block buffer; a small image takes a buffer
  // of its own size, and fits.
  options.wrapper = {prlimit, "--as=1500000"};
  for (const std::size_t size : {std::size_t{3000000}, std::size_t{5000}}) {
    const std::string image = WriteImage(size);
    WriteFile(dir_ / kOutput, "earlier output");
    const RunResult r = Run({"generic.bin", "wzr-rs-g54"}, options);
    const bool fits = size < OutputFile::kBlockSize;
    EXPECT_EQ(r.out, fits ? Success("wzr-rs-g54", 5000)
                          : Selected("wzr-rs-g54") +
                                "input file size = 3000000\nout of memory!\n")
        << size;
    EXPECT_EQ(r.err, "") << size;
    EXPECT_EQ(r.exit_code, fits ? 0 : 1) << size;
    EXPECT_TRUE(
        ReadFile(dir_ / kOutput) ==
        (fits ? Header(kHead, "5000\0\0\0"s) + image : "earlier output"))
        << size;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput})) << size;
  }
}

TEST_F(TagwrapTest, AnOutputThatGoesOutInOneWriteHasNoSpaceSetAside) {
  // A single write finds a full disk at once anyway; setting space aside
  // first would only cost a system call.
  SKIP_UNDER_EMULATOR("the emulator makes system calls of its own");
  REQUIRE_TOOL("strace");
  const std::string image = WriteImage(5000);
  for (const bool named : {false, true}) {
    if (!named && !kUnnamedFiles) continue;
    RunOptions options;
    options.cwd = dir_.path();
    if (named) REQUIRE_HIDDEN_PROC();
    options.hide_proc = named;
    std::string trace;
    const RunResult r = RunUnderStrace(
        "generic.bin", {"-e", "trace=openat,write,fallocate"}, options, &trace);
    EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000)) << named;
    EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                Header(kHead, "5000\0\0\0"s) + image)
        << named;
    std::filesystem::remove(dir_ / kOutput);
    const std::string fd = OutputDescriptor(trace);
    int writes = 0;
    for (const std::string& text : Lines(trace)) {
      if (text.find(" write(" + fd + ",") != std::string::npos) ++writes;
    }
    EXPECT_EQ(writes, 1) << named << "\n" << trace;
    EXPECT_EQ(trace.find("fallocate("), std::string::npos) << named << "\n"
                                                           << trace;
  }
}

TEST_F(TagwrapTest, ASignalEndsARunWhoseSuccessCannotBeShown) {
  // The output is in place, but nobody reads the console: the success
  // message waits, and the signals by which anyone asks a run to end
  // still end it, with the status that says the output is in place.
  SKIP_UNDER_EMULATOR("/proc shows the emulator's system calls");
  const std::string image = WriteImage(5000);
  const std::string before =
      Selected("wzr-rs-g54") + "input file size = 5000\n";
  const std::string strace = FindProgram("strace");
  const struct {
    int sig;
    // Whether it comes during the commit, from strace, and no other after
    // it: the run gets a moment to say that its work is done, then ends.
    bool at_commit;
    // How the run starts with SIGALRM, which it sets for that moment and
    // which must come whatever it inherited: ignored, held, or neither.
    bool alarm_ignored = false;
    bool alarm_blocked = false;
  } cases[] = {
      {SIGHUP, false}, {SIGINT, false},       {SIGTERM, false},
      {SIGTERM, true}, {SIGTERM, true, true}, {SIGINT, true, false, true},
  };
  for (const auto& c : cases) {
    if (c.at_commit) SKIP_UNLESS(!strace.empty(), "strace is missing");
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    // One page, with room for all the run prints but its last line.
    ASSERT_GE(fcntl(console[1], F_SETPIPE_SZ, 4096), 0);
    const std::string filler(4096 - before.size(), 'x');
    ASSERT_EQ(write(console[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, console[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    // Whoever started the tests may have left signals ignored or blocked,
    // as a shell does SIGINT for a job in the background.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t mask;
    sigemptyset(&mask);
    // An ignored signal stays ignored across the exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction alarm_before {};
    if (c.alarm_ignored) {
      sigdelset(&defaults, SIGALRM);
      ASSERT_EQ(sigaction(SIGALRM, &ignore, &alarm_before), 0);
    }
    if (c.alarm_blocked) sigaddset(&mask, SIGALRM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The commit's first step: the link of an unnamed file, or the rename.
    const std::string signal_at_link =
        std::string(kUnnamedFiles ? "inject=linkat" : "inject=rename") +
        ":signal=" + std::to_string(c.sig);
    // -D keeps the tool the child that posix_spawn made.
    const std::vector<const char*> argv =
        c.at_commit
            ? std::vector<const char*>{strace.c_str(), "-D",
                                       "-o",           "/dev/null",
                                       "-e",           signal_at_link.c_str(),
                                       TAGWRAP_BINARY, "generic.bin",
                                       "wzr-rs-g54",   nullptr}
            : std::vector<const char*>{TAGWRAP_BINARY, "generic.bin",
                                       "wzr-rs-g54", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes,
                          const_cast<char* const*>(argv.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (c.alarm_ignored) sigaction(SIGALRM, &alarm_before, nullptr);
    close(console[1]);
    // The run blocks in its last write for good, once its output is in
    // place: only then is the signal sent, however long that takes. One
    // that came during the commit ends the run by itself, blocked or not
    // by then, so there is nothing to wait for.
    const auto blocked = [&] {
      return std::filesystem::exists(dir_ / kOutput) &&
             WaitForCall(pid, SYS_write);
    };
    const bool waiting =
        c.at_commit || test::WaitUntil(blocked, std::chrono::seconds(120));
    if (!c.at_commit) kill(pid, c.sig);
    int status = -1;
    const bool ended =
        test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                        std::chrono::seconds(120));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << SignalName(c.sig) << " did not end the run"
                    << (c.alarm_ignored   ? ", SIGALRM ignored"
                        : c.alarm_blocked ? ", SIGALRM blocked"
                                          : "");
    }
    std::string printed(8192, '\0');
    printed.resize(static_cast<std::size_t>(std::max<ssize_t>(
        0, read(console[0], printed.data(), printed.size()))));
    close(console[0]);
    EXPECT_TRUE(waiting) << SignalName(c.sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << SignalName(c.sig) << ": status " << status;
    EXPECT_EQ(printed, filler + before) << SignalName(c.sig);
    EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                Header(kHead, "5000\0\0\0"s) + image)
        << SignalName(c.sig);
    std::filesystem::remove(dir_ / kOutput);
  }
}

// Makes `dir` append-only, as chattr +a does: names can be added to it, but
// none removed or renamed.
bool MakeAppendOnly(const std::filesystem::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool made = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_APPEND_FL, true) &&
                    ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return made;
}

TEST_F(TagwrapTest, AnAppendOnlyDirectoryTakesAFirstOutput) {
  SKIP_WITHOUT_UNNAMED_FILES();
  REQUIRE_ROOT("making a directory append-only");
  test::TmpfsMount disk("4m");
  REQUIRE_MOUNT(disk);
  ASSERT_TRUE(MakeAppendOnly(disk.path())) << std::strerror(errno);
  const std::string image = WriteImage(100000);
  RunOptions options;
  options.cwd = disk.path();
  const std::string input = ToolPath(dir_ / "generic.bin");
  RunResult r = test::RunTagwrap({input, "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 100000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(disk / kOutput) == Header(kHead, "100000\0"s) + image);
  EXPECT_EQ(ListDir(disk.path()), Names{kOutput});

  // Replacing needs a rename, which such a directory refuses, and the new
  // file's name cannot be removed either: the message says which it is.
  WriteImage(200000);
  r = test::RunTagwrap({input, "wzr-rs-g54"}, options);
  const Names files = ListDir(disk.path());
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0], kOutput);
  EXPECT_EQ(files[1].rfind(std::string(kOutput) + ".tmp", 0), 0U) << files[1];
  EXPECT_EQ(r.out,
            WriteFailed(200000,
                        "cannot replace it: Operation not permitted, and "
                        "cannot remove " +
                            files[1] + ": Operation not permitted"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ReadFile(disk / kOutput) == Header(kHead, "100000\0"s) + image);
}

TEST_F(TagwrapTest, CreatesNamesAndReplacesAsAnUnprivilegedUser) {
  REQUIRE_TOOL("strace");
  // Root tests as nobody; anyone else is unprivileged already.
  const int user = IsRoot() ? 65534 : -1;
  const std::string image = WriteImage(700000);
  // A copy that the user may run, wherever the build tree is.
  std::filesystem::copy_file(TAGWRAP_BINARY, dir_ / "tagwrap");
  ASSERT_EQ(chmod((dir_ / "tagwrap").c_str(), 0755), 0);
  if (user >= 0) {
    const auto id = static_cast<unsigned>(user);
    ASSERT_EQ(chown(dir_.path().c_str(), id, id), 0);
  }
  for (const bool named : {false, true}) {
    if (!named && !kUnnamedFiles) continue;
    for (const bool replacing : {false, true}) {
      const std::string what = std::string(named ? "named" : "unnamed") +
                               (replacing ? ", replacing" : ", first run");
      if (replacing) WriteFile(dir_ / kOutput, "earlier output");
      RunOptions options;
      options.cwd = dir_.path();
      options.program = dir_ / "tagwrap";
      options.uid = user;
      if (named) REQUIRE_HIDDEN_PROC();
      options.hide_proc = named;
      std::string trace;
      const RunResult r = RunUnderStrace(
          "generic.bin", {"-e", "trace=openat,linkat,rename"}, options, &trace);
      EXPECT_EQ(r.out, Success("wzr-rs-g54", 700000)) << what << "\n" << trace;
      EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                  Header(kHead, "700000\0"s) + image)
          << what;
      EXPECT_EQ(ListDir(dir_.path()),
                (Names{"generic.bin", kOutput, "tagwrap"}))
          << what;
      // The unnamed file was named through its descriptor, not copied.
      EXPECT_EQ(trace.find("O_CREAT") == std::string::npos, !named)
          << what << "\n"
          << trace;
      std::filesystem::remove(dir_ / kOutput);
    }
  }
}

TEST_F(TagwrapTest, FollowsASymbolicLinkToTheInput) {
  const std::string image = WriteImage(3000);
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "directory"));
  const std::string missing = InputMissing("wzr-rs-g54");
  const struct {
    const char* link;
    const char* target;
    std::string out;
  } cases[] = {
      {"link.bin", "generic.bin", Success("wzr-rs-g54", 3000)},
      {"dangling.bin", "absent.bin", missing},
      {"loop.bin", "loop.bin", missing},
      {"directory.bin", "directory", InputNotRegular("wzr-rs-g54")},
  };
  for (const auto& c : cases) {
    std::filesystem::create_symlink(c.target, dir_ / c.link);
    const RunResult r = Run({c.link, "wzr-rs-g54"});
    const bool tagged = c.out == Success("wzr-rs-g54", 3000);
    EXPECT_EQ(r.out, c.out) << c.link;
    EXPECT_EQ(r.err, "") << c.link;
    EXPECT_EQ(r.exit_code, tagged ? 0 : 1) << c.link;
    if (tagged) {
      EXPECT_TRUE(ReadFile(dir_ / kOutput) ==
                  Header(kHead, "3000\0\0\0"s) + image)
          << c.link;
    }
    Names files = {c.link, "directory", "generic.bin"};
    if (tagged) files.push_back(kOutput);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ListDir(dir_.path()), files) << c.link;
    std::filesystem::remove(dir_ / c.link);
    std::filesystem::remove(dir_ / kOutput);
  }
}

}  // namespace
