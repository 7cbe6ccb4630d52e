// SPDX-License-Identifier: MIT
#include "proc_sources.h"

#include "common/line_reader.h"
#include "common/small_file.h"
#include "superblock_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A directory entry's name as a non-negative number, or -1.
long number_of(const char *name) {
  if (*name < '0' || *name > '9')
    return -1;
  char *end = nullptr;
  const long value = std::strtol(name, &end, 10);
  return *end == '\0' ? value : -1;
}

int open_proc() {
  return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

NumberedEntries::~NumberedEntries() {
  close();
  std::free(buffer_);
}

bool NumberedEntries::open(int fd) {
  close();
  at_ = length_ = 0;
  if (fd >= 0 && buffer_ == nullptr) {
    buffer_ = static_cast<char *>(std::malloc(buffer_size));
    if (buffer_ == nullptr) {
      ::close(fd);
      errno = ENOMEM;
      return false;
    }
  }
  fd_ = fd;
  return fd >= 0;
}

void NumberedEntries::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

long NumberedEntries::next() {
  for (;;) {
    while (at_ < length_) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer_ + at_);
      at_ += entry->d_reclen;
      if (const long number = number_of(entry->d_name); number >= 0)
        return number;
    }
    if (fd_ < 0)
      return -1;
    // Only 0 is the end: /proc hands out fewer entries than fit when a
    // signal is pending for this process, as job control or a cgroup
    // freezer leaves one, and the rest follow on the next call.
    const ssize_t n = ::getdents64(fd_, buffer_, buffer_size);
    if (n <= 0)
      return -1;
    at_ = 0;
    length_ = static_cast<size_t>(n);
  }
}

ProcSources::~ProcSources() {
  close_text();
  drop_markers();
  if (proc_ >= 0)
    ::close(proc_);
}

// A descriptor or a buffer that could not be had is remembered: the
// listing goes on without what it would have shown.
int ProcSources::opened(int fd) {
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM))
    shortage_ = errno;
  return fd;
}

