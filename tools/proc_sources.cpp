// SPDX-License-Identifier: MIT
#include "proc_sources.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A directory entry's name as a non-negative number, or -1.
long number_of(const char *name) {
  // The digit test turns away what strtol would let through: leading blanks, a sign, or an empty
  // name, which it would read as 0. So "4242" gives 4242, while "self" and "12ab" give -1.
  if (*name < '0' || *name > '9')
    return -1;
  char *end = nullptr;
  const long value = std::strtol(name, &end, 10);
  return *end == '\0' ? value : -1;
}

void close_dir(DIR *&dir) {
  if (dir != nullptr)
    ::closedir(dir);
  // Cleared so that a later close does nothing and the next_ methods see that no directory is
  // open.
  dir = nullptr;
}

} // namespace

ProcSources::~ProcSources() {
  close_text();
  close_dir(descriptors_);
  close_dir(processes_);
  if (proc_ >= 0)
    ::close(proc_);
}

bool ProcSources::open_processes() {
  close_dir(processes_);
  if (proc_ < 0)
    proc_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_ < 0)
    return false;
  // A second open of the same directory, not a dup, gives the stream a read position of its own.
  // The stream takes over this descriptor and closes it, while proc_ stays open for the openat
  // calls.
  const int fd = ::openat(proc_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  processes_ = ::fdopendir(fd);
  // fdopendir owns the descriptor only once it succeeds.
  if (processes_ == nullptr)
    ::close(fd);
  return processes_ != nullptr;
}

long ProcSources::next_process() {
  if (processes_ == nullptr)
    return -1;
  // Names that are not numbers are passed over; the end of the directory and a failed readdir both
  // give -1.
  while (const dirent *entry = ::readdir(processes_))
    if (const long pid = number_of(entry->d_name); pid > 0)
      return pid;
  return -1;
}

