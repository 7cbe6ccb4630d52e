# SPDX-License-Identifier: MIT
# argv: FILE CPU MODE [wait].  Takes an open file description lock over all
# of FILE, shared for MODE "read" and exclusive for "write", on CPU where
# this host lets it (the kernel keeps a lock on the list of the CPU that
# took it); with "wait", waits for it (F_OFD_SETLKW) and prints its pid
# first.  Prints its pid once it holds the lock, and holds until stdin
# closes.
import fcntl, os, struct, sys
path, cpu, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wait = sys.argv[4:] == ["wait"]
cpus = sorted(os.sched_getaffinity(0))
try:
    os.sched_setaffinity(0, {cpus[cpu % len(cpus)]})
except OSError:
    pass
fd = os.open(path, os.O_RDWR)
lock = struct.pack("hhqqi", fcntl.F_RDLCK if mode == "read" else fcntl.F_WRLCK, 0, 0, 0, 0)
if wait:
    print(os.getpid(), flush=True)
fcntl.fcntl(fd, 38 if wait else 37, lock)  # F_OFD_SETLKW, F_OFD_SETLK
if not wait:
    print(os.getpid(), flush=True)
sys.stdin.read()
