# SPDX-License-Identifier: MIT
# argv: subreaper|init RUNS COMMAND [ARG...].  A parent that reaps nothing
# but COMMAND, as a subreaper (prctl PR_SET_CHILD_SUBREAPER) or as a PID
# namespace's init (run as its first process, by unshare --pid --fork) may
# be: runs COMMAND RUNS times, one after another, each waited for by its
# pid, and then prints what it was left of COMMAND's: each process that was
# orphaned to it and is still there, "PID STATE" a line (Z: a zombie), then
# "done".  An orphan is this process's child from the moment its parent has
# ended, so each one left is there when the waited-for COMMAND has gone.
import ctypes, os, subprocess, sys
mode, runs, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
if mode == "subreaper":
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"children_left: prctl: {os.strerror(ctypes.get_errno())}")
elif os.getpid() != 1:
    sys.exit("children_left: init: not the first process of a PID namespace")
for _ in range(runs):
    status = subprocess.run(command, stdout=subprocess.DEVNULL).returncode
    if status != 0:
        sys.exit(f"children_left: {command} exited {status}")
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/children") as f:
        for pid in f.read().split():
            try:
                with open(f"/proc/{pid}/stat") as s:
                    print(pid, s.read().rsplit(")", 1)[1].split()[0])
            except OSError:  # gone since: it was no zombie, and is no one's now
                print(pid, "gone")
print("done", flush=True)
