// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "common/messages.h"
#include "common/numbers.h"
#include "common/standard_streams.h"
#include "query/lock_columns.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef OPENLOCK_VERSION
// Used only when the build defines no version; --version then prints "openlock unknown". A
// definition from the build must be a string, since it is printed with %s.
#define OPENLOCK_VERSION "unknown"
#endif

namespace {

// The text stops in the middle of the --raw line, without a newline, because print_usage adds the
// column names there. It must hold at least one newline, which print_usage looks for to measure
// that unfinished line.
const char *const usage_before_raw =
    "Usage:\n"
    "  openlock [options] FILE COMMAND [ARG...]\n"
    "  openlock [options] FILE -c STRING\n"
    "  openlock --query FILE\n"
    "  openlock --check FILE\n"
    "\n"
    "Runs COMMAND while holding a POSIX record lock (fcntl) on all of FILE, the\n"
    "lock that openlock(3), lockf(3) and fcntl(2) take.  FILE is created if missing\n"
    "(unless -N), and the lock is then taken through a descriptor of its own.\n"
    "\n"
    "Options:\n"
    "  -x, -e, --exclusive     exclusive lock; FILE is opened write-only (default),\n"
    "                          so every user of the job must be able to write it\n"
    "  -s, --shared            shared lock; FILE is opened read-only\n"
    "  -n, --nb, --nonblock, --nonblocking\n"
    "                          fail at once if the lock is held\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                          give up after SECONDS (fractions allowed; 0 is -n)\n"
    "  -o, --close             accepted for flock(1)'s sake: COMMAND never gets\n"
    "                          the lock's descriptor anyway\n"
    "  -E, --conflict-exit-code N\n"
    "                          exit status when the lock is held (default 1)\n"
    "  -c, --command STRING    run STRING with $SHELL -c, or /bin/sh -c\n"
    "      --fcntl             accepted for flock(1)'s sake: the lock is always\n"
    "                          a record lock (fcntl)\n"
    "  -F, --no-fork           run COMMAND in this process, which keeps the lock\n"
    "  -N, --no-create         fail (66) if FILE is missing, rather than create it\n"
    "  -q, --query             take no lock: list the locks on FILE, and which of\n"
    "                          them conflict with the lock -s or -x asks for\n"
    "      --check             take no lock: say whether a lock on FILE keeps other\n"
    "                          hosts out and data written under it reaches them:\n"
    "                          exit 0 safe, 1 unsafe, 2 cannot tell\n"
    "  -r, --raw               with --query: in columns,";

// The names of --raw's columns come between the two.
const char *const usage_after_raw =
    "  -J, --json              with --query: the same columns as JSON\n"
    "  -v, --verbose           name the holder when the lock is held, and say how\n"
    "                          long a wait took\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "Exit status: COMMAND's own; if COMMAND was killed by a signal, openlock ends\n"
    "by the same signal (a shell shows 128+N); the conflict status if the lock is\n"
    "held (nothing is printed without -v); 126 if COMMAND cannot be run, 127 if\n"
    "it is not found; 64 for a usage error; 66 if FILE cannot be opened; 71\n"
    "otherwise, or when the output cannot be written.  --check: 0 safe, 1 unsafe,\n"
    "2 cannot tell.\n";

// --raw's line goes on with the columns' names from --query's own table,
// which --help then cannot contradict, wrapped as the text around them.
void print_usage() {
  // 26 is the column where the descriptions start in the text above and below, and 79 the longest
  // line allowed. Both must follow if the help is laid out anew.
  constexpr size_t indent = 26, width = 79;
  std::fputs(usage_before_raw, stdout);
  // The --raw line has 51 characters so far: 26 up to its description and 25 for "with --query: in
  // columns,".
  size_t at = std::strlen(std::strrchr(usage_before_raw, '\n') + 1); // the line so far
  auto word = [&](const char *text, const char *then) {
    const size_t length = std::strlen(text) + std::strlen(then);
    // The 1 is the space before the word, and the comma in "then" is counted with it so that it
    // never starts a line. From 51, a five-letter name and its comma end at 58; a word ending
    // exactly at 79 still fits.
    if (at + 1 + length > width) {
      // Printing an empty string padded to 26 gives the indent. It takes the place of the space,
      // so at is set rather than added to.
      std::printf("\n%*s", static_cast<int>(indent), "");
      at = indent;
    } else {
      std::putchar(' ');
      at++;
    }
    std::printf("%s%s", text, then);
    at += length;
  };
  // query_column_name gives nullptr past the last column, which ends the loop. Asking for i + 1 as
  // well shows whether a comma is due: the last name gets none, as "under a header line" follows
  // it.
  for (size_t i = 0; const char *name = query_column_name(i); i++)
    word(name, query_column_name(i + 1) != nullptr ? "" : ",");
  static const char *const after_columns[] = {"under", "a", "header", "line"};
  for (const char *text : after_columns)
    word(text, "");
  std::putchar('\n');
  std::fputs(usage_after_raw, stdout);
}

} // namespace

