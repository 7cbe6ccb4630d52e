# SPDX-License-Identifier: MIT
# Holds a lease on a file for the command's tests of -n against a lease.
# argv: FILE KIND HOW.  Takes a read ('r') or write ('w') lease on FILE and
# says "leased".  HOW "open": then for each line read answers how many times
# the lease was broken (SIGIO) and what lease it holds now (F_GETLEASE).
# "mapped": keeps the lease only by a shared mapping of FILE, its descriptor
# closed, and answers each line with the breaks.  "orphan": a second thread
# says "leased" and the main thread exits (SYS_exit, not exit_group), the
# descriptor staying with the thread that lives on.
import ctypes, fcntl, mmap, os, platform, signal, sys, threading
F_SETLEASE, F_GETLEASE = 1024, 1025
breaks = []
signal.signal(signal.SIGIO, lambda *args: breaks.append(1))
write, how = sys.argv[2] == "w", sys.argv[3]
fd = os.open(sys.argv[1], os.O_RDWR if write else os.O_RDONLY)
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK if write else fcntl.F_RDLCK)
except OSError as e:
    print("refused", e.errno, flush=True)
    sys.exit(0)
if how == "orphan":
    exit_thread = {"x86_64": 60, "aarch64": 93, "i686": 1, "s390x": 1}.get(platform.machine())
    if exit_thread is None:
        print("refused: no SYS_exit known for", platform.machine(), flush=True)
        sys.exit(0)
    def serve():
        print("leased", flush=True)
        sys.stdin.read()
    threading.Thread(target=serve).start()
    ctypes.CDLL(None).syscall(exit_thread, 0)
if how == "mapped":
    mapping = mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ)
    os.close(fd)
print("leased", flush=True)
for line in sys.stdin:
    print(len(breaks), *([] if how == "mapped" else [fcntl.fcntl(fd, F_GETLEASE)]), flush=True)
