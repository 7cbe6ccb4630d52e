// SPDX-License-Identifier: MIT
#include "messages.h"

#include "exit_status.h"
#include "file_name.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// C's variadics, for the compiler to check each format against its
// arguments as it checks printf's.
void warn_about(const char *name, const char *format, ...) { // NOLINT(cert-dcl50-cpp)
  std::fputs("openlock: ", stderr);
  write_file_name(stderr, name);
  std::fputs(": ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void print_about(const char *name, const char *format, ...) { // NOLINT(cert-dcl50-cpp)
  write_file_name(stdout, name);
  std::fputs(": ", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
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
