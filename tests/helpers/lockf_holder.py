# SPDX-License-Identifier: MIT
# argv: FILE [shared].  Takes a lockf(3) lock on all of FILE, exclusive or
# shared, creating FILE if need be; prints its pid and holds the lock until
# stdin closes.
import fcntl, os, sys
shared = sys.argv[2:] == ["shared"]
fd = os.open(sys.argv[1], (os.O_RDONLY if shared else os.O_RDWR) | os.O_CREAT)
fcntl.lockf(fd, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
print(os.getpid(), flush=True)
sys.stdin.read()
