// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <openlock.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace openlock_test {

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

ScratchDir::ScratchDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/openlock-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    fail("mkdtemp " + pattern);
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::make_file(const std::string &name, const std::string &contents) const {
  std::string p = file(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    fail("create " + p);
  bool ok = write_all(fd, contents);
  ::close(fd);
  if (!ok)
    fail("write " + p);
  return p;
}

std::vector<int> open_descriptors() {
  // Probing with F_GETFD opens nothing, unlike a walk of /proc/self/fd.  A
  // leaked descriptor takes the lowest free number, far below this bound.
  constexpr int limit = 256;
  std::vector<int> fds;
  for (int fd = 0; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) != -1)
      fds.push_back(fd);
  return fds;
}

size_t count_open_descriptors() {
  DIR *listing = ::opendir("/proc/self/fd");
  if (listing == nullptr)
    fail("opendir /proc/self/fd");
  const std::string own = std::to_string(::dirfd(listing));
  size_t count = 0;
  while (const struct dirent *entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != own)
      ++count;
  }
  ::closedir(listing);
  return count;
}

struct flock lock_seen_from_outside(int fd, off_t start, off_t len) {
  int result[2];
  if (::pipe(result) != 0)
    fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    // The child shares the descriptor but not the lock: it is another process.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = len;
    if (::fcntl(fd, F_GETLK, &probe) != 0)
      probe.l_type = -1;
    ssize_t n = ::write(result[1], &probe, sizeof probe);
    ::_exit(n == static_cast<ssize_t>(sizeof probe) ? 0 : 1);
  }
  ::close(result[1]);
  struct flock seen {};
  ssize_t n = ::read(result[0], &seen, sizeof seen);
  ::close(result[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof seen) || seen.l_type == -1)
    throw std::runtime_error("F_GETLK from a child failed");
  return seen;
}

void Child::Link::say(const std::string &line) const {
  write_all(out_, line + "\n");
}

