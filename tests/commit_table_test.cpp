// SPDX-License-Identifier: MIT
// The commit table in doc/design.md, checked step by step against the system
// calls that strace sees a run make on each path the table gives; POSIX only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tagwrap_test.h"
#include "test_mount.h"
#include "test_trace.h"

namespace {

using namespace test;

// A row of the table: its step, its state and the calls it names, each a
// name as the table writes it, "?" after it when the row makes it only
// where it says (in parentheses).
struct Row {
  std::string step;
  std::string state;
  std::vector<std::string> calls;
};

// Returns the cells of the Markdown table row `line`, trimmed; "\|" is a
// bar within a cell.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells(1);
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back();
    } else {
      cells.back() += line[i];
    }
  }
  cells.pop_back();  // what follows the last bar
  for (std::string& cell : cells) {
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
  }
  return cells;
}

// Returns the name by which the call `code`, as the table writes it, is
// compared: its name, and the first argument of rt_sigprocmask, which says
// what it does; "" for code that is no call.
std::string CallName(const std::string& code) {
  static const std::regex call(R"(([a-z_][a-z0-9_]*)(\(([A-Z_]*))?)");
  std::smatch m;
  if (!std::regex_search(code, m, call) || m.position(0) != 0) return "";
  if (m[1] == "rt_sigprocmask" && m[3].length() > 0) {
    return "rt_sigprocmask(" + m[3].str() + ")";
  }
  return m[1];
}

// Returns the calls that the table's cell `cell` names: those in backticks,
// "?" after those in parentheses, which a run makes only where they say.
std::vector<std::string> CallsOf(const std::string& cell) {
  std::vector<std::string> calls;
  int depth = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '(') ++depth;
    if (cell[i] == ')') --depth;
    if (cell[i] != '`') continue;
    const std::size_t end = cell.find('`', i + 1);
    const std::string name = CallName(cell.substr(i + 1, end - i - 1));
    if (!name.empty()) calls.push_back(depth > 0 ? name + "?" : name);
    i = end;
  }
  return calls;
}

// Returns the rows of the commit table in design.md.
std::vector<Row> CommitTable() {
  const std::string design = ReadFile(TAGWRAP_DESIGN);
  const auto start = design.find("### The commit, step by step");
  std::vector<Row> rows;
  if (start == std::string::npos) return rows;
  static const std::regex step("[A-Z][0-9]+");
  for (const std::string& line : Lines(design.substr(start))) {
    if (line.rfind("## ", 0) == 0) break;
    if (line.rfind('|', 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() < 3 || !std::regex_match(cells[0], step)) continue;
    rows.push_back({cells[0], cells[1], CallsOf(cells[2])});
  }
  return rows;
}

// Returns a regular expression of the calls of `rows`, in order, as the
// names of a trace (each followed by a blank): each call made once or more
// in a row, and each row's calls as often as it takes, as in a copy.
std::string Expected(const std::vector<Row>& rows) {
  std::string pattern;
  for (const Row& row : rows) {
    std::string calls;
    bool required = false;
    for (std::string call : row.calls) {
      const bool optional = call.back() == '?';
      if (optional) call.pop_back();
      required = required || !optional;
      for (char& c : call) {
        if (c == '(' || c == ')') c = '.';
      }
      calls += "(?:" + call + " )" + (optional ? "*" : "+");
    }
    pattern += required ? "(?:" + calls + ")+" : calls;
  }
  return pattern;
}

// Returns the calls of strace's `trace` from the step that makes the new
// file on, named as the table names them, but those on the input, those on
// the console, those for memory, those on pipes (through which a
// sanitizer's allocator checks memory), and reads that find the end.
std::string Made(const std::string& trace, const std::string& input) {
  static const std::regex line(
      R"(^(?:[0-9]+ +)?([a-z_0-9]+)\(([^,)]*)(.*)\) += (-?[0-9]+|\?))");
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"openat", "open"},      {"newfstatat", "fstat"},
      {"fstat64", "fstat"},    {"statx", "fstat"},
      {"fstatat64", "fstat"},  {"pread64", "pread"},
      {"renameat", "rename"},  {"renameat2", "rename"},
      {"faccessat", "access"}, {"faccessat2", "access"},
      {"fcntl64", "fcntl"},    {"rt_sigtimedwait_time64", "rt_sigtimedwait"}};
  static const std::regex pipe_ends(R"(^\[([0-9]+), ([0-9]+)\])");
  std::string made;
  bool begun = false;
  std::string input_fd;
  std::vector<std::string> pipes;
  for (const std::string& text : Lines(trace)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    std::string name = m[1];
    const std::string first = m[2];
    const std::string result = m[4];
    if (name == "pipe2" || name == "pipe") {
      const std::string args = first + m[3].str();
      std::smatch ends;
      if (std::regex_search(args, ends, pipe_ends)) {
        pipes.insert(pipes.end(), {ends[1], ends[2]});
      }
      continue;
    }
    const auto on_pipe = std::find(pipes.begin(), pipes.end(), first);
    if (on_pipe != pipes.end()) {
      if (name == "close") pipes.erase(on_pipe);
      continue;
    }
    if (name == "openat" &&
        m[3].str().find('"' + input + '"') != std::string::npos) {
      input_fd = result;
    }
    if (name == "write" && first == "1") {
      begun = begun || text.find("input file size") != std::string::npos;
      continue;
    }
    if (!begun) continue;
    if (!input_fd.empty() && first == input_fd) {
      if (name == "close") input_fd.clear();
      continue;
    }
    if (name == "mmap" || name == "mmap2" || name == "munmap" ||
        name == "brk" || name == "mremap" || name == "madvise" ||
        name == "exit_group" ||
        ((name == "read" || name == "pread64") && result == "0")) {
      continue;
    }
    for (const auto& [strace_name, table_name] : kNames) {
      if (name == strace_name) name = table_name;
    }
    if (name == "rt_sigprocmask") name += "(" + first + ")";
    made += name + " ";
  }
  return made;
}