Access ProcSources::open_descriptors(long pid) {
  close_dir(descriptors_);
  // Opened here as well, since a caller may ask about one pid without listing the processes first.
  // If this fails, openat fails on the bad descriptor and the answer is Access::gone.
  if (proc_ < 0)
    proc_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char path[32];
  std::snprintf(path, sizeof path, "%ld/fd", pid);
  const int fd = ::openat(proc_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == EACCES || errno == EPERM ? Access::denied : Access::gone;
  descriptors_ = ::fdopendir(fd);
  if (descriptors_ == nullptr) {
    ::close(fd);
    return Access::gone;
  }
  return Access::open;
}

int ProcSources::next_descriptor() {
  if (descriptors_ == nullptr)
    return -1;
  // The upper bound keeps the cast to int exact.
  while (const dirent *entry = ::readdir(descriptors_))
    if (const long fd = number_of(entry->d_name); fd >= 0 && fd <= 0x7fffffff)
      return static_cast<int>(fd);
  return -1;
}

bool ProcSources::refers_to(int fd, const struct stat &file) {
  if (descriptors_ == nullptr)
    return false;
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  struct statx target;
  // The entry is a symbolic link, which statx follows to the open file. AT_STATX_DONT_SYNC takes
  // attributes already cached where it can, so a network filesystem need not ask its server.
  if (::statx(::dirfd(descriptors_), name, AT_STATX_DONT_SYNC, STATX_INO, &target) == 0)
    return target.stx_ino == file.st_ino &&
           makedev(target.stx_dev_major, target.stx_dev_minor) == file.st_dev;
  struct stat st;
  // Only a kernel without statx gets the second try; after another error the descriptor counts as
  // not the file's.
  return errno == ENOSYS && ::fstatat(::dirfd(descriptors_), name, &st, 0) == 0 &&
         st.st_ino == file.st_ino && st.st_dev == file.st_dev;
}

bool ProcSources::open_table() {
  close_text();
  text_ = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  return text_ >= 0;
}

bool ProcSources::open_fdinfo(long pid, int fd) {
  // The table and an fdinfo file share text_, so opening one ends the reading of the other.
  close_text();
  char path[48];
  std::snprintf(path, sizeof path, "%ld/fdinfo/%d", pid, fd);
  text_ = proc_ < 0 ? -1 : ::openat(proc_, path, O_RDONLY | O_CLOEXEC);
  return text_ >= 0;
}

ssize_t ProcSources::read(char *buffer, size_t size) const {
  ssize_t n;
  do
    n = ::read(text_, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

void ProcSources::close_text() {
  if (text_ >= 0) {
    // A caller can close after a failed read and still report that read's errno.
    const int saved = errno;
    ::close(text_);
    errno = saved;
  }
  text_ = -1;
}

// Answers true in doubt: false needs the process gone, or no listed thread seen blocked in a call
// whose first argument is one of fds. The call's number is not compared, so another call on such a
// descriptor counts too.
bool ProcSources::may_wait(long pid, const int *fds, size_t count) const {
  char path[48];
  std::snprintf(path, sizeof path, "%ld/task", pid);
  const int dir_fd = proc_ < 0 ? -1 : ::openat(proc_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *threads = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
  if (threads == nullptr) {
    const bool gone = errno == ENOENT;
    if (dir_fd >= 0)
      ::close(dir_fd);
    return !gone;
  }
  bool may = false;
  while (!may) {
    const dirent *entry = ::readdir(threads);
    if (entry == nullptr)
      break;
    if (number_of(entry->d_name) <= 0)
      continue;
    // "NR ARG1 ARG2 ..." for a thread blocked in a system call, "-1 ..."
    // for one blocked outside any, "running" for one on a processor.
    char name[300];
    std::snprintf(name, sizeof name, "%s/syscall", entry->d_name);
    const int fd = ::openat(::dirfd(threads), name, O_RDONLY | O_CLOEXEC);
    char text[256];
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    // Saved before close can change it.
    const int error = errno;
    if (fd >= 0)
      ::close(fd);
    if (n < 0) {
      // A thread that has ended waits for nothing.
      may = error != ENOENT && error != ESRCH;
      continue;
    }
    text[n] = '\0';
    // With "72 0x3 0x7" the number is 72 and the first argument 3, a match if fds holds 3.
    // "running" yields no field and "-1 ..." a negative number, so neither counts as waiting.
    long number;
    unsigned long first_argument;
    // NOLINTNEXTLINE(cert-err34-c): the kernel's own format; the count of fields is checked
    if (std::sscanf(text, "%ld %lx", &number, &first_argument) != 2 || number < 0)
      continue;
    for (size_t i = 0; i < count && !may; i++)
      may = first_argument == static_cast<unsigned long>(fds[i]);
  }
  ::closedir(threads);
  return may;
}

int ProcSources::same_description(long pid_a, int fd_a, long pid_b, int fd_b) {
#ifdef SYS_kcmp
  const long rc =
      ::syscall(SYS_kcmp, static_cast<pid_t>(pid_a), static_cast<pid_t>(pid_b), KCMP_FILE,
                static_cast<unsigned long>(fd_a), static_cast<unsigned long>(fd_b));
  // kcmp gives 0 for one shared open file description and a positive order for two different ones.
  // A failure falls through to -1, unknown, which callers must not take for "different".
  if (rc >= 0)
    return rc == 0 ? 1 : 0;
#else
  (void)pid_a, (void)fd_a, (void)pid_b, (void)fd_b;
#endif
  return -1;
}

bool ProcSources::command(long pid, char *name, size_t size) const {
  char path[32];
  std::snprintf(path, sizeof path, "%ld/comm", pid);
  const int fd = proc_ < 0 ? -1 : ::openat(proc_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || size == 0)
    return false;
  const ssize_t n = ::read(fd, name, size - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  auto length = static_cast<size_t>(n);
  // The kernel ends the name with a newline: "bash\n" reads as 5 bytes, and the terminator lands
  // on index 4. Reading at most size - 1 bytes leaves room for it when there is no newline.
  if (name[length - 1] == '\n')
    length--;
  name[length] = '\0';
  return true;
}
