// SPDX-License-Identifier: MIT
#include "holder_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text of a small file of /proc, without its last newline.
bool read_small(const char *path, char *text, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const ssize_t n = ::read(fd, text, size - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  auto length = static_cast<size_t>(n);
  if (text[length - 1] == '\n')
    length--;
  text[length] = '\0';
  return true;
}

} // namespace

bool is_openlock(const char *command) {
  return std::strcmp(command, "openlock") == 0;
}

// An openlock starts two children, in its first thread, in this order: the
// process that tells which signals were sent to its group, and COMMAND,
// which it waits for before it lets go of the lock.  /proc lists a thread's
// children in the order they were started, so COMMAND is the last of them;
// with -F there is no child, and the holder is COMMAND itself.
bool job_of(long pid, char *name, size_t size) {
  if (size == 0 || pid <= 0)
    return false;
  const int saved = errno;
  char path[64];
  char children[256];
  std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", pid, pid);
  bool found = false;
  if (read_small(path, children, sizeof children)) {
    // Each pid followed by a blank; a list cut short at the buffer's end
    // loses its last pid, which is then not named.
    const char *last = nullptr;
    for (char *at = children; *at != '\0';) {
      char *end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at)
        break;
      if (child > 0)
        last = at;
      at = end;
      while (*at == ' ')
        at++;
    }
    if (last != nullptr && std::strlen(children) < sizeof children - 2) {
      std::snprintf(path, sizeof path, "/proc/%ld/comm", std::strtol(last, nullptr, 10));
      char comm[32];
      found = read_small(path, comm, sizeof comm);
      if (found)
        std::snprintf(name, size, "%s", comm);
    }
  }
  errno = saved;
  return found;
}

bool openlock_job(long pid, char *name, size_t size) {
  const int saved = errno;
  char path[64];
  char command[32];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  const bool found =
      read_small(path, command, sizeof command) && is_openlock(command) && job_of(pid, name, size);
  errno = saved;
  return found;
}
