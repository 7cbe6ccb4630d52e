// SPDX-License-Identifier: MIT
// set_key FILE KEY VALUE: sets KEY=VALUE in a shared file of key=value lines,
// holding the exclusive lock from the read to the last write, so that two
// processes setting keys at once never lose each other's change.
//
// The file is rewritten in place: replacing it by rename(2) would give the
// next caller a new file whose lock has nothing to do with this one's.
#include <openlock.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0)
      return text;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
}

void write_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<size_t>(n);
  }
  // Shrink only after the new text is in place, and flush before unlocking.
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "truncate");
}

std::string with_key(const std::string &text, const std::string &key, const std::string &value) {
  std::istringstream lines(text);
  std::string out, line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) {
      line.assign(key).append("=").append(value);
      found = true;
    }
    out += line + "\n";
  }
  if (!found)
    out += key + "=" + value + "\n";
  return out;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4 || std::string(argv[2]).find_first_of("=\n") != std::string::npos) {
    std::cerr << "usage: set_key FILE KEY VALUE   (KEY without '=' or newlines)\n";
    return 2;
  }
  try {
    // Waits while another process holds the file; the lock ends when `file`
    // goes out of scope, on every path out of this block.
    lockfile::locked_file file(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    write_all(file.fd(), with_key(read_all(file.fd()), argv[2], argv[3]));
    file.close(); // report a failed close instead of losing it in a destructor
  } catch (const std::system_error &e) {
    std::cerr << "set_key: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
