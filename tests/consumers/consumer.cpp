// SPDX-License-Identifier: MIT
// A C++ caller of the installed library, through the same C header.
#include <openlock.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: consumer FILE\n", stderr);
    return 2;
  }
  const int fd = openlock(argv[1], O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "consumer: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The process's own lock never makes it wait.
  const int again = openlock(argv[1], O_RDWR | O_NONBLOCK);
  if (again < 0) {
    std::fprintf(stderr, "consumer: second call: %s\n", std::strerror(errno));
    return 1;
  }
  close(again);
  close(fd);
  std::puts("consumer: ok");
  return 0;
}