// A directory of /proc, PATH, into ENTRIES; false with errno set.
bool ProcSources::open_entries(NumberedEntries &entries, const char *path) {
  if (proc_ < 0)
    proc_ = opened(open_proc());
  const int fd = proc_ < 0 ? -1 : ::openat(proc_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (entries.open(fd))
    return true;
  opened(-1); // the directory's open, or its buffer's, failed with errno
  return false;
}

bool ProcSources::open_processes() {
  return open_entries(processes_, ".");
}

long ProcSources::next_process() {
  for (;;) {
    const long pid = processes_.next();
    if (pid != 0)
      return pid;
  }
}

// Since Linux 6.2 the size of /proc/PID/fd is the number of descriptors
// open: one call then passes over a process with none, as every kernel
// thread is, and most of a machine's processes are kernel threads.  Before,
// it is 0 for every process, this one included, which has at least its
// standard streams open.
bool ProcSources::counts_descriptors() {
  struct statx st;
  if (counts_descriptors_ < 0)
    counts_descriptors_ =
        ::statx(proc_, "self/fd", 0, STATX_SIZE, &st) == 0 && st.stx_size > 0 ? 1 : 0;
  return counts_descriptors_ == 1;
}

bool ProcSources::without_descriptors(const char *fd_dir) {
  struct statx st;
  return counts_descriptors() && ::statx(proc_, fd_dir, 0, STATX_SIZE, &st) == 0 &&
         st.stx_size == 0;
}

long ProcSources::descriptor_count(long pid) {
  if (proc_ < 0)
    proc_ = opened(open_proc());
  if (proc_ < 0 || !counts_descriptors())
    return -1;
  char path[32];
  std::snprintf(path, sizeof path, "%ld/fd", pid);
  struct statx st;
  if (::statx(proc_, path, 0, STATX_SIZE, &st) == 0)
    return static_cast<long>(st.stx_size);
  // Ended meanwhile, or another user's: none to read either way.
  return errno == ENOENT || errno == ESRCH || errno == EACCES || errno == EPERM ? 0 : -1;
}

Access ProcSources::open_descriptors(long pid) {
  if (proc_ < 0)
    proc_ = opened(open_proc());
  char path[32];
  std::snprintf(path, sizeof path, "%ld/fd", pid);
  if (proc_ >= 0 && without_descriptors(path)) {
    descriptors_.close();
    return Access::none;
  }
  return open_entries(descriptors_, path) ? Access::open : Access::none;
}

int ProcSources::next_descriptor() {
  for (;;) {
    const long fd = descriptors_.next();
    if (fd <= 0x7fffffff)
      return static_cast<int>(fd);
  }
}

bool ProcSources::refers_to(int fd, const struct stat &file) {
  if (descriptors_.fd() < 0)
    return false;
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  struct statx target;
  if (::statx(descriptors_.fd(), name, AT_STATX_DONT_SYNC, STATX_INO, &target) == 0)
    return target.stx_ino == file.st_ino &&
           makedev(target.stx_dev_major, target.stx_dev_minor) == file.st_dev;
  struct stat st;
  return errno == ENOSYS && ::fstatat(descriptors_.fd(), name, &st, 0) == 0 &&
         st.st_ino == file.st_ino && st.st_dev == file.st_dev;
}

bool ProcSources::open_threads(long pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%ld/task", pid);
  const bool open = open_entries(threads_, path);
  threads_pid_ = open ? pid : -1;
  return open;
}

long ProcSources::next_thread() {
  return threads_.next();
}

namespace {

// The lock line that a record lock request's struct flock asks for, from
// the start of the file; false where it counts from the descriptor's
// position or the file's end, which have moved since.
bool request_of(const struct flock &lock, LockEntry &request) {
  if (lock.l_whence != SEEK_SET || (lock.l_type != F_RDLCK && lock.l_type != F_WRLCK))
    return false;
  request.mode = lock.l_type == F_RDLCK ? LockMode::read : LockMode::write;
  const auto start = static_cast<long long>(lock.l_start);
  const auto length = static_cast<long long>(lock.l_len);
  request.start = length < 0 ? start + length : start;
  request.end = length > 0 ? start + length - 1 : length < 0 ? start - 1 : -1;
  return request.start >= 0;
}

} // namespace

bool ProcSources::waiting_call(long tid, WaitingCall &call) {
  call = WaitingCall{};
  if (threads_.fd() < 0)
    return false;
  char path[32];
  std::snprintf(path, sizeof path, "%ld/syscall", tid);
  // A thread that this user may not trace (Yama's ptrace_scope, another
  // user's) cannot be read: true, with no descriptor, for "cannot tell".
  // "NR ARG1 ... ARG6 SP PC" for a thread asleep in a system call, "-1 SP
  // PC" for one asleep outside any, "running" for one on a processor.
  char text[256];
  const ssize_t n = read_small_file(threads_.fd(), path, text, sizeof text);
  if (n < 0) {
    opened(-1);
    return errno == EACCES || errno == EPERM;
  }
  if (n == 0)
    return false;
  long number;
  unsigned long descriptor, operation, argument;
  // NOLINTNEXTLINE(cert-err34-c): the kernel's own format; the count of fields is checked
  if (std::sscanf(text, "%ld %lx %lx %lx", &number, &descriptor, &operation, &argument) != 4 ||
      descriptor > 0x7fffffff)
    return false;
  call.fd = static_cast<int>(descriptor);
  LockEntry &r = call.request;
  r.pid = threads_pid_;
  if (number == SYS_flock) {
    if ((operation & LOCK_NB) != 0 || (operation != LOCK_SH && operation != LOCK_EX))
      return false;
    r.kind = LockKind::flock;
    std::strcpy(r.kind_name, "FLOCK");
    r.mode = operation == LOCK_SH ? LockMode::read : LockMode::write;
    r.start = 0;
    r.end = -1;
    call.known = true;
    return true;
  }
  bool is_fcntl = number == SYS_fcntl;
#ifdef SYS_fcntl64
  is_fcntl = is_fcntl || number == SYS_fcntl64;
#endif
  // A record lock's wait is F_SETLKW or, where offsets are 32-bit, the
  // call with 64-bit ones that a program built with _FILE_OFFSET_BITS=64
  // makes (this library among them): taken for no wait, the thread would
  // count as shown, and the table's line for its request as accounted for.
  bool record_wait = operation == F_SETLKW;
#ifdef F_SETLKW64
  record_wait = record_wait || operation == F_SETLKW64;
#endif
  if (!is_fcntl || (!record_wait && operation != F_OFD_SETLKW))
    return false;
  r.kind = operation == F_OFD_SETLKW ? LockKind::ofd : LockKind::posix;
  std::strcpy(r.kind_name, operation == F_OFD_SETLKW ? "OFDLCK" : "POSIX");
  if (operation == F_OFD_SETLKW)
    r.pid = -1;
  // The request is in the thread's memory.  Only where fcntl's struct flock
  // has 64-bit offsets is its layout this program's own.
  struct flock lock {};
  struct iovec local {};
  local.iov_base = &lock;
  local.iov_len = sizeof lock;
  struct iovec remote {};
  // An address in the other process, never dereferenced here.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  remote.iov_base = reinterpret_cast<void *>(argument);
  remote.iov_len = sizeof lock;
  call.known = sizeof(long) == 8 &&
               ::process_vm_readv(static_cast<pid_t>(threads_pid_), &local, 1, &remote, 1, 0) ==
                   static_cast<ssize_t>(sizeof lock) &&
               request_of(lock, r);
  return true;
}

bool ProcSources::open_table() {
  close_text();
  text_ = opened(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  return text_ >= 0;
}

bool ProcSources::open_fdinfo(long pid, int fd) {
  close_text();
  char path[48];
  std::snprintf(path, sizeof path, "%ld/fdinfo/%d", pid, fd);
  text_ = proc_ < 0 ? -1 : opened(::openat(proc_, path, O_RDONLY | O_CLOEXEC));
  return text_ >= 0;
}

ssize_t ProcSources::read(char *buffer, size_t size) {
  ssize_t n;
  do
    n = ::read(text_, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// The kernel finds the offset by formatting the table from its start, all
// in one hold of the table's lock, as one read does up to there.
bool ProcSources::read_table_from(size_t offset) {
  return offset <= static_cast<unsigned long long>(std::numeric_limits<off_t>::max()) &&
         ::lseek(text_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

void ProcSources::close_text() {
  if (text_ >= 0) {
    const int saved = errno;
    ::close(text_);
    errno = saved;
  }
  text_ = -1;
}

size_t ProcSources::page_size() const {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

// The kernel keeps its table of locks as a list for each CPU, a new lock at
// the head of the list of the CPU that takes it, and hands the lists out in
// the CPUs' order: the markers are taken on the first CPU this process may
// run on, which is the first of all where nothing confines it.
int ProcSources::add_markers(int count) {
  if (markers_refused_)
    return 0;
  const int saved = errno;
  if (marker_file_count_ == 0 && !pinned_ &&
      ::sched_getaffinity(0, sizeof allowed_cpus_, &allowed_cpus_) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &allowed_cpus_)) {
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(cpu, &first);
        pinned_ = ::sched_setaffinity(0, sizeof first, &first) == 0;
        break;
      }
  }
  int taken = 0;
  while (taken < count) {
    if ((marker_file_count_ == 0 || markers_ == markers_per_file) &&
        marker_file_count_ < marker_files) {
      // Where no other file can be had, the last one takes more.
      const int fd = ::memfd_create("openlock-markers", MFD_CLOEXEC);
      struct stat st {};
      // Every memfd is on one filesystem: the first tells its device.
      if (fd >= 0 && (marker_file_count_ > 0 || ::fstat(fd, &st) == 0)) {
        if (marker_file_count_ == 0) {
          markers_major_ = ::major(st.st_dev);
          markers_minor_ = ::minor(st.st_dev);
          own_pid_ = ::getpid();
        }
        marker_fds_[marker_file_count_++] = fd;
        markers_ = 0;
      } else if (fd >= 0) {
        ::close(fd);
      }
      if (marker_file_count_ == 0) {
        markers_refused_ = true;
        break;
      }
    }
    // A byte each, one apart: locks of one process on adjacent bytes would
    // merge into one record.
    struct flock marker {};
    marker.l_type = F_RDLCK;
    marker.l_whence = SEEK_SET;
    marker.l_start = 2 * static_cast<off_t>(markers_);
    marker.l_len = 1;
    if (::fcntl(marker_fds_[marker_file_count_ - 1], F_SETLK, &marker) != 0)
      break;
    markers_++;
    taken++;
  }
  errno = saved;
  return taken;
}

// This process takes no locks of its own while it reads the table but the
// markers, all on files of one filesystem.
bool ProcSources::is_marker(const LockEntry &entry) const {
  return marker_file_count_ > 0 && entry.pid == own_pid_ && entry.file.major == markers_major_ &&
         entry.file.minor == markers_minor_;
}

void ProcSources::drop_markers() {
  const int saved = errno;
  for (int i = 0; i < marker_file_count_; i++)
    ::close(marker_fds_[i]);
  marker_file_count_ = 0;
  markers_ = 0;
  markers_refused_ = false;
  if (pinned_)
    ::sched_setaffinity(0, sizeof allowed_cpus_, &allowed_cpus_);
  pinned_ = false;
  errno = saved;
}

int ProcSources::compare_descriptions(long pid_a, int fd_a, long pid_b, int fd_b) {
#ifdef SYS_kcmp
  const long rc =
      ::syscall(SYS_kcmp, static_cast<pid_t>(pid_a), static_cast<pid_t>(pid_b), KCMP_FILE,
                static_cast<unsigned long>(fd_a), static_cast<unsigned long>(fd_b));
  // 0 equal, 1 less, 2 greater, 3 different without an order.
  if (rc == 0 || rc == 1 || rc == 2)
    return rc == 0 ? 0 : rc == 1 ? -1 : 1;
#else
  (void)pid_a, (void)fd_a, (void)pid_b, (void)fd_b;
#endif
  return description_unknown;
}

bool ProcSources::command(long pid, char *name, size_t size) {
  if (size == 0)
    return false;
  if (pid != command_pid_) {
    command_pid_ = -1;
    char path[32];
    std::snprintf(path, sizeof path, "%ld/comm", pid);
    const ssize_t n = proc_ < 0 ? -1 : read_small_file(proc_, path, command_, sizeof command_);
    if (n < 0)
      opened(-1);
    if (n <= 0)
      return false;
    if (command_[n - 1] == '\n')
      command_[n - 1] = '\0';
    command_pid_ = pid;
  }
  std::snprintf(name, size, "%s", command_);
  return true;
}

bool ProcSources::table_device(unsigned &major, unsigned &minor) {
  return file_ != nullptr && superblock_device(file_, major, minor);
}
