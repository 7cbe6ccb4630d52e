// SPDX-License-Identifier: MIT
#include "check_file.h"

#include "common/exit_status.h"
#include "common/line_reader.h"
#include "common/messages.h"
#include "common/network_filesystem.h"
#include "common/opening.h"
#include "filesystem_verdict.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Copies the text up to the next space of LINE (of LENGTH) from AT into TO.
size_t copy_field(const char *line, size_t length, size_t at, char *to, size_t size) {
  size_t n = 0;
  while (at < length && line[at] != ' ') {
    if (n + 1 < size)
      to[n++] = line[at];
    ++at;
  }
  to[n] = '\0';
  return at + 1;
}

// The mount of the device DEV: its line's third field is "MAJOR:MINOR", and
// after " - " come the type, the source and the filesystem's options.  Bind
// mounts of one filesystem share all three; a later mount over an earlier
// one is listed after it.
// OPEN_ERROR gets the errno of a mount table that could not be opened, 0
// where it was read.
bool find_mount(dev_t dev, Mount &found, int &open_error) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  open_error = fd < 0 ? errno : 0;
  if (fd < 0)
    return false;
  char device[32];
  std::snprintf(device, sizeof device, " %u:%u ", major(dev), minor(dev));
  bool seen = false;
  LineReader lines;
  lines.read_lines([fd](char *buffer, size_t size) { return ::read(fd, buffer, size); },
                   [&](const char *line, size_t length) {
                     const char *dash = static_cast<const char *>(memmem(line, length, " - ", 3));
                     const char *id = static_cast<const char *>(
                         memmem(line, length, device, std::strlen(device)));
                     if (dash == nullptr || id == nullptr || id > dash)
                       return;
                     auto at = static_cast<size_t>(dash - line) + 3;
                     at = copy_field(line, length, at, found.type, sizeof found.type);
                     at = copy_field(line, length, at, found.source, sizeof found.source);
                     copy_field(line, length, at, found.options, sizeof found.options);
                     seen = true;
                   });
  ::close(fd);
  return seen;
}

// Whether this host's reads and writes of the file that PATH_FD (O_PATH)
// reached bypass the page cache.  A FUSE descriptor opened for direct I/O
// refuses a shared mapping with ENODEV; a cached one maps, and the mapping
// is never touched.  Out of descriptors, nothing can be told, and errno
// says why.
PageCache page_cache_of(int path_fd) {
  const int fd = reopen_for_reading(path_fd);
  if (fd < 0)
    return out_of_descriptors(errno) ? PageCache::out_of_descriptors : PageCache::unknown;
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto length = static_cast<size_t>(page > 0 ? page : 4096);
  void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);
  if (map != MAP_FAILED) {
    ::munmap(map, length);
    return PageCache::used;
  }
  return error == ENODEV ? PageCache::bypassed : PageCache::unknown;
}

} // namespace

int check_file(const Options &o) {
  // O_PATH opens nothing behind the name: a FIFO does not wait, a device's
  // driver is not called, a lease is not broken.  The filesystem is judged
  // through it; FILE itself is opened only where its page cache is to be
  // probed, on a FUSE filesystem that carries locks between hosts.
  const int fd = ::open(o.file, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    warn_about(o.file, "%s; --check creates nothing\n", std::strerror(error));
    return open_failure_status(error);
  }
  struct stat st;
  struct statfs fs;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) {
    warn_about(o.file, "%s\n", std::strerror(errno));
    ::close(fd);
    return exit_os_error;
  }
  Mount mount;
  int mounts_error = 0;
  const bool known = find_mount(st.st_dev, mount, mounts_error);
  // Without /proc the filesystem's type is unknown, and the answer says so;
  // out of descriptors, the answer would be a guess.
  if (out_of_descriptors(mounts_error)) {
    warn_about("/proc/self/mountinfo", "%s\n", std::strerror(mounts_error));
    ::close(fd);
    return exit_os_error;
  }
  const char *network = network_filesystem(fd);
  const Finding f =
      judge_file(kind_of_file(st.st_mode), network, known ? &mount : nullptr, page_cache_of, fd);
  ::close(fd);
  if (f.error != 0) {
    warn_about(o.file, "%s\n", std::strerror(f.error));
    return exit_os_error;
  }

  static const char *const verdicts[] = {"safe", "unsafe", "cannot tell"};
  print_about(o.file, "filesystem: %s (%s, statfs magic 0x%lx)\n", known ? mount.type : "?",
              network != nullptr ? network : "local", static_cast<unsigned long>(fs.f_type));
  print_about(o.file, "locks: %s\n", f.about_locks);
  print_about(o.file, "%s: %s\n", verdicts[f.verdict], f.why);
  return static_cast<int>(f.verdict);
}
