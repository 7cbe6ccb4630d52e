# SPDX-License-Identifier: MIT
# A busy machine, for the test that taking the lock costs the same on one.
# argv: PROCESSES DESCRIPTORS LOCKS FILE.  Holds LOCKS record locks on FILE
# (every other byte, so that none merge) and starts PROCESSES processes, each
# with DESCRIPTORS more descriptors open; says "ready" once all are, and
# keeps them until its stdin ends.  Each process ends when the pipe from
# this one does, so that nothing outlives a kill.
import fcntl, os, sys
processes, descriptors, locks = map(int, sys.argv[1:4])
fd = os.open(sys.argv[4], os.O_RDWR | os.O_CREAT, 0o600)
for i in range(locks):
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i)
alive_r, alive_w = os.pipe()
ready_r, ready_w = os.pipe()
for _ in range(processes):
    if os.fork() == 0:
        os.close(alive_w)
        os.close(ready_r)
        held = [os.open("/dev/null", os.O_RDONLY) for _ in range(descriptors)]
        os.write(ready_w, b"x")
        os.read(alive_r, 1)
        os._exit(0)
os.close(ready_w)
for _ in range(processes):
    if os.read(ready_r, 1) != b"x":
        sys.exit("a process failed to start")
print("ready", flush=True)
sys.stdin.read()
