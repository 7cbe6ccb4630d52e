# SPDX-License-Identifier: MIT
# argv: MOUNTPOINT.  Mounts a FUSE filesystem that holds one empty file,
# "lock", makes more empty files when asked to create them, and keeps POSIX
# record locks itself (FUSE_POSIX_LOCKS), as GlusterFS does: this host's
# kernel then lists none of them.  Says "ready" once mounted, "made" for
# each file made by mknod(2), and for each lock granted "locked HOW N": HOW
# the descriptor it was taken through came ("open" or "create"), N how many
# descriptors that came from a create were still open.  With argv[2] "nomknod"
# it has no mknod.  Serves until unmounted.
import ctypes, errno, os, struct, sys
LOOKUP, FORGET, GETATTR, MKNOD, OPEN, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 8, 14, 17, 18, 25, 26
GETLK, SETLK, SETLKW, CREATE, INTERRUPT, BATCH_FORGET = 31, 32, 33, 35, 36, 42
F_RDLCK, F_WRLCK, F_UNLCK = 0, 1, 2
mountpoint = sys.argv[1]
fd = os.open("/dev/fuse", os.O_RDWR)
libc = ctypes.CDLL(None, use_errno=True)
options = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
if libc.mount(b"openlock-test", mountpoint.encode(), b"fuse.openlock-test", 6, options) != 0:
    sys.exit(f"mount: {os.strerror(ctypes.get_errno())}")
print("ready", flush=True)


def attr(node):
    mode = 0o40755 if node == 1 else 0o100666
    return struct.pack("<QQQQQQIIIIIIIIII", node, 0, 0, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0,
                       4096, 0)


locks = {}  # lock owner: (type, pid)
names = {b"lock": 2}
handles = {}  # file handle: "open" or "create"
open_creates = set()  # the handles from a create that no close has flushed yet
while True:
    try:
        request = os.read(fd, 1 << 20)
    except OSError as e:
        if e.errno == errno.EINTR:
            continue
        break  # ENODEV: unmounted
    length, opcode, unique, node = struct.unpack_from("<IIQQ", request)
    body = request[40:]
    error, out = 0, b""
    if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
        continue
    if opcode == INIT:
        out = struct.pack("<IIIIHHI", 7, 22, 0, 1 << 1, 0, 0, 4096)  # FUSE_POSIX_LOCKS
    elif opcode == LOOKUP:
        name = body.rstrip(b"\0")
        if name in names:
            out = struct.pack("<QQQQII", names[name], 0, 0, 0, 0, 0) + attr(names[name])
        else:
            error = -errno.ENOENT
    elif opcode == MKNOD and sys.argv[2:] != ["nomknod"]:
        name = body[16:].rstrip(b"\0")  # after fuse_mknod_in
        names.setdefault(name, len(names) + 2)
        out = struct.pack("<QQQQII", names[name], 0, 0, 0, 0, 0) + attr(names[name])
        print("made", flush=True)
    elif opcode == CREATE:
        name = body[16:].rstrip(b"\0")
        names.setdefault(name, len(names) + 2)
        handles[len(handles) + 1] = "create"
        open_creates.add(len(handles))
        out = (struct.pack("<QQQQII", names[name], 0, 0, 0, 0, 0) + attr(names[name])
               + struct.pack("<QII", len(handles), 0, 0))
    elif opcode == GETATTR:
        out = struct.pack("<QII", 0, 0, 0) + attr(node)
    elif opcode == OPEN:
        handles[len(handles) + 1] = "open"
        out = struct.pack("<QII", len(handles), 0, 0)
    elif opcode == STATFS:
        out = struct.pack("<QQQQQIIII", 0, 0, 0, 0, 0, 4096, 255, 4096, 0) + bytes(24)
    elif opcode in (GETLK, SETLK, SETLKW):
        handle, owner, start, end, kind, pid = struct.unpack_from("<QQQQII", body)
        theirs = [(k, p) for o, (k, p) in locks.items()
                  if o != owner and (k == F_WRLCK or kind == F_WRLCK)]
        if opcode == GETLK:
            k, p = theirs[0] if theirs else (F_UNLCK, 0)
            out = struct.pack("<QQII", 0, (1 << 63) - 1, k, p)
        elif kind == F_UNLCK:
            locks.pop(owner, None)
        elif theirs:
            error = -errno.EAGAIN  # SETLKW too: the tests never wait here
        else:
            locks[owner] = (kind, pid)
            print("locked", handles.get(handle), len(open_creates), flush=True)
    elif opcode == FLUSH:
        handle, _, _, owner = struct.unpack_from("<QIIQ", body)
        open_creates.discard(handle)
        locks.pop(owner, None)
    elif opcode != RELEASE:
        error = -errno.ENOSYS
    os.write(fd, struct.pack("<IiQ", 16 + len(out), error, unique) + out)