std::string Child::Link::hear() const {
  std::string line;
  char c;
  while (::read(in_, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

Child::Child(std::function<int(const Link &)> body) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
    fail("pipe");
  pid_ = ::fork();
  if (pid_ < 0)
    fail("fork");
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Link link;
    link.in_ = down[0];
    link.out_ = up[1];
    int status = 1;
    try {
      status = body(link);
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(to_child_);
  ::close(from_child_);
}

void Child::tell(const std::string &line) const {
  write_all(to_child_, line + "\n");
}

std::optional<std::string> Child::hear(std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    char chunk[256];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0)
      return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool Child::has_spoken() const {
  if (!buffered_.empty())
    return true;
  pollfd p{from_child_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int Child::wait() {
  int status = -1;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::string describe(const CallResult &r) {
  std::ostringstream out;
  out << "fd=" << r.fd;
  if (r.fd < 0)
    out << " errno=" << r.error << " (" << std::strerror(r.error) << ")"
        << (r.table_unchanged ? "" : " and the descriptor table changed");
  return out.str();
}

CallResult parse_call_result(const std::string &line) {
  CallResult r{-2, 0, false};
  int unchanged = 0;
  if (std::sscanf(line.c_str(), "result %d %d %d", &r.fd, &r.error, &unchanged) != 3)
    throw std::runtime_error("unexpected reply from child: '" + line + "'");
  r.table_unchanged = unchanged != 0;
  return r;
}

std::unique_ptr<Child> start_locker(const std::string &path, int flags) {
  return std::make_unique<Child>([path, flags](const Child::Link &link) {
    const auto before = open_descriptors();
    const int fd = ::openlock(path.c_str(), flags);
    const int error = fd < 0 ? errno : 0;
    const bool unchanged = fd < 0 && open_descriptors() == before;
    link.say("result " + std::to_string(fd) + " " + std::to_string(error) + " " +
             std::to_string(unchanged ? 1 : 0));
    if (fd < 0)
      return 0;
    link.hear(); // "release", or the parent went away
    ::close(fd);
    link.say("released");
    return 0;
  });
}

std::vector<std::string> fdinfo_locks(int fd) {
  // fdinfo lists the locks on the file that this descriptor's owner holds,
  // from the file's own list: no pass over the whole machine's table.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::vector<std::string> lines;
  for (std::string line; std::getline(info, line);)
    if (line.rfind("lock:", 0) == 0)
      lines.push_back(line);
  return lines;
}

namespace {

// The numbers that /proc/PID/syscall gives fcntl (and fcntl64) and flock: the
// kernel's own and those of its 32-bit tasks (i386 on x86_64, arm on arm64,
// s390 on s390x), which share one numbering.  The kernel's, not this build's:
// under qemu-user a task waits in the host's call, and /proc/sys/kernel/arch
// names the host where uname(2) names the emulated machine.
struct LockCalls {
  std::vector<long> fcntl, flock;
};

LockCalls lock_calls() {
  LockCalls calls{{55, 221}, {143}};
  std::string arch;
  std::ifstream("/proc/sys/kernel/arch") >> arch;
  if (arch == "x86_64")
    calls = {{72, 55, 221}, {73, 143}};
  else if (arch == "aarch64")
    calls = {{25, 55, 221}, {32, 143}};
  else if (arch == "s390x")
    calls = {{55, 221}, {143}};
  else {
#ifdef SYS_fcntl
    calls.fcntl.push_back(SYS_fcntl);
#endif
#ifdef SYS_fcntl64
    calls.fcntl.push_back(SYS_fcntl64);
#endif
    calls.flock.push_back(SYS_flock);
  }
  return calls;
}

bool contains(const std::vector<long> &numbers, long n) {
  return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// Where a lock request sleeps in the kernel once it waits for the holder, as
// wchan names it.
bool is_lock_wait(const std::string &function) {
  static const char *const waits[] = {"fcntl_setlk",          "fcntl_setlk64",
                                      "do_lock_file_wait",    "locks_lock_inode_wait",
                                      "locks_lock_file_wait", "flock_lock_inode_wait",
                                      "posix_lock_inode_wait"};
  return std::any_of(std::begin(waits), std::end(waits),
                     [&](const char *wait) { return function == wait; });
}

std::string wchan_of(const std::string &task) {
  std::string where;
  std::ifstream(task + "/wchan") >> where;
  return where;
}

// Whether wchan names the function that a sleeping thread sleeps in here (a
// kernel with its symbols): asked of a thread of this process asleep in read(2).
bool wchan_names_functions() {
  int ends[2];
  if (::pipe(ends) != 0)
    fail("pipe");
  std::atomic<pid_t> tid{0};
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
  });
  bool named = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!named && std::chrono::steady_clock::now() < until) {
    if (tid != 0) {
      const std::string where = wchan_of("/proc/self/task/" + std::to_string(tid));
      named = !where.empty() && where != "0";
    }
    if (!named)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool woken = ::write(ends[1], "", 1) == 1;
  sleeper.join();
  ::close(ends[0]);
  ::close(ends[1]);
  if (!woken)
    fail("write");
  return named;
}

// Whether the thread behind task (/proc/PID/task/TID) sleeps in a lock request
// that waits for its holder.  Where the kernel names functions, its wchan is
// the function it sleeps in, which tells that wait from a sleep in the same
// call before the request is queued (for the lock table's semaphore, which
// every read of /proc/locks takes).  Elsewhere its syscall file names the call
// and its arguments while it sleeps: fcntl with F_SETLKW (F_SETLKW64 of a
// 32-bit task) or F_OFD_SETLKW, or flock without LOCK_NB.
bool thread_waits_for_a_lock(const LockCalls &calls, bool wchan_named, const std::string &task) {
  if (wchan_named)
    return is_lock_wait(wchan_of(task));
  std::ifstream syscall(task + "/syscall");
  std::string number, fd, command;
  if (!(syscall >> number >> fd >> command) ||
      std::isdigit(static_cast<unsigned char>(number[0])) == 0)
    return false; // "running", or in no system call
  const long nr = std::strtol(number.c_str(), nullptr, 10);
  const long cmd = std::strtol(command.c_str(), nullptr, 16);
  return (contains(calls.fcntl, nr) && (cmd == 7 || cmd == 14 || cmd == 38)) ||
         (contains(calls.flock, nr) && (cmd == LOCK_SH || cmd == LOCK_EX));
}

bool some_thread_waits_for_a_lock(const LockCalls &calls, bool wchan_named, pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return false;
  bool waiting = false;
  while (const struct dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.' &&
        thread_waits_for_a_lock(calls, wchan_named, tasks + "/" + entry->d_name))
      waiting = true;
  ::closedir(dir);
  return waiting;
}

} // namespace

bool wait_until_blocked(pid_t pid, std::chrono::milliseconds deadline) {
  const LockCalls calls = lock_calls();
  static const bool wchan_named = wchan_names_functions();
  const auto until = std::chrono::steady_clock::now() + deadline;
  do {
    if (some_thread_waits_for_a_lock(calls, wchan_named, pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::optional<int> run_as_unprivileged(const std::function<int()> &body) {
  const bool root = ::geteuid() == 0;
  const struct passwd *nobody = root ? ::getpwnam("nobody") : nullptr;
  if (root && nobody == nullptr)
    return std::nullopt;
  const uid_t uid = root ? nobody->pw_uid : 0;
  const gid_t gid = root ? nobody->pw_gid : 0;
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(125);
    ::_exit(body());
  }
  int status;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
    return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string flags_name(int flags) {
  static const struct {
    int bit;
    const char *name;
  } names[] = {
      {O_CREAT, "O_CREAT"},     {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
      {O_APPEND, "O_APPEND"},   {O_NONBLOCK, "O_NONBLOCK"}, {O_NOFOLLOW, "O_NOFOLLOW"},
      {O_CLOEXEC, "O_CLOEXEC"}, {O_PATH, "O_PATH"},         {O_NOCTTY, "O_NOCTTY"},
      {O_SYNC, "O_SYNC"},       {O_NOATIME, "O_NOATIME"},
  };
  static const char *const modes[] = {"O_RDONLY", "O_WRONLY", "O_RDWR", "O_ACCMODE"};
  std::string out = modes[flags & O_ACCMODE];
  int rest = flags & ~O_ACCMODE;
  if ((rest & O_TMPFILE) == O_TMPFILE) {
    out += "|O_TMPFILE";
    rest &= ~O_TMPFILE;
  } else if ((rest & O_DIRECTORY) != 0) {
    out += "|O_DIRECTORY";
    rest &= ~O_DIRECTORY;
  }
  for (const auto &n : names)
    if ((rest & n.bit) == n.bit) {
      out += std::string("|") + n.name;
      rest &= ~n.bit;
    }
  if (rest != 0)
    out += "|" + std::to_string(rest);
  return out;
}

} // namespace openlock_test
