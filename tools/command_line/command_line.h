// SPDX-License-Identifier: MIT
// The command's options, as parsed from its arguments.
#ifndef OPENLOCK_TOOLS_COMMAND_LINE_H
#define OPENLOCK_TOOLS_COMMAND_LINE_H

struct Options {
  bool shared = false;
  bool nonblock = false;
  double timeout = -1; // seconds; negative: wait for as long as it takes
  int conflict_status = 1;
  bool no_fork = false;
  bool no_create = false; // FILE missing is an error, not made
  bool query = false;
  bool check = false; // --check: whether a lock on FILE holds across hosts
  bool raw = false;   // --query in columns
  bool json = false;  // --query as JSON
  bool verbose = false;
  const char *file = nullptr;
  const char *shell_command = nullptr;
  char **command = nullptr; // argv of COMMAND, when not -c
};

// Parses the arguments; a usage error ends the process with exit_usage, and
// --help and --version end it after printing.
Options parse(int argc, char **argv);

#endif
