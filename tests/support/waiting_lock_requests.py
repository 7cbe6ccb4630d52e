# SPDX-License-Identifier: MIT
"""Which threads of a process, and of the processes it started, wait in the
kernel for a lock: from their own /proc entries, never from the whole
machine's /proc/locks, whose every read stalls every lock call on the machine
and takes as long as the table is big.  A wait on these gives the same answer
in the same time whatever other processes lock."""
import fcntl
import os
import threading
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
# Where a lock request sleeps in the kernel once it waits for the holder, as
# wchan names it.  A thread in the same call may sleep elsewhere before its
# request is queued (for the lock table's semaphore, which every read of
# /proc/locks takes): that is not waiting yet.
LOCK_WAITS = {"fcntl_setlk", "fcntl_setlk64", "do_lock_file_wait", "locks_lock_inode_wait",
              "locks_lock_file_wait", "flock_lock_inode_wait", "posix_lock_inode_wait"}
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


def read_wchan(task):
    try:
        with open(f"{task}/wchan") as f:
            return f.read().strip()
    except OSError:
        return "0"


def _wchan_names_functions():
    """Whether wchan names the function a sleeping thread sleeps in here (a
    kernel with its symbols): asked of a thread of this process asleep in read(2)."""
    r, w = os.pipe()
    sleeper = threading.Thread(target=os.read, args=(r, 1))
    sleeper.start()
    try:
        task = f"/proc/self/task/{sleeper.native_id}"
        return wait_until(lambda: read_wchan(task) not in ("", "0"), 1)
    finally:
        os.write(w, b".")
        sleeper.join()
        os.close(r)
        os.close(w)


_wchan_known = []


def thread_waits(task):
    """Whether the thread behind task (/proc/PID/task/TID) sleeps in a lock
    request that waits for its holder.  Where the kernel names functions, its
    wchan is the function it sleeps in, which tells that wait from a sleep in
    the same call before the request is queued (for the lock table's
    semaphore, which every read of /proc/locks takes).  Elsewhere its syscall
    file names the call and its arguments while it sleeps: fcntl with F_SETLKW
    or F_OFD_SETLKW, or flock without LOCK_NB."""
    if not _wchan_known:
        _wchan_known.append(_wchan_names_functions())
    if _wchan_known[0]:
        return read_wchan(task) in LOCK_WAITS
    try:
        with open(f"{task}/syscall") as f:
            words = f.read().split()
        if len(words) < 3 or not words[0].isdigit():
            return False  # "running", or in no system call
        number, command = int(words[0]), int(words[2], 16)
    except (OSError, ValueError):
        return False
    return (number in FCNTL_CALLS and command in WAITING_FCNTL_COMMANDS
            or number in FLOCK_CALLS and command in (fcntl.LOCK_SH, fcntl.LOCK_EX))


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
