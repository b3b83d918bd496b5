// SPDX-License-Identifier: MIT
// Starting the built tool on Windows, with its console captured in files.
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "test_run.h"

namespace test {

// Returns an empty string for every program it is asked for.
std::string FindProgram(const std::string& /*program*/) { return ""; }

const std::vector<int>& EndingSignals() {
  // Built once and shared by every caller; nothing is added to it.
  static const std::vector<int> none;
  return none;
}

namespace {

// Quotes the UTF-8 `arg` so that the C runtime's command-line parser gives
// it back unchanged.
std::wstring Quote(const std::string& arg) {
  // UTF-8 never takes fewer bytes than UTF-16 takes code units, so one unit per byte is room
  // enough; the resize trims to what was converted, or to empty when the conversion fails and
  // returns 0.
  std::wstring wide(arg.size(), L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()),
                          wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : wide) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

HANDLE CreateInheritable(const fs::path& path) {
  // The third field makes the handle inheritable, which the TRUE passed to CreateProcessW needs
  // before the child can use it as its stdout or stderr.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The console is in text mode on Windows.
std::string ToLf(std::string text) {
  // Only the '\r' is erased, so the search resumes on the '\n' now at pos: "a\r\n\r\nb" becomes
  // "a\n\nb".
  for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != text.npos;) {
    text.erase(pos, 1);
  }
  return text;
}

}  // namespace

Started StartTagwrap(const std::vector<std::string>& args,
                     const RunOptions& options) {
  // Made absolute against this process's working directory, because the child starts in
  // options.cwd.
  const std::wstring program =
      fs::absolute(options.program.empty() ? fs::path(TAGWRAP_BINARY)
                                           : options.program)
          .wstring();
  // The first argument is "tagwrap", whatever path the program is started from.
  std::wstring command_line = Quote("tagwrap");
  for (const std::string& arg : args) command_line += L" " + Quote(arg);

  // Console output goes to files, read once the run is over.
  Started started;
  // Shared, so that the capture directory lasts as long as any copy of the Started that
  // FinishTagwrap later reads it through.
  started.capture = std::make_shared<ScratchDir>();
  HANDLE out = CreateInheritable(*started.capture / "stdout");
  HANDLE err = CreateInheritable(*started.capture / "stderr");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = options.cwd.wstring();
  const BOOL created = CreateProcessW(
      program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0, nullptr,
      cwd.c_str(), &startup, &process);
  // Read at once, because the CloseHandle calls below may overwrite the last error.
  const DWORD start_error = GetLastError();
  // The child holds its own inherited copies; closing these leaves the child as the only writer.
  CloseHandle(out);
  CloseHandle(err);
  if (created == 0) {
    throw std::system_error(static_cast<int>(start_error),
                            std::system_category(), "CreateProcess");
  }
  // Only the process handle is kept, as an integer in Started, for FinishTagwrap to wait on and
  // close.
  CloseHandle(process.hThread);
  started.process = reinterpret_cast<std::intptr_t>(process.hProcess);
  return started;
}

RunResult FinishTagwrap(const Started& started) {
  const auto process = reinterpret_cast<HANDLE>(  // NOLINT
      started.process);
  // Waiting first means both files are complete before they are read.
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  RunResult result;
  result.exit_code = static_cast<int>(code);
  result.out = ToLf(ReadFile(*started.capture / "stdout"));
  result.err = ToLf(ReadFile(*started.capture / "stderr"));
  RecordPrinted(result.out);
  return result;
}

}  // namespace test
