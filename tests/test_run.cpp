// SPDX-License-Identifier: MIT
// What every platform's harness keeps of a test run: what the tool printed,
// which tests ran, and why a test skipped, where CTest shows it.
#include "test_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace test {

namespace {

// Appends `text` to the running test's record of `kind`, a file named for
// the test as CTest names it, if a test is running.
void AppendToRecord(const std::string& kind, const std::string& text) {
  static std::mutex mutex;
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return;
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::lock_guard<std::mutex> lock(mutex);
  const fs::path dir = fs::u8path(TAGWRAP_PRINTED_DIR);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::ofstream(dir / (name + "." + kind), std::ios::binary | std::ios::app)
      << text;
}

// Gives every test that runs a record, so that a test of the man page can
// tell a run of the whole suite from a run of some tests; and prints why a
// test skipped as a CTest label, which CTest lists at the end of its run.
class Recorder final : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& /*info*/) override {
    AppendToRecord("printed", "");
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).skipped()) {
        reason = result.GetTestPartResult(i).message();
      }
    }
    // One line, and nothing that would end the label early.
    for (char& c : reason) {
      if (c == '\n' || c == '<' || c == '>') c = ' ';
    }
    AppendToRecord("skipped", reason + "\n");
    std::printf("<CTestLabel>skipped %s.%s: %s</CTestLabel>\n",
                info.test_suite_name(), info.name(), reason.c_str());
    (void)std::fflush(stdout);
  }
};

[[maybe_unused]] const bool kRecording = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Recorder);
  return true;
}();

}  // namespace

void RecordPrinted(const std::string& out) {
  // Each run's output on lines of its own, since the last has no line end.
  AppendToRecord("printed", out + "\n");
}

}  // namespace test
