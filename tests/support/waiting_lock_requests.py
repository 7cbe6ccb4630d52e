# SPDX-License-Identifier: MIT
"""Which threads of a process, and of the processes it started, wait in the
kernel for a lock: from their own /proc entries, never from the whole
machine's /proc/locks, whose every read stalls every lock call on the machine
and takes as long as the table is big.  A wait on these gives the same answer
in the same time whatever other processes lock."""
import fcntl
import os
import time

# The numbers that /proc/PID/syscall gives fcntl (and fcntl64) and flock, by the
# kernel's architecture, and those of its 32-bit tasks (i386 on x86_64, arm on
# arm64, s390 on s390x), which share one numbering.  The kernel's, not an
# emulated machine's: under qemu-user a task waits in the host's call.
NATIVE_CALLS = {
    "x86_64": ({72}, {73}),
    "aarch64": ({25}, {32}),
    "s390x": ({55}, {143}),
}
COMPAT_CALLS = ({55, 221}, {143})
# F_SETLKW, F_SETLKW64 of a 32-bit task, F_OFD_SETLKW: the commands that wait.
WAITING_FCNTL_COMMANDS = {7, 14, 38}
# Where a lock request sleeps in the kernel, as wchan names it.
LOCK_WAITS = {"fcntl_setlk", "fcntl_setlk64", "locks_lock_inode_wait", "flock_lock_inode_wait",
              "posix_lock_inode_wait"}
GENERATIONS = 4  # how far down the children are followed


def kernel_architecture():
    # /proc/sys/kernel/arch is the kernel's own, where uname(2) under an
    # emulator names the emulated machine.
    try:
        with open("/proc/sys/kernel/arch") as f:
            return f.read().strip()
    except OSError:
        return os.uname().machine


_native = NATIVE_CALLS.get(kernel_architecture(), (set(), set()))
FCNTL_CALLS = _native[0] | COMPAT_CALLS[0]
FLOCK_CALLS = _native[1] | COMPAT_CALLS[1]


def thread_waits(task):
    """Whether the thread behind task (/proc/PID/task/TID) sleeps in a lock
    request that waits: fcntl with F_SETLKW or F_OFD_SETLKW, or flock without
    LOCK_NB.  Its syscall file names the call and its arguments while it
    sleeps ("running" otherwise); wchan, where syscall cannot be read (another
    user's process under a ptrace policy), names the kernel function it sleeps in."""
    try:
        with open(f"{task}/syscall") as f:
            words = f.read().split()
        if len(words) > 2 and words[0].isdigit():
            number, command = int(words[0]), int(words[2], 16)
            return (number in FCNTL_CALLS and command in WAITING_FCNTL_COMMANDS
                    or number in FLOCK_CALLS and command in (fcntl.LOCK_SH, fcntl.LOCK_EX))
        if words:
            return False  # "running", or in no system call
    except (OSError, ValueError):
        pass
    try:
        with open(f"{task}/wchan") as f:
            return f.read().strip() in LOCK_WAITS
    except OSError:
        return False


def process_tree(pid):
    """pid and the processes it started, a few generations down."""
    found, generation = [pid], [pid]
    for _ in range(GENERATIONS):
        children = []
        for parent in generation:
            try:
                for tid in os.listdir(f"/proc/{parent}/task"):
                    with open(f"/proc/{parent}/task/{tid}/children") as f:
                        children += map(int, f.read().split())
            except OSError:
                pass  # gone meanwhile
        found += children
        generation = children
    return found


def count(pid):
    """How many threads of pid and of the processes it started wait for a lock."""
    waiting = 0
    for process in process_tree(pid):
        try:
            tasks = os.listdir(f"/proc/{process}/task")
        except OSError:
            continue
        waiting += sum(thread_waits(f"/proc/{process}/task/{tid}") for tid in tasks)
    return waiting


def wait_until(predicate, deadline):
    """True once predicate holds, polled each millisecond; False after deadline seconds."""
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() >= end:
            return False
        time.sleep(0.001)
    return True
