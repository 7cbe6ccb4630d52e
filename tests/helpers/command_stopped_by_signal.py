# SPDX-License-Identifier: MIT
# The command that the tests of forwarded signals run under openlock.
# argv: FILE SIGNALS, comma-separated numbers.  Says "ready", its pid, and
# whether a descriptor of FILE is open in it (True or False), then waits; the
# first of SIGNALS to arrive it names ("got SIGTERM") and exits 3.
import os, signal, sys
def stop(sig, frame):
    print('got', signal.Signals(sig).name, flush=True)
    sys.exit(3)
for sig in [int(s) for s in sys.argv[2].split(",")]:
    signal.signal(sig, stop)
fds = []
for n in os.listdir('/proc/self/fd'):
    try:
        fds.append(os.readlink(f'/proc/self/fd/{n}'))
    except OSError:  # the listing's own descriptor, gone by now
        pass
print('ready', os.getpid(), sys.argv[1] in fds, flush=True)
signal.pause()
