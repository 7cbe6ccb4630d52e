# SPDX-License-Identifier: MIT
"""The history of turns at a lock (cluster_worker turns), and what it tells
when an update is lost.

Each turn is one line, "HOST PID GRANTED LETGO CLOSED READ WRITTEN", the
times on the CLOCK_MONOTONIC that every namespace host shares. In the order
the lock was granted, each turn should read what the turn before it wrote.
Where one did not, the history tells which fault it was:

- a double holder: the turn was granted before another process's turn let
  go, so two processes held the lock at once (a lock fault);
- a stale read: the turns held the lock one after the other, and the later
  one read a value other than the last one written under the lock, an older
  one (a data fault);
- a torn record: the record's lines disagreed.
"""
from dataclasses import dataclass


@dataclass(frozen=True)
class Turn:
    host: str
    pid: int
    granted: int
    letgo: int
    closed: int
    read: int  # -1: torn
    written: int

    @property
    def holder(self):
        return (self.host, self.pid)


def parse(text):
    """The turns in cluster_worker turns' output."""
    turns = []
    for line in text.splitlines():
        host, pid, *numbers = line.split()
        turns.append(Turn(host, int(pid), *map(int, numbers)))
    return turns


@dataclass
class Verdict:
    turns: int
    lost: int  # updates the final value lacks
    double_holders: list  # (index of the turn, index of the turn it overlapped)
    stale_reads: list  # index of the turn
    torn: list
    ordered: list  # the turns, in the order the lock was granted

    @property
    def faults(self):
        return sorted({i for i, _ in self.double_holders} | set(self.stale_reads)
                      | set(self.torn))

    def summary(self):
        return (f"{self.turns} turns: {self.lost} updates lost, {len(self.double_holders)} "
                f"double holders, {len(self.stale_reads)} stale reads, {len(self.torn)} torn "
                f"records")

    def around(self, index, before=3, after=2):
        """The turns around ordered[index], one line each, times in µs from
        the first one shown."""
        first = max(0, index - before)
        shown = self.ordered[first:index + after + 1]
        zero = shown[0].granted
        lines = [f"  {'':2} {'host':4} {'pid':>7} {'granted':>10} {'let go':>10} {'closed':>10} "
                 f"{'read':>7} {'wrote':>7}  (µs)"]
        for n, t in enumerate(shown, start=first):
            lines.append(f"  {'>>' if n == index else '':2} {t.host:4} {t.pid:>7} "
                         f"{(t.granted - zero) / 1e3:>10.0f} {(t.letgo - zero) / 1e3:>10.0f} "
                         f"{(t.closed - zero) / 1e3:>10.0f} {t.read:>7} {t.written:>7}")
        return "\n".join(lines)

    def report(self, limit=5):
        """The summary, then the turns around each of the first faults."""
        parts = [self.summary()]
        for index in self.faults[:limit]:
            kind = ("double holder" if any(i == index for i, _ in self.double_holders)
                    else "stale read" if index in self.stale_reads
                    else "torn record")
            parts.append(f"turn {index}, {kind}:\n{self.around(index)}")
        return "\n".join(parts)


def judge(turns, start=None, final=None):
    """The verdict on turns. start: the value before the first turn (by
    default what the first turn read); final: the value left once all ended
    (by default what the last turn wrote)."""
    ordered = sorted(turns, key=lambda t: t.granted)
    verdict = Verdict(len(ordered), 0, [], [], [], ordered)
    if not ordered:
        return verdict
    if start is None:
        start = max(ordered[0].read, 0)
    if final is None:
        final = ordered[-1].written
    verdict.lost = len(ordered) - (final - start)
    # Each process's turn that let go last so far: a turn granted before
    # another process's lets go overlaps it. What a turn should read is what
    # the turn that let go last before it wrote, which around two holders at
    # once need not be the one granted just before it.
    last = {}
    for i, t in enumerate(ordered):
        for holder, j in last.items():
            if holder != t.holder and t.granted < ordered[j].letgo:
                verdict.double_holders.append((i, j))
                break
        before = max(last.values(), key=lambda j: ordered[j].letgo) if last else None
        expected = start if before is None else ordered[before].written
        # Turns that let go before this one was granted overlap no later one
        # (a turn in a process of its own each time would keep them all).
        for holder in [h for h, j in last.items() if j != before and ordered[j].letgo < t.granted]:
            del last[holder]
        if t.read == -1:
            verdict.torn.append(i)
        elif t.read != expected:
            # Older, or (after a stale write) one that a cache kept.
            verdict.stale_reads.append(i)
        last[t.holder] = i
    # A read beside another holder is that holder's fault, not the data's.
    overlapping = {n for pair in verdict.double_holders for n in pair}
    verdict.stale_reads = [i for i in verdict.stale_reads if i not in overlapping]
    return verdict
