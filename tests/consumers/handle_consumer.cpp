// SPDX-License-Identifier: MIT
// A C++ caller of the installed library through the owning handle.
#include <openlock.hpp>

#include <cstdio>
#include <system_error>

// Opens, fails to open, moves and closes a handle; a thrown std::system_error or a wrong outcome
// of the failing open gives exit status 1.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: handle_consumer FILE\n", stderr);
    return 2;
  }
  try {
    lockfile::locked_file file(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::error_code ec;
    lockfile::locked_file missing("/nonexistent/openlock", O_RDONLY, ec);
    if (!ec || missing)
      return 1;
    lockfile::locked_file moved = std::move(file);
    moved.close();
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "handle_consumer: %s\n", e.what());
    return 1;
  }
  // With __cplusplus at 201703, / 100 gives 2017 and % 100 leaves 17.
  std::printf("handle_consumer (C++%ld): ok\n", __cplusplus / 100 % 100);
  return 0;
}
