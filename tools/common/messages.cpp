// SPDX-License-Identifier: MIT
#include "messages.h"

#include "exit_status.h"
#include "file_name.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// "PREFIX NAME: " on TO, then FORMAT's text.
void write_about(FILE *to, const char *prefix, const char *name, const char *format, va_list args) {
  std::fputs(prefix, to);
  write_file_name(to, name);
  std::fputs(": ", to);
  std::vfprintf(to, format, args);
}

} // namespace

// C's variadics, for the compiler to check each format against its
// arguments as it checks printf's.
void warn_about(const char *name, const char *format, ...) { // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  write_about(stderr, "openlock: ", name, format, args);
  va_end(args);
}

void print_about(const char *name, const char *format, ...) { // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  write_about(stdout, "", name, format, args);
  va_end(args);
}

void usage_error(const char *format, ...) { // NOLINT(cert-dcl50-cpp)
  std::fputs("openlock: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\nTry 'openlock --help' for more information.\n", stderr);
  std::exit(exit_usage);
}
