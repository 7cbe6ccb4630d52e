# SPDX-License-Identifier: MIT
# argv: FILE CPU FIRST COUNT SECONDS.  On CPU (where this host lets it),
# drops and takes again, over and over, the same COUNT one-byte record locks
# on FILE from byte FIRST on, as a pool of workers cycling the same ranges
# does; every other round on another CPU of the host's, so that the locks
# taken again join another CPU's list of the kernel's.  Prints a line once
# it holds them, and stops after SECONDS or when stdin closes.
import fcntl, os, select, sys, time
path, cpu, first, count, seconds = sys.argv[1], *map(int, sys.argv[2:])
cpus = sorted(os.sched_getaffinity(0))
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
ranges = range(first, first + 2 * count, 2)


def run_on(c):
    try:
        os.sched_setaffinity(0, {c})
    except OSError:
        pass


run_on(cpus[cpu % len(cpus)])
for offset in ranges:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
print(flush=True)
end = time.monotonic() + seconds
rounds = 0
while time.monotonic() < end and not select.select([sys.stdin], [], [], 0)[0]:
    rounds += 1
    run_on(cpus[(cpu + rounds % 2) % len(cpus)])
    for offset in ranges:
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, offset)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
