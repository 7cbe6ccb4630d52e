// SPDX-License-Identifier: MIT
// openlock(1): hold a POSIX record lock on a file while a command runs.
//
//   openlock [options] FILE COMMAND [ARG...]
//   openlock [options] FILE -c STRING
//   openlock --query FILE
//   openlock --check FILE
#include "check/check_file.h"
#include "command_line/command_line.h"
#include "common/exit_status.h"
#include "common/standard_streams.h"
#include "lock_and_run/pass_signals_on.h"
#include "lock_and_run/start_command.h"
#include "lock_and_run/take_lock.h"
#include "query/lock_query.h"

#include <unistd.h>

int main(int argc, char **argv) {
  if (!open_standard_streams())
    return exit_os_error;
  const Options o = parse(argc, argv);
  if (o.query)
    return with_stdout_flushed(query_locks(o));
  if (o.check)
    return with_stdout_flushed(check_file(o));

  int status = 0;
  const int fd = take_lock(o, &status);
  if (fd < 0)
    return status;
  if (o.no_fork)
    exec_command(o); // the descriptor, and with it the lock, stays open
  status = run_command(o, fd);
  ::close(fd);
  if (status < 0) {
    die_of(-status);
    status = 128 - status; // only if the signal did not end this process
  }
  return status;
}