// A path through the commit, as the table gives it.
enum class Path { kFirstRun, kReplacingRun, kLinkRefused, kHiddenProc, kExfat };

// Returns the rows of `table` that a run on `path` goes through, in order.
std::vector<Row> RowsOf(const std::vector<Row>& table, Path path) {
  std::vector<Row> rows;
  const auto add = [&](char section, bool first_run, bool replacing) {
    for (const Row& row : table) {
      if (row.step[0] != section) continue;
      if (!first_run && row.state.rfind("a first run", 0) == 0) continue;
      if (!replacing && row.state.rfind("a replacing run", 0) == 0) continue;
      rows.push_back(row);
      // The link refused, the run goes on on another path.
      if (section == 'L' && path == Path::kLinkRefused &&
          std::find(row.calls.begin(), row.calls.end(), "linkat") !=
              row.calls.end()) {
        return;
      }
    }
  };
  switch (path) {
    case Path::kFirstRun:
      add('L', true, false);
      break;
    case Path::kReplacingRun:
      add('L', false, true);
      break;
    case Path::kLinkRefused:
      add('L', true, false);
      add('C', true, true);
      break;
    case Path::kHiddenProc:
    case Path::kExfat:
      add('N', true, true);
      break;
  }
  add('E', true, true);
  return rows;
}

// Returns the steps of `rows`, to name them in a failure.
std::string Steps(const std::vector<Row>& rows) {
  std::string steps;
  for (const Row& row : rows) {
    steps += row.step + ":";
    for (const std::string& call : row.calls) steps += " " + call;
    steps += "\n";
  }
  return steps;
}

class CommitTableTest : public TagwrapTest {
 protected:
  // Checks that a run that `options` and `faults`, strace options, set up
  // (with an earlier output for a replacing run) makes the calls of the
  // table's rows for `path`, in their order, and no other.
  void ExpectTableFor(Path path, const std::string& what,
                      const RunOptions& options,
                      const std::vector<std::string>& faults = {}) {
    // A build kept to POSIX neither looks for unnamed files nor makes them.
    if (!kUnnamedFiles) {
      GTEST_SKIP() << "the table gives the calls of a build with unnamed files";
    }
    const std::vector<Row> table = CommitTable();
    ASSERT_FALSE(table.empty()) << "no commit table in " TAGWRAP_DESIGN;
    // Large enough to be written in more than one write.
    WriteImage(3000000);
    const std::string input = ToolPath(dir_ / "generic.bin");
    if (path == Path::kReplacingRun) WriteFile(options.cwd / kOutput, "old");
    std::vector<std::string> strace_options = {"-s", "4096"};
    strace_options.insert(strace_options.end(), faults.begin(), faults.end());
    std::string trace;
    const RunResult r = RunUnderStrace(input, strace_options, options, &trace);
    ASSERT_EQ(r.out, Success("wzr-rs-g54", 3000000)) << what << "\n" << trace;
    const std::vector<Row> rows = RowsOf(table, path);
    const std::string made = Made(trace, input);
    EXPECT_TRUE(std::regex_match(made, std::regex(Expected(rows))))
        << what << ": the run made\n  " << made
        << "\nbut the table in " TAGWRAP_DESIGN " gives\n"
        << Steps(rows) << "\nstrace's log:\n"
        << trace;
  }
};

TEST_F(CommitTableTest, TheTableGivesTheCallsOfAFirstAndAReplacingRun) {
  SKIP_UNDER_EMULATOR("strace would follow the emulator");
  REQUIRE_TOOL("strace");
  RunOptions options;
  options.cwd = dir_.path();
  ExpectTableFor(Path::kFirstRun, "a first run", options);
  ExpectTableFor(Path::kReplacingRun, "a replacing run", options);
}

TEST_F(CommitTableTest, TheTableGivesTheCallsOfARunWhoseLinkIsRefused) {
  SKIP_UNDER_EMULATOR("strace would follow the emulator");
  REQUIRE_TOOL("strace");
  RunOptions options;
  options.cwd = dir_.path();
  ExpectTableFor(Path::kLinkRefused, "a sandbox that refuses linkat", options,
                 {"-e", "inject=linkat:error=EPERM"});
}

TEST_F(CommitTableTest, TheTableGivesTheCallsOfARunWithoutProc) {
  SKIP_UNDER_EMULATOR("strace would follow the emulator");
  REQUIRE_TOOL("strace");
  REQUIRE_HIDDEN_PROC();
  RunOptions options;
  options.cwd = dir_.path();
  options.hide_proc = true;
  ExpectTableFor(Path::kHiddenProc, "a hidden /proc", options);
}

TEST_F(CommitTableTest,
       TheTableGivesTheCallsOfARunOnAStickWithoutUnnamedFiles) {
  SKIP_UNDER_EMULATOR("strace would follow the emulator");
  REQUIRE_TOOL("strace");
  ExfatMount stick(8);
  REQUIRE_MOUNT(stick);
  RunOptions options;
  options.cwd = stick.path();
  ExpectTableFor(Path::kExfat, "an exFAT stick", options);
}

}  // namespace
