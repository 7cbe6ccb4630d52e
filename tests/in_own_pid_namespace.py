#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs COMMAND in a PID namespace of its own, with a /proc of its own: there
/proc lists COMMAND's processes alone, and /proc/locks their locks alone, so
that what the rest of the machine runs and locks meanwhile changes nothing
that COMMAND is shown (the kernel still walks its whole lock list on each
read of /proc/locks).  It also ends whatever COMMAND leaves running: the
kernel kills the namespace's processes once its first one ends.

That first process is this script again, as the namespace's init: it starts
COMMAND, passes on the signals that end a test (a namespace's init gets only
those it has a handler for), reaps every process orphaned in the namespace
(whose end a test waits for) and exits as COMMAND did.

Making the namespace needs root (CAP_SYS_ADMIN) and unshare(1); where either
is missing COMMAND runs as it is.  A command that drops its privileges
(tests/as_ordinary_user.sh) does so inside.

usage: tests/in_own_pid_namespace.py COMMAND...
"""
import os
import shutil
import signal
import subprocess
import sys

INIT = "--as-init"
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
             signal.SIGUSR2)


def run_as_init(command):
    child = os.fork()
    if child == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    for sig in FORWARDED:
        signal.signal(sig, lambda sig, _: os.kill(child, sig))
    while True:
        pid, status = os.wait()
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            return 128 - code if code < 0 else code


def namespace_possible():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def main(argv):
    if len(argv) > 1 and argv[1] == INIT:
        return run_as_init(argv[2:])
    if len(argv) < 2:
        sys.exit(f"usage: {argv[0]} COMMAND...")
    if namespace_possible():
        # --kill-child: should unshare itself be killed (a test's timeout),
        # the namespace goes with it.
        os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                              sys.executable, os.path.abspath(__file__), INIT, *argv[1:]])
    os.execvp(argv[1], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
