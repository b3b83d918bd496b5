// SPDX-License-Identifier: MIT
// Watching and tampering with a run of the tool through strace and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "tagwrap_test.h"
#include "test_trace.h"

namespace test {

// Every call after the first stop comes from the polling loop below; without at_stop the loop
// never runs and this only waits for the run to finish.
RunResult RunUnderStrace(const std::string& input,
                         const std::vector<std::string>& strace_options,
                         RunOptions options, std::string* trace,
                         const AtStop& at_stop) {
  ScratchDir log_dir;
  if (options.uid >= 0) {
    const auto id = static_cast<unsigned>(options.uid);
    // The wrapper runs as this uid too, since the child changes user before it execs strace, so
    // strace must be able to write its log here.
    EXPECT_EQ(chown(log_dir.path().c_str(), id, id), 0) << log_dir.path();
  }
  const std::string log = (log_dir / "strace.log").string();
  // -D keeps the tool this process's child, with the process id that it was
  // started with; the run ends once strace has let go of its output, with
  // the log complete. LeakSanitizer cannot run under ptrace, and the
  // signals that crashes raise must reach the tool as they would without
  // AddressSanitizer; its other checks still run.
  const std::string asan_options =
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:"
      "handle_sigfpe=0:handle_sigill=0";
  // -f follows the tool's own children, -o sends the log to the scratch file, and -E sets the
  // sanitizer options in the traced program's environment only.
  options.wrapper = {"strace", "-D", "-f", "-o", log, "-E", asan_options};
  options.wrapper.insert(options.wrapper.end(), strace_options.begin(),
                         strace_options.end());
  const Started run = test::StartTagwrap({input, "wzr-rs-g54"}, options);
  const auto pid = static_cast<pid_t>(run.process);
  bool stopped = false;
  for (bool running = at_stop != nullptr; running;) {
    // Not reaped until FinishTagwrap, so the id is still the tool's.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so the waitpid in FinishTagwrap still gets its
    // status; with WNOHANG, si_pid stays 0 while it runs.
    running = waitid(P_PID, static_cast<id_t>(pid), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == 0;
    if (running) {
      // The marker stays in the log once written, so after the first stop SIGCONT goes out every
      // 10 ms until the tool ends, while at_stop runs just once.
      if (ReadFile(log).find("--- stopped by ") != std::string::npos) {
        if (!stopped) at_stop(pid);
        stopped = true;
        kill(pid, SIGCONT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // FinishTagwrap drains the pipes and reaps the tool first, so the log is read only once the run
  // has ended.
  RunResult r = test::FinishTagwrap(run);
  *trace = ReadFile(log);
  return r;
}

Started StartHeld(const std::string& input, const std::string& held,
                  RunOptions options, const std::string& path) {
  // The log goes to /dev/null: here strace only delays a call, and the test watches the tool
  // through /proc.
  options.wrapper = {"strace",    "-D", "-o",
                     "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
  if (!path.empty())
    options.wrapper.insert(options.wrapper.end(), {"-P", path});
  options.wrapper.insert(options.wrapper.end(), {"-e", held});
  return StartTagwrap({input, "wzr-rs-g54"}, options);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // A final '\n' adds no empty line, while inner ones do: "a\n\nb\n" gives "a", "", "b", and ""
  // gives none.
  for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string SignalName(int sig) {
  return std::string(strsignal(sig)) + " (" + std::to_string(sig) + ")";
}

std::vector<std::string> SignalAt(const std::string& call, int sig, int when) {
  // SignalAt("write", 15, 3) gives -e kTraced -e inject=write:signal=15:when=3.
  return {"-e", kTraced, "-e",
          "inject=" + call + ":signal=" + std::to_string(sig) +
              ":when=" + std::to_string(when)};
}

// Takes the line that creates the output, by O_TMPFILE or by the temporary name, and returns what
// follows its last "= ", such as "3"; a failed attempt, whose result begins with '-', is passed
// over.
std::string OutputDescriptor(const std::string& trace) {
  for (const std::string& text : Lines(trace)) {
    if (text.find("O_TMPFILE") == std::string::npos &&
        text.find("\"lk-buffalo-wzr-rs-g54.bin.tmp") == std::string::npos) {
      continue;
    }
    const auto equals = text.rfind("= ");
    if (equals != std::string::npos && text[equals + 2] != '-') {
      return text.substr(equals + 2);
    }
  }
  return "";
}

int CallOnTheOutput(const std::string& input, const RunOptions& options,
                    const std::string& call, int skip) {
  std::string trace;
  (void)RunUnderStrace(input, {"-e", kTraced}, options, &trace);
  std::filesystem::remove(options.cwd / kOutput);
  const std::string fd = OutputDescriptor(trace);
  int calls = 0;
  bool open = false;  // whether the output is open by now
  for (const std::string& text : Lines(trace)) {
    // Latches at the line that creates the output, so an earlier descriptor with the same number
    // is not taken for it.
    open = open || (!fd.empty() && OutputDescriptor(text) == fd);
    const auto at = text.find(call + "(");
    if (at == std::string::npos) continue;
    ++calls;
    const auto args = at + call.size() + 1;
    // The ',' or ')' after the number keeps "3" from matching "30"; ')' covers a call with one
    // argument, such as close(3).
    if (open && (text.compare(args, fd.size() + 1, fd + ",") == 0 ||
                 text.compare(args, fd.size() + 1, fd + ")") == 0)) {
      // Post-decrement: skip 0 returns the first match, skip 2 the third, and the count returned
      // covers every call of that name in the log, on any file.
      if (skip-- == 0) return calls;
    }
  }
  ADD_FAILURE() << "no " << call << " on the output:\n" << trace;
  return 0;
}

std::vector<std::string> FailStatusOfTheOutput(const std::string& input,
                                               const RunOptions& options,
                                               const std::string& error) {
  // Both calls are traced so that the creation of the output shows in the log along with every
  // status read.
  const std::string traced = "trace=openat,%fstat";
  std::string trace;
  (void)RunUnderStrace(input, {"-e", traced}, options, &trace);
  std::filesystem::remove(options.cwd / kOutput);
  const std::string fd = OutputDescriptor(trace);
  std::map<std::string, int> calls;  // how many of each so far
  bool open = false;                 // whether the output is open by now
  for (const std::string& text : Lines(trace)) {
    open = open || (!fd.empty() && OutputDescriptor(text) == fd);
    // "<pid>  <call>(<arguments>) = <result>"
    const auto name = text.find_first_not_of(' ', text.find(' '));
    const auto args = text.find('(', name);
    if (name == std::string::npos || args == std::string::npos) continue;
    const std::string call = text.substr(name, args - name);
    // Counted per name, because when= in an inject option counts only the calls of that one name.
    const int count = ++calls[call];
    // openat is skipped because its first argument is a directory descriptor, not the file whose
    // status is read.
    if (open && call != "openat" &&
        text.compare(args + 1, fd.size() + 1, fd + ",") == 0) {
      std::string inject = "inject=" + call;
      inject += ":error=" + error;
      inject += ":when=" + std::to_string(count);
      // For the second fstat seen and error EIO, this gives -e trace=openat,%fstat -e
      // inject=fstat:error=EIO:when=2.
      return {"-e", traced, "-e", inject};
    }
  }
  ADD_FAILURE() << "no status read of the output:\n" << trace;
  return {};
}

int WriteOfThirdBlock(const std::string& input, const RunOptions& options) {
  // Skips two writes on the output, so the third is the one counted.
  return CallOnTheOutput(input, options, "write", 2);
}

int LastReadOfInput(const std::string& input, const RunOptions& options) {
  std::string trace;
  (void)RunUnderStrace(input, {"-P", input, "-e", "trace=read"}, options,
                       &trace);
  std::filesystem::remove(options.cwd / kOutput);
  int reads = 0;
  for (const std::string& text : Lines(trace)) {
    if (text.find("read(") != std::string::npos) ++reads;
  }
  return reads;
}

std::size_t Arrival(const std::string& trace) {
  // strace shows a SIGKILL only by its effect.
  return std::min(trace.find("--- SIG"), trace.find("+++ killed by SIGKILL"));
}

void ExpectUnnamedDuringTheCopy(const std::string& trace,
                                const std::string& what) {
  const auto created = trace.find("O_TMPFILE");
  // The leading quote matches the header as the string argument of a write, not as text elsewhere
  // in the log.
  const auto header = trace.find("\"WZR-RS-G54 2.32 1.01\\nfilelen=");
  const auto arrived = Arrival(trace);
  ASSERT_NE(created, std::string::npos) << what << "\n" << trace;
  ASSERT_NE(header, std::string::npos) << what << "\n" << trace;
  ASSERT_NE(arrived, std::string::npos) << what << "\n" << trace;
  EXPECT_LT(created, header) << what << "\n" << trace;
  EXPECT_LT(header, arrived) << what << "\n" << trace;
  // No ".tmp" anywhere in the log means no named temporary file was ever opened or removed.
  EXPECT_EQ(trace.find(".tmp"), std::string::npos) << what << "\n" << trace;
  EXPECT_EQ(trace.find("linkat("), std::string::npos) << what << "\n" << trace;
  EXPECT_EQ(trace.find("rename("), std::string::npos) << what << "\n" << trace;
}

void ExpectNamedDuringTheCopy(const std::string& trace,
                              const std::string& what) {
  const auto created = trace.find("\"lk-buffalo-wzr-rs-g54.bin.tmp");
  // The header is not required to be found here, but a missing one is npos and so fails the check
  // that it came before the arrival.
  const auto header = trace.find("\"WZR-RS-G54 2.32 1.01\\nfilelen=");
  const auto arrived = Arrival(trace);
  const auto removed = trace.find("unlink(\"lk-buffalo-wzr-rs-g54.bin.tmp");
  ASSERT_NE(created, std::string::npos) << what << "\n" << trace;
  ASSERT_NE(arrived, std::string::npos) << what << "\n" << trace;
  ASSERT_NE(removed, std::string::npos)
      << what << ": no temporary file was removed\n"
      << trace;
  EXPECT_LT(created, header) << what << "\n" << trace;
  EXPECT_LT(header, arrived) << what << "\n" << trace;
  EXPECT_LT(arrived, removed) << what << "\n" << trace;
  EXPECT_EQ(trace.find("rename("), std::string::npos) << what << "\n" << trace;
}

int Writes(const std::vector<std::string>& faults, const RunOptions& options) {
  std::string trace;
  (void)RunUnderStrace("generic.bin", faults, options, &trace);
  int writes = 0;
  for (const std::string& text : Lines(trace)) {
    // The leading space takes write only as a call name after the process id, not as the end of a
    // longer one.
    if (text.find(" write(") != std::string::npos) ++writes;
  }
  return writes;
}

std::string CreatedName(const std::string& trace, int n) {
  for (const std::string& text : Lines(trace)) {
    if (text.find("O_CREAT") == std::string::npos) continue;
    // n of 1 or less returns the first O_CREAT line; the name is what lies between the line's
    // first two quotes.
    if (--n > 0) continue;
    const auto open = text.find('"');
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
  }
  return "";
}

int CreateOfTheNamedFile(const RunOptions& options,
                         std::vector<std::string> faults) {
  std::string trace;
  // Put first so the trace filter stands before whatever inject options the faults add.
  faults.insert(faults.begin(), {"-e", "trace=openat"});
  (void)RunUnderStrace("generic.bin", faults, options, &trace);
  std::filesystem::remove(options.cwd / kOutput);
  int opens = 0;
  for (const std::string& text : Lines(trace)) {
    if (text.find("openat(") == std::string::npos) continue;
    ++opens;
    // The first openat with O_CREAT is taken as the named temporary file.
    if (text.find("O_CREAT") != std::string::npos) return opens;
  }
  ADD_FAILURE() << "no temporary file was created:\n" << trace;
  return 0;
}

bool WaitForOpenOf(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Up to 2000 polls of 5 ms, about ten seconds.
  for (int tick = 0; tick < 2000; ++tick) {
    // "<number> <argument>..." of the call it is in, in hex, or "running".
    const std::string text = ReadFile(proc + "/syscall");
    // ReadFile returns "<missing>" when /proc has no such file, as once the process has been
    // reaped.
    if (text == "<missing>") return false;  // it has ended
    std::istringstream call(text);
    long number = -1;
    unsigned long long dirfd = 0;
    unsigned long long name = 0;
    // The number is decimal and the arguments are hex; for openat the first is the directory
    // descriptor and the second the address of the path.
    call >> number >> std::hex >> dirfd >> name;
    if (call && number == SYS_openat) {
      // One byte more than the path, so the trailing NUL must match as well and a longer path
      // sharing the prefix does not count.
      std::string arg(path.size() + 1, '\0');
      const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = mem < 0 ? -1
                                  : pread(mem, arg.data(), arg.size(),
                                          static_cast<off_t>(name));
      if (mem >= 0) close(mem);
      if (got == static_cast<ssize_t>(arg.size()) && arg == path + '\0') {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int DescriptorOf(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // An unreadable directory, as for an ended process, leaves the loop empty and returns -1.
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unreadable;
    // The link target must equal `path` exactly as the kernel shows it.
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

bool WaitForReadOf(pid_t pid, const std::string& path, long offset) {
  return test::WaitUntil([&] {
    const int fd = DescriptorOf(pid, path);
    if (fd < 0) return false;
    std::istringstream info(ReadFile("/proc/" + std::to_string(pid) +
                                     "/fdinfo/" + std::to_string(fd)));
    std::string key;
    long pos = -1;
    // The first line of fdinfo is "pos:" and the file's current offset.
    return info >> key >> pos && key == "pos:" && pos >= offset;
  });
}

bool WaitForCall(pid_t pid, long number) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/syscall";
  return test::WaitUntil([&] {
    std::istringstream call(ReadFile(proc));
    long current = -1;
    // A running process shows "running" in place of a number, so the read fails and the wait goes
    // on.
    return call >> current && current == number;
  });
}

}  // namespace test
