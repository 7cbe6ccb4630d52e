# SPDX-License-Identifier: MIT
# The command that the tests of signals passed on run under openlock.
# argv: SIGNALS, comma-separated.  Blocks them, says "ready", then prints
# "NUMBER SENDER" for each that arrives, and ends after the last of them.
# Realtime signals queue, and the lowest pending is taken first, so a signal
# listed after another was sent after it.  Ends by itself once its parent
# (openlock) is gone, so that a failing test leaves nothing running.
import os, signal, sys
watched = [int(s) for s in sys.argv[1].split(",")]
signal.pthread_sigmask(signal.SIG_BLOCK, watched)
parent = os.getppid()
print("ready", flush=True)
while True:
    info = signal.sigtimedwait(watched, 1)
    if info is None:
        if os.getppid() != parent:
            sys.exit(9)
        continue
    print(info.si_signo, info.si_pid, flush=True)
    if info.si_signo == watched[-1]:
        break
