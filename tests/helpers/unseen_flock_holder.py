# SPDX-License-Identifier: MIT
# argv: FILE KEEPER.  Takes an exclusive flock(2) lock on FILE and keeps it
# where no descriptor that /proc lists shows it: by a shared mapping or a
# descriptor in flight alone, or by a thread of a process whose leader has
# ended (KEEPER "mapping", "in flight", "leader ended"); prints its pid and
# holds until stdin closes.
import ctypes, fcntl, os, socket, sys, threading, time
fd = os.open(sys.argv[1], os.O_RDWR)
os.ftruncate(fd, 4096)
fcntl.flock(fd, fcntl.LOCK_EX)
keeper = sys.argv[2]
libc = ctypes.CDLL(None)
if keeper == "mapping":  # python's mmap would keep a descriptor of its own
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    assert libc.mmap(None, 4096, 1, 1, fd, 0) != ctypes.c_void_p(-1).value  # PROT_READ, MAP_SHARED
elif keeper == "in flight":
    kept = socket.socketpair(socket.AF_UNIX)
    socket.send_fds(kept[0], [b"x"], [fd])
if keeper != "leader ended":
    os.close(fd)
    print(os.getpid(), flush=True)
    sys.stdin.read()
else:
    def hold():
        # Says the pid once the kernel shows the leader ended, a zombie whose
        # descriptors are gone; bounded, as every wait here is.
        pid = os.getpid()
        for _ in range(100000):
            with open(f"/proc/{pid}/task/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.0001)
        print(pid, flush=True)
        sys.stdin.read()
    threading.Thread(target=hold).start()
    # exit(2), which ends this thread alone, by its number on this machine
    libc.syscall({"x86_64": 60, "aarch64": 93}[os.uname().machine], 0)
