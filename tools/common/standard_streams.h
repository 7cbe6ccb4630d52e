// SPDX-License-Identifier: MIT
// Standard input, output and error: open from the start, and output that
// could not be written a failure at the end.
#ifndef OPENLOCK_TOOLS_STANDARD_STREAMS_H
#define OPENLOCK_TOOLS_STANDARD_STREAMS_H

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed.
bool open_standard_streams();

// Every path that prints ends here: output that could not be written is a
// failure, not a success.  Returns STATUS, or exit_os_error after saying
// why stdout could not be written.
int with_stdout_flushed(int status);

#endif
