# SPDX-License-Identifier: MIT
# argv: FILE [shared] [ofd].  Takes a lockf(3) lock on all of FILE, exclusive
# or shared, creating FILE if need be (with ofd an open file description lock
# instead, whose holder F_GETLK gives no pid for); prints its pid and holds
# the lock until stdin closes.
import fcntl, os, struct, sys
shared = "shared" in sys.argv[2:]
fd = os.open(sys.argv[1], (os.O_RDONLY if shared else os.O_RDWR) | os.O_CREAT)
if "ofd" in sys.argv[2:]:
    F_OFD_SETLKW = 38
    fcntl.fcntl(fd, F_OFD_SETLKW,
                struct.pack("hhqqi", fcntl.F_RDLCK if shared else fcntl.F_WRLCK, 0, 0, 0, 0))
else:
    fcntl.lockf(fd, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
print(os.getpid(), flush=True)
sys.stdin.read()
