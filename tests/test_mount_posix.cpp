// SPDX-License-Identifier: MIT
// Mount and user namespaces, tmpfs and exFAT mounts, and a hidden /proc.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "test_mount.h"

namespace test {

namespace {

// Appends `text` to the string in `buf`, as much as fits, without
// allocating.
template <std::size_t N>
void Append(char (&buf)[N], const char* text) {
  std::size_t at = std::strlen(buf);
  while (*text != '\0' && at + 1 < N) buf[at++] = *text++;
  buf[at] = '\0';
}

// Appends the decimal digits of `n` to the string in `buf`.
template <std::size_t N>
void AppendNumber(char (&buf)[N], unsigned n) {
  char digits[16] = {};
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  char reversed[16] = {};
  for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
  Append(buf, reversed);
}

// Writes `text` to the file at `path`; returns whether it all went.
bool WriteText(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = write(fd, text, static_cast<std::size_t>(size)) == size;
  return close(fd) == 0 && written;
}

// Enters new user and mount namespaces in which this process keeps its user
// and group, and with them the capabilities to mount there; the programs it
// runs get none. Returns whether that worked, and otherwise sets `step`.
// Makes only async-signal-safe calls.
bool EnterUserNamespace(const char** step) {
  const unsigned uid = getuid();
  const unsigned gid = getgid();
  char uid_map[48] = {};
  AppendNumber(uid_map, uid);
  Append(uid_map, " ");
  AppendNumber(uid_map, uid);
  Append(uid_map, " 1");
  char gid_map[48] = {};
  AppendNumber(gid_map, gid);
  Append(gid_map, " ");
  AppendNumber(gid_map, gid);
  Append(gid_map, " 1");
  *step = "make a user namespace";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  *step = "map the user";
  // Only where setgroups is refused may a normal user map a group.
  return WriteText("/proc/self/setgroups", "deny") &&
         WriteText("/proc/self/uid_map", uid_map) &&
         WriteText("/proc/self/gid_map", gid_map);
}

// Returns what failed at `step` with `err`, and whether only root could
// have done it.
Unavailable Failed(const char* what, const char* step, int err) {
  Unavailable failed;
  failed.reason =
      std::string(what) + ": cannot " + step + ": " + std::strerror(err);
  if (!IsRoot() && std::strcmp(step, "make a user namespace") == 0) {
    failed.reason +=
        " (only root may here: a kernel setting or a chroot refuses it "
        "to others)";
    failed.denied = true;
  }
  return failed;
}

}  // namespace

bool IsRoot() {
  static const bool root = getuid() == 0;
  return root;
}

const Unavailable& EnterPrivateMounts() {
  static const Unavailable entered = [] {
    const char* step = "make a mount namespace";
    const bool made =
        IsRoot() ? unshare(CLONE_NEWNS) == 0 : EnterUserNamespace(&step);
    if (made) {
      step = "make the mounts private";
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        return Unavailable{};
      }
    }
    return Failed("mounts of its own", step, errno);
  }();
  return entered;
}

