// SPDX-License-Identifier: MIT
#include "superblock_device.h"

#include "common/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// statmount(2), since Linux 6.8, which the C library's headers may not know
// yet: one number on every architecture, as each call since Linux 5.1 has.
#ifdef SYS_statmount
constexpr long statmount_call = SYS_statmount;
#else
constexpr long statmount_call = 457;
#endif
constexpr unsigned statx_mount_id = 0x1000U;        // STATX_MNT_ID, since Linux 5.8
constexpr unsigned statx_unique_mount_id = 0x4000U; // STATX_MNT_ID_UNIQUE, since 6.8
constexpr std::uint64_t statmount_superblock = 1U;  // STATMOUNT_SB_BASIC

// struct mnt_id_req as Linux 6.8 first had it, and the start of struct
// statmount, with room for the rest.
struct MountRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mount_id;
  std::uint64_t wanted;
};
struct MountFacts {
  std::uint32_t size;
  std::uint32_t options;
  std::uint64_t given;
  std::uint32_t superblock_major;
  std::uint32_t superblock_minor;
  std::uint64_t rest[64];
};

bool mount_id_of(const char *file, unsigned wanted, std::uint64_t &id) {
  struct statx st {};
  if (::statx(AT_FDCWD, file, AT_STATX_DONT_SYNC, wanted, &st) != 0 || (st.stx_mask & wanted) == 0)
    return false;
  id = st.stx_mnt_id;
  return true;
}

// /proc/self/mountinfo's line for mount ID: "ID PARENT MAJOR:MINOR ...".
bool from_mountinfo(std::uint64_t id, unsigned &major, unsigned &minor) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char start[32];
  const int length =
      std::snprintf(start, sizeof start, "%llu ", static_cast<unsigned long long>(id));
  bool found = false;
  LineReader lines;
  lines.read_lines([fd](char *buffer, size_t size) { return ::read(fd, buffer, size); },
                   [&](const char *line, size_t n) {
                     if (found || n < static_cast<size_t>(length) ||
                         std::memcmp(line, start, static_cast<size_t>(length)) != 0)
                       return;
                     char text[64];
                     std::snprintf(text, sizeof text, "%.*s", static_cast<int>(n < 63 ? n : 63),
                                   line);
                     unsigned long long parent;
                     // NOLINTNEXTLINE(cert-err34-c): the kernel's own format; the count is checked
                     found = std::sscanf(text + length, "%llu %u:%u", &parent, &major, &minor) == 3;
                   });
  ::close(fd);
  return found;
}

} // namespace

// The superblock's device is the one that /proc/self/mountinfo gives for the
// mount, which statmount(2) tells of one mount alone; before Linux 6.8 the
// mount's line is looked for in that table, which costs as much as the
// mounts of this process's namespace.
bool superblock_device(const char *file, unsigned &major, unsigned &minor) {
  std::uint64_t id = 0;
  const int saved = errno;
  bool found = false;
  if (mount_id_of(file, statx_unique_mount_id, id)) {
    MountRequest request{sizeof request, 0, id, statmount_superblock};
    MountFacts facts{};
    if (::syscall(statmount_call, &request, &facts, sizeof facts, 0) == 0 &&
        (facts.given & statmount_superblock) != 0) {
      major = facts.superblock_major;
      minor = facts.superblock_minor;
      found = true;
    }
  }
  if (!found && mount_id_of(file, statx_mount_id, id))
    found = from_mountinfo(id, major, minor);
  errno = saved;
  return found;
}
