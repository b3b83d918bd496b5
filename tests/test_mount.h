// SPDX-License-Identifier: MIT
// File systems of a test's own, mounted in namespaces that end with the test
// process, and runs of the tool under a /proc that names no files; POSIX
// only.
#ifndef TAGWRAP_TEST_MOUNT_H_
#define TAGWRAP_TEST_MOUNT_H_

#include <string>
#include <string_view>

#include "test_files.h"
#include "test_run.h"

// Skips the running test, saying why, when `mount` could not be mounted:
// always where only root could have mounted it, and otherwise as
// SKIP_UNLESS does.
#define REQUIRE_MOUNT(mount)                                                   \
  do {                                                                         \
    if ((mount).denied()) GTEST_SKIP() << "cannot mount: " << (mount).error(); \
    SKIP_UNLESS((mount).mounted(), "cannot mount: " + (mount).error());        \
  } while (false)

// Skips the running test, saying why, when a run cannot have a /proc of its
// own (RunOptions::hide_proc), as REQUIRE_MOUNT does. Tests put their cases
// with a hidden /proc last and skip only there, so that the others still run
// where it cannot be hidden.
#define REQUIRE_HIDDEN_PROC()                                  \
  do {                                                         \
    const test::Unavailable& hidden = test::HiddenProcError(); \
    if (hidden.denied) GTEST_SKIP() << hidden.reason;          \
    SKIP_UNLESS(hidden.reason.empty(), hidden.reason);         \
  } while (false)

// Skips the running test, saying why, unless the tester is root.
#define REQUIRE_ROOT(reason)                                        \
  do {                                                              \
    if (!test::IsRoot()) GTEST_SKIP() << (reason) << " needs root"; \
  } while (false)

namespace test {

// Why something cannot be set up: empty `reason` when it can. `denied` when
// it needs a privilege that root has and this tester lacks, such as a
// kernel that lets only root make user namespaces.
struct Unavailable {
  std::string reason;
  bool denied = false;
};

// Returns whether the tests run as root.
bool IsRoot();

// Gives this process mount and, unless it is root, user namespaces of its
// own, once, so that what it mounts ends with it however it ends; from then
// on it has the capabilities to mount in them, and the programs it starts
// run without them. Returns why that failed.
const Unavailable& EnterPrivateMounts();

// Returns why a run cannot have a hidden /proc, found once by trying.
const Unavailable& HiddenProcError();

// In a forked child about to run the tool: enters mount (and, unless it
// may mount already, user) namespaces of its own and puts a tmpfs over
// /proc that holds of it only what the sanitizers read: its environment,
// memory map and threads, but no descriptor links; and, unless
// `lease_break_time` is empty, sys/fs/lease-break-time holding it. Returns
// whether that worked; otherwise sets `step` to what failed. Makes only
// async-signal-safe calls.
bool HideProcInChild(const char* lease_break_time, const char** step);

// A tmpfs of a given size mounted on a fresh directory, and unmounted with
// everything in it when destroyed; see mounted().
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string_view size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Whether the mount worked; error() says why not, and denied() whether
  // only root could have mounted it.
  bool mounted() const { return error_.reason.empty(); }
  bool denied() const { return error_.denied; }
  const std::string& error() const { return error_.reason; }

  // Makes the file system read-only; returns whether that worked.
  bool MakeReadOnly();

  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  ScratchDir dir_;
  std::string size_;
  Unavailable error_;
};

// An exFAT file system of `mebibytes`, as on a USB stick: an image file
// mounted through FUSE on a fresh directory, and unmounted when destroyed.
// It cannot hold unnamed files. Needs FUSE open to the tester; see
// mounted(). Its FUSE server dies with the test process, so that a test
// that is killed leaves nothing behind.
class ExfatMount {
 public:
  explicit ExfatMount(unsigned mebibytes);
  ~ExfatMount();
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  // As for TmpfsMount.
  bool mounted() const { return error_.reason.empty(); }
  bool denied() const { return error_.denied; }
  const std::string& error() const { return error_.reason; }

  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  ScratchDir image_dir_;
  ScratchDir dir_;
  int server_ = -1;  // the FUSE server's process id
  bool fuse_mounted_ = false;
  Unavailable error_;
};

}  // namespace test

#endif  // TAGWRAP_TEST_MOUNT_H_