bool HideProcInChild(const char* lease_break_time, const char** step) {
  // The new /proc is put together at /dev/shm, then moved over the old one.
  // A process that may mount already needs no user namespace.
  *step = "make a mount namespace";
  if (unshare(CLONE_NEWNS) != 0 &&
      (errno != EPERM || !EnterUserNamespace(step))) {
    return false;
  }
  char dir[64] = "/dev/shm/";
  AppendNumber(dir, static_cast<unsigned>(getpid()));
  *step = "mount a tmpfs at /dev/shm";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev/shm", "tmpfs", 0, "size=64k") != 0 ||
      mkdir(dir, 0755) != 0 || symlink(dir + 9, "/dev/shm/self") != 0) {
    return false;
  }
  *step = "bind what the sanitizers read of /proc";
  for (const char* name : {"environ", "maps", "task"}) {
    char source[64] = "/proc/self/";
    Append(source, name);
    char target[96] = {};
    Append(target, dir);
    Append(target, "/");
    Append(target, name);
    const bool made = std::strcmp(name, "task") == 0
                          ? mkdir(target, 0755) == 0
                          : close(open(target, O_CREAT | O_WRONLY, 0400)) == 0;
    if (!made || mount(source, target, nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  if (*lease_break_time != '\0') {
    *step = "write sys/fs/lease-break-time";
    const char* file = "/dev/shm/sys/fs/lease-break-time";
    if (mkdir("/dev/shm/sys", 0755) != 0 ||
        mkdir("/dev/shm/sys/fs", 0755) != 0 ||
        close(open(file, O_CREAT | O_WRONLY, 0644)) != 0 ||
        !WriteText(file, lease_break_time)) {
      return false;
    }
  }
  *step = "move the tmpfs over /proc";
  return mount("/dev/shm", "/proc", nullptr, MS_MOVE, nullptr) == 0;
}

const Unavailable& HiddenProcError() {
  static const Unavailable error = [] {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Failed("/proc", "pipe", errno);
    const pid_t pid = fork();
    if (pid == 0) {
      const char* step = "";
      if (!HideProcInChild("", &step)) {
        const int err = errno;
        // The parent reads nothing, and skips nothing, if these fail.
        if (write(report[1], &err, sizeof err) == sizeof err) {
          const ssize_t n = write(report[1], step, std::strlen(step));
          static_cast<void>(n);
        }
      }
      _exit(0);
    }
    close(report[1]);
    std::string got;
    char buf[256];
    ssize_t n = 0;
    while ((n = read(report[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(report[0]);
    (void)waitpid(pid, nullptr, 0);
    if (got.size() <= sizeof(int)) return Unavailable{};
    int err = 0;
    std::memcpy(&err, got.data(), sizeof err);
    return Failed("a /proc of its own", got.c_str() + sizeof err, err);
  }();
  return error;
}

TmpfsMount::TmpfsMount(std::string_view size)
    : size_("size=" + std::string(size)), error_(EnterPrivateMounts()) {
  if (!mounted()) return;
  if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size_.c_str()) != 0) {
    error_ = Failed("tmpfs", "mount it", errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // Detached, so that a file a failed test left open cannot keep it.
  if (mounted()) (void)umount2(dir_.path().c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  return mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
               size_.c_str()) == 0;
}

namespace {

// Runs `command`; returns whether it exited 0, and in
// `output` what it printed, both streams together.
bool RunCommand(const std::vector<std::string>& command, std::string* output) {
  output->clear();
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *output = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int err =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (err != 0) {
    close(out[0]);
    *output = command[0] + ": " + std::strerror(err);
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    if (n > 0) output->append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  while (!output->empty() && output->back() == '\n') output->pop_back();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Attaches the file `image` to a free loop device that detaches itself once
// nothing uses it. Returns the device's descriptor and sets `device` to its
// path, or returns -1 and sets `error`.
int AttachLoopDevice(const fs::path& image, std::string* device,
                     std::string* error) {
  const int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int loop_fd = -1;
  for (int attempt = 0; attempt < 20 && image_fd >= 0 && control >= 0;
       ++attempt) {
    const int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    *device = "/dev/loop" + std::to_string(n);
    const int fd = open(device->c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, LOOP_SET_FD, image_fd) == 0) {
      loop_info64 info{};
      info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0) {
        loop_fd = fd;
        break;
      }
      (void)ioctl(fd, LOOP_CLR_FD, 0);
    }
    // Another process may have taken the device meanwhile.
    if (fd >= 0) close(fd);
  }
  if (loop_fd < 0) *error = std::string("loop device: ") + std::strerror(errno);
  if (control >= 0) close(control);
  if (image_fd >= 0) close(image_fd);
  return loop_fd;
}

// Returns whether a file system is mounted on `dir`.
bool IsMountPoint(const fs::path& dir) {
  struct stat here {};
  struct stat parent {};
  return stat(dir.c_str(), &here) == 0 &&
         stat((dir / "..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Waits up to `seconds` for the child `pid` to end; returns whether it did.
bool WaitForExit(pid_t pid, int seconds) {
  for (int tick = 0; tick < seconds * 100; ++tick) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

ExfatMount::ExfatMount(unsigned mebibytes) {
  // mount.exfat-fuse mounts even an image file as "fuseblk", which the
  // kernel lets no user namespace mount.
  if (!IsRoot()) {
    error_ = {
        "an exFAT stick is mounted as a FUSE block device, which "
        "only root may do",
        true};
    return;
  }
  const std::string server = FindProgram("mount.exfat-fuse");
  const std::string mkfs = FindProgram("mkfs.exfat");
  if (server.empty() || mkfs.empty()) {
    error_.reason = (server.empty() ? "mount.exfat-fuse" : "mkfs.exfat") +
                    std::string(" is missing");
    return;
  }
  error_ = EnterPrivateMounts();
  if (!mounted()) return;
  const fs::path image = image_dir_ / "stick.img";
  std::string output;
  WriteFile(image, "");
  fs::resize_file(image, std::uintmax_t{mebibytes} << 20);
  if (!RunCommand({mkfs, image.string()}, &output)) {
    error_.reason = "mkfs.exfat: " + output;
    return;
  }
  std::string device;
  const int loop_fd = AttachLoopDevice(image, &device, &error_.reason);
  if (loop_fd < 0) return;
  // The server stays in the foreground (-d), a child of this process, and
  // is killed when this process ends. A child that cannot get that far
  // says so through `report`, which closes at exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error_ = Failed("exFAT", "pipe", errno);
    close(loop_fd);
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (const int fd : {0, 1, 2}) (void)dup2(null, fd);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent) {
      execl(server.c_str(), "mount.exfat-fuse", "-d", device.c_str(),
            dir_.path().c_str(), static_cast<char*>(nullptr));
    }
    const int err = errno;
    const ssize_t n = write(report[1], &err, sizeof err);
    static_cast<void>(n);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  const bool failed =
      pid > 0 && read(report[0], &err, sizeof err) == sizeof err;
  close(report[0]);
  server_ = failed ? -1 : pid;
  if (failed) (void)waitpid(pid, nullptr, 0);
  for (int tick = 0; server_ > 0 && tick < 1000 && !IsMountPoint(dir_.path());
       ++tick) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      server_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The mount holds the device from now on.
  close(loop_fd);
  fuse_mounted_ = IsMountPoint(dir_.path());
  if (failed) {
    error_ = Failed("exFAT", "start mount.exfat-fuse", err);
  } else if (!fuse_mounted_) {
    error_.reason = "mount.exfat-fuse did not mount " + device;
  }
}

ExfatMount::~ExfatMount() {
  // Lazily, so that a file a failed test left open cannot keep it.
  if (fuse_mounted_) (void)umount2(dir_.path().c_str(), MNT_DETACH);
  if (server_ > 0 && !WaitForExit(server_, 5)) {
    (void)kill(server_, SIGKILL);
    (void)waitpid(server_, nullptr, 0);
  }
}

}  // namespace test
