// SPDX-License-Identifier: MIT
// End-to-end tests of what only Windows has: the version resource, the
// manifest, a full disk reached through a drive, and an earlier output that
// another program holds or that is read-only.
#include <gtest/gtest.h>
#include <windows.h>
#include <winver.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tagwrap_test.h"

namespace {

using namespace test;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Returns the string `name` of the version resource in `info`, or "".
std::string VersionString(const std::vector<char>& info, const char* name) {
  char* value = nullptr;
  UINT size = 0;
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value),
                     &size) == 0 ||
      size == 0) {
    return "";
  }
  return std::string(value, size - 1);
}

TEST(VersionResourceTest, SaysWhatTheProgramIs) {
  const std::string program = ToolPath(TAGWRAP_BINARY);
  const DWORD size = GetFileVersionInfoSizeA(program.c_str(), nullptr);
  ASSERT_NE(size, 0U) << "no version resource in " << program;
  std::vector<char> info(size);
  ASSERT_NE(GetFileVersionInfoA(program.c_str(), 0, size, info.data()), 0);
  EXPECT_EQ(VersionString(info, "ProductName"), "tagwrap");
  EXPECT_EQ(VersionString(info, "ProductVersion"), TAGWRAP_VERSION);
  EXPECT_EQ(VersionString(info, "FileVersion"), TAGWRAP_VERSION);
  EXPECT_EQ(VersionString(info, "FileDescription"),
            "Adds a Buffalo header to generic larkos firmware images");
  EXPECT_EQ(VersionString(info, "LegalCopyright"),
            "Copyright (c) 2026 the tagwrap authors. MIT License.");
}

// Paths in any script open (TagwrapTest.OpensPathsInAnyScriptOnWindowsToo...
// runs them) because this manifest makes Windows hand the program UTF-8 and
// take it in every narrow call.
TEST(ManifestTest, MakesEveryNarrowCallTakeUtf8) {
  const std::string program = ToolPath(TAGWRAP_BINARY);
  const HMODULE module =
      LoadLibraryExA(program.c_str(), nullptr,
                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << program;
  // CREATEPROCESS_MANIFEST_RESOURCE_ID and RT_MANIFEST, which MinGW's
  // headers make resource names of the build's character width.
  const HRSRC found =
      FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  const HGLOBAL loaded =
      found != nullptr ? LoadResource(module, found) : nullptr;
  std::string manifest;
  if (loaded != nullptr) {
    manifest.assign(static_cast<const char*>(LockResource(loaded)),
                    SizeofResource(module, found));
  }
  FreeLibrary(module);
  EXPECT_NE(
      manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/"
                    "SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"),
      std::string::npos)
      << "no UTF-8 code page in the manifest of " << program << ":\n"
      << manifest;
}

TEST_F(TagwrapTest, AFullDiskKeepsTheEarlierOutputOnWindows) {
  // A 2 MiB tmpfs that the test run mounts on the host.
  const std::filesystem::path disk = TAGWRAP_FULL_DISK;
  SKIP_UNLESS(std::filesystem::exists(disk.string() + ".mounted"),
              "no small disk was mounted for the run (it needs root)");
  const std::string earlier = "earlier output";
  WriteFile(disk / kOutput, earlier);
  WriteImage(9999999);
  RunOptions options;
  options.cwd = disk;
  const RunResult r =
      test::RunTagwrap({ToolPath(dir_ / "generic.bin"), "wzr-rs-g54"}, options);
  EXPECT_EQ(r.out,
            WriteFailed(9999999, "write failed: No space left on device"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(disk / kOutput), earlier);
  EXPECT_EQ(ListDir(disk), Names{kOutput});
  std::filesystem::remove(disk / kOutput);
}

TEST_F(TagwrapTest, AnOutputHeldByAnotherProgramIsReplacedOnceLetGo) {
  const std::string image = WriteImage(5000);
  const std::string earlier = "earlier output";
  WriteFile(dir_ / kOutput, earlier);
  RunOptions options;
  options.cwd = dir_.path();
  // Opened as a scanner or an indexer opens a file: while it is, Windows
  // refuses to rename anything over it.
  const auto hold = [this] {
    return CreateFileW((dir_ / kOutput).wstring().c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  // Held throughout: the run gives up, saying why.
  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunResult r = test::RunTagwrap({"generic.bin", "wzr-rs-g54"}, options);
  CloseHandle(held);
  EXPECT_EQ(r.out, WriteFailed(5000,
                               "cannot replace it: another program is "
                               "using it"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(dir_ / kOutput), earlier);
  EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));

  // Held for a moment: the run waits for it.
  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const test::Started run =
      test::StartTagwrap({"generic.bin", "wzr-rs-g54"}, options);
  Sleep(1000);
  CloseHandle(held);
  r = test::FinishTagwrap(run);
  EXPECT_EQ(r.out, Success("wzr-rs-g54", 5000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / kOutput) == Header(kHead, "5000\0\0\0"s) + image);
  EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));
}

TEST_F(TagwrapTest, ACtrlBreakWhileTheRenameIsRetriedLeavesNoTemporaryFile) {
  WriteImage(5000);
  const std::string earlier = "earlier output";
  WriteFile(dir_ / kOutput, earlier);
  const HANDLE held =
      CreateFileW((dir_ / kOutput).wstring().c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunOptions options;
  options.cwd = dir_.path();
  options.own_process_group = true;
  const Started run = StartTagwrap({"generic.bin", "wzr-rs-g54"}, options);
  // The new file is written at once; then the rename is tried for about
  // two seconds, while it is no longer marked for deletion.
  for (int tick = 0; tick < 500 && ListDir(dir_.path()).size() < 3; ++tick) {
    Sleep(10);
  }
  Sleep(1000);
  const auto process = reinterpret_cast<HANDLE>(run.process);  // NOLINT
  const BOOL sent =
      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(process));
  const RunResult r = FinishTagwrap(run);
  CloseHandle(held);
  if (sent == 0) GTEST_SKIP() << "no console to send Ctrl+Break through";
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir_ / kOutput), earlier);
  EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));
}

// Whether this runs under wine rather than Windows.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(TagwrapTest, AReadOnlyEarlierOutputIsRefusedAtOnce) {
  if (UnderWine()) {
    GTEST_SKIP() << "wine renames over a read-only file, which Windows "
                    "refuses";
  }
  // No other program holds it: there is nothing to wait for.
  WriteImage(5000);
  WriteFile(dir_ / kOutput, "earlier output");
  const std::string output = (dir_ / kOutput).string();
  ASSERT_NE(SetFileAttributesA(output.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  const DWORD start = GetTickCount();
  const RunResult r = Run({"generic.bin", "wzr-rs-g54"});
  const DWORD took = GetTickCount() - start;
  (void)SetFileAttributesA(output.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(r.out, WriteFailed(5000, "cannot replace it: Permission denied"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(took, 1500U) << "the run waited for nobody";
  EXPECT_EQ(ReadFile(dir_ / kOutput), "earlier output");
  EXPECT_EQ(ListDir(dir_.path()), (Names{"generic.bin", kOutput}));
}

}  // namespace