// Long options without a letter.
constexpr int fcntl_option = 256;
// Values from 256 up cannot equal a letter, nor the ':' and '?' that getopt_long returns for
// errors, so one switch can serve both kinds of option.
constexpr int check_option = 257;

// Turns the command line into Options in two passes: the loop records each option, then the checks
// after it judge combinations, so the order in which options were given does not matter to them.
// The strings and the command array in the result point into argv, which must outlive it. The code
// relies on usage_error not returning, for instance before it reads rest[0].
Options parse(int argc, char **argv) {
  // With a null flag getopt_long returns the last field, so a long name runs the same case as its
  // letter. It also accepts any unambiguous beginning: "--verb" is --verbose, while "--ver" is
  // refused because --version fits too. A new name can thus break a short form in use. The zero
  // entry ends the table.
  static const option long_options[] = {
      {"exclusive", no_argument, nullptr, 'x'},
      {"shared", no_argument, nullptr, 's'},
      {"nb", no_argument, nullptr, 'n'},
      {"nonblock", no_argument, nullptr, 'n'},
      {"nonblocking", no_argument, nullptr, 'n'},
      {"fcntl", no_argument, nullptr, fcntl_option},
      {"wait", required_argument, nullptr, 'w'},
      {"timeout", required_argument, nullptr, 'w'},
      {"conflict-exit-code", required_argument, nullptr, 'E'},
      {"command", required_argument, nullptr, 'c'},
      {"no-fork", no_argument, nullptr, 'F'},
      {"no-create", no_argument, nullptr, 'N'},
      {"close", no_argument, nullptr, 'o'},
      {"unlock", no_argument, nullptr, 'u'},
      {"query", no_argument, nullptr, 'q'},
      {"check", no_argument, nullptr, check_option},
      {"raw", no_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, 'J'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // Silences getopt_long's own messages, so that each error is worded once, by usage_error.
  opterr = 0;
  int c;
  // "+": stop at FILE, so that COMMAND's own options stay COMMAND's.
  while ((c = getopt_long(argc, argv, "+:xesnw:E:c:FNoqrJuvhV", long_options, nullptr)) != -1) {
    switch (c) {
    case 'x':
    case 'e':
      // Setting the same field that -s sets makes the last of -s, -x and -e win.
      o.shared = false;
      break;
    case 's':
      o.shared = true;
      break;
    case 'n':
      o.nonblock = true;
      break;
    case 'w':
      if (!parse_seconds(optarg, &o.timeout))
        usage_error("invalid timeout '%s': want seconds, such as 5 or 0.25", optarg);
      break;
    case 'E':
      if (!parse_exit_status(optarg, &o.conflict_status))
        usage_error("invalid exit code '%s': want 0 to 255", optarg);
      break;
    case 'c':
      o.shell_command = optarg;
      break;
    case 'F':
      o.no_fork = true;
      break;
    case 'N':
      o.no_create = true;
      break;
    case 'o':          // COMMAND never gets the lock's descriptor
    case fcntl_option: // flock(1)'s way of asking for the record lock taken anyway
      break;
    case 'u':
      // -u is known only to be refused with its reason. No break follows, so this rests on
      // usage_error ending the process; otherwise it would run on into -r.
      usage_error("%s", "-u: nothing to unlock: a record lock ends with the process that holds it");
    case 'r':
      o.raw = true;
      break;
    case 'J':
      o.json = true;
      break;
    case 'q':
      o.query = true;
      break;
    case check_option:
      o.check = true;
      break;
    case 'v':
      o.verbose = true;
      break;
    case 'h':
      print_usage();
      // Help and version end the process here, so a missing FILE or a fault in a later option is
      // not reported; an error in an earlier one already was.
      std::exit(with_stdout_flushed(0));
    case 'V':
      std::printf("openlock %s\n", OPENLOCK_VERSION);
      std::exit(with_stdout_flushed(0));
    case ':':
      // getopt_long has moved past the option by now, so the word before optind is the one that
      // lacks its argument.
      usage_error("option '%s' needs an argument", argv[optind - 1]);
    default:
      // optopt holds the letter of an unknown short option and is 0 for an unknown long one. The
      // letter is needed for grouped options: at the Z of "-Zx" optind has not moved on, and the
      // word before it would be the wrong one to show.
      if (optopt != 0) {
        const char name[] = {'-', static_cast<char>(optopt), '\0'};
        usage_error("unknown option '%s'", name);
      }
      usage_error("unknown option '%s'", argv[optind - 1]);
    }
  }
  // Done after the loop so that only the last -w counts: "-w 0 -w 5" waits up to five seconds,
  // while "-w 5 -w 0" fails at once like -n.
  if (o.timeout == 0)
    o.nonblock = true;

  // Because of the '+', argv was not reordered: rest[0] is FILE, and what follows is COMMAND with
  // its arguments as typed.
  char **rest = argv + optind;
  const int left = argc - optind;
  if (left < 1)
    usage_error("%s", "missing FILE");
  o.file = rest[0];
  if ((o.raw || o.json) && !o.query)
    usage_error("%s", o.raw ? "--raw goes with --query" : "--json goes with --query");
  if (o.raw && o.json)
    usage_error("%s", "give either --raw or --json, not both");
  if (o.query && o.check)
    usage_error("%s", "give either --query or --check, not both");
  // --query and --check run nothing, so they return before the checks that ask for a COMMAND. A -c
  // given before FILE is refused here as well.
  if (o.query || o.check) {
    if (left > 1 || o.shell_command != nullptr)
      usage_error("%s", o.query ? "--query takes FILE and nothing else"
                                : "--check takes FILE and nothing else");
    return o;
  }
  // getopt_long stopped at FILE, so a -c after it has to be recognised by hand. Only these two
  // exact words count; "--command=ls" in this place would be taken as the name of COMMAND.
  if (left >= 2 && (std::strcmp(rest[1], "-c") == 0 || std::strcmp(rest[1], "--command") == 0)) {
    // Exactly three words may be left: FILE, -c and STRING. A second STRING given by -c before
    // FILE is refused too, rather than one replacing the other.
    if (left != 3 || o.shell_command != nullptr)
      usage_error("%s", "-c takes exactly one STRING");
    o.shell_command = rest[2];
  } else if (left >= 2) {
    if (o.shell_command != nullptr)
      usage_error("%s", "give either -c STRING or COMMAND, not both");
    // This points into argv itself, which ends with a null pointer, so the array is terminated as
    // the exec functions require.
    o.command = rest + 1;
  } else if (o.shell_command == nullptr) {
    // A FILE made only of digits, as in "openlock 9", looks like flock(1)'s use of an open
    // descriptor and gets an explanation. This is reached only when no command was given, so a
    // file named "9" can still be locked with one.
    if (std::strspn(o.file, "0123456789") == std::strlen(o.file))
      usage_error("%s: no descriptor mode (a record lock ends with its process); use openlock "
                  "FILE sh -c '...'",
                  o.file);
    usage_error("%s", "missing COMMAND after FILE");
  }
  return o;
}
