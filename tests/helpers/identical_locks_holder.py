# SPDX-License-Identifier: MIT
# argv: FILE N.  Takes a shared flock(2) lock and a shared open file
# description lock through each of N descriptors of FILE, forks a child that
# inherits them all, prints its pid, and holds until stdin closes.
import fcntl, os, struct, sys
fds = [os.open(sys.argv[1], os.O_RDWR | os.O_CREAT) for _ in range(int(sys.argv[2]))]
for fd in fds:
    fcntl.flock(fd, fcntl.LOCK_SH)
    fcntl.fcntl(fd, 37, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))  # F_OFD_SETLK
child = os.fork()
if child == 0:
    sys.stdin.read()
    os._exit(0)
print(os.getpid(), flush=True)
sys.stdin.read()
os.waitpid(child, 0)
