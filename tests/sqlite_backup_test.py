#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Backups of a SQLite database in rollback-journal mode, taken under the
command's shared lock while writer processes write: `openlock -s DB cp DB
BACKUP` and `openlock -s DB sqlite3 DB '.backup BACKUP'`.  Every backup must
pass PRAGMA integrity_check and the writers' invariants, and no writer (each
with a 10 s busy timeout) may fail.  SQLite's own locks are POSIX record locks
on bytes of the database file, so the whole-file shared lock waits for a
write in progress to commit and keeps writers out until the copy is done.

Environment: OPENLOCK_TOOL (the program), OPENLOCK_TOOL_EMULATOR (what runs
it in a cross build).  Needs Debian's sqlite3 and python's sqlite3 module;
without them every test is skipped and the run exits with SKIPPED_STATUS.

OPENLOCK_SQLITE_UNLOCKED=1 takes the same backups without the lock, to see
by hand that the checks fail then; the test suite never sets it.
"""
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import sqlite3
except ImportError:  # a python built without it
    sqlite3 = None

TOOL = os.environ.get("OPENLOCK_TOOL")
TOOL_CMD = [*os.environ.get("OPENLOCK_TOOL_EMULATOR", "").split(), TOOL]
SQLITE3 = shutil.which("sqlite3")
UNLOCKED = os.environ.get("OPENLOCK_SQLITE_UNLOCKED") == "1"
DEADLINE = 30  # seconds before the test gives up on something that should happen
SKIPPED_STATUS = 77  # tests/CMakeLists.txt gives it to ctest as SKIP_RETURN_CODE

WRITERS = 4
ACCOUNTS = 200  # a row of about a page each, so that a transaction touches pages far apart
TOTAL = ACCOUNTS * 1000
BACKUPS = 10  # of each kind

SCHEMA = f"""
CREATE TABLE accounts(id INTEGER PRIMARY KEY, balance INTEGER NOT NULL, pad BLOB NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {ACCOUNTS})
  INSERT INTO accounts SELECT i, {TOTAL // ACCOUNTS}, randomblob(3000) FROM n;
CREATE TABLE counter(n INTEGER NOT NULL);
INSERT INTO counter VALUES (0);
CREATE TABLE log(id INTEGER PRIMARY KEY, account INTEGER NOT NULL, amount INTEGER NOT NULL);
"""

# Each line of the output must be as written: integrity, then both invariants.
CHECK = f"""
PRAGMA integrity_check;
SELECT 'sum ' || (SELECT sum(balance) FROM accounts);
SELECT 'log ' || ((SELECT count(*) FROM log) = (SELECT n FROM counter));
"""
CONSISTENT = f"ok\nsum {TOTAL}\nlog 1\n"


def writer(db):
    """Moves money between two accounts far apart, logs it and counts it, in
    one transaction, until stdin closes; says 'ready' after the first.  A
    pause between transactions lets the other writers in: SQLite's busy
    handler polls, and a writer that began again at once would keep the rest
    out for good."""
    con = sqlite3.connect(db, timeout=10, isolation_level=None)
    # No fsync: the locks, and what a copy can catch, are the same.
    con.execute("PRAGMA synchronous=OFF")
    rng = random.Random(os.getpid())
    first = True
    while not select.select([sys.stdin], [], [], 0)[0]:
        a, b = rng.sample(range(ACCOUNTS), 2)
        amount = rng.randint(1, 100)
        con.execute("BEGIN IMMEDIATE")
        con.execute("UPDATE accounts SET balance = balance - ? WHERE id = ?", (amount, a))
        con.execute("INSERT INTO log(account, amount) VALUES (?, ?)", (a, -amount))
        con.execute("UPDATE accounts SET balance = balance + ? WHERE id = ?", (amount, b))
        con.execute("INSERT INTO log(account, amount) VALUES (?, ?)", (b, amount))
        con.execute("UPDATE counter SET n = n + 2")
        con.execute("COMMIT")
        if first:
            print("ready", flush=True)
            first = False
        time.sleep(rng.uniform(0.001, 0.005))
    con.close()


def change_counter(db):
    """The file change counter of the database header, which every commit in
    rollback-journal mode moves on."""
    with open(db, "rb") as f:
        return os.pread(f.fileno(), 4, 24)


class SqliteBackup(unittest.TestCase):
    def setUp(self):
        if not SQLITE3:
            self.skipTest("sqlite3 not found (Debian: sqlite3)")
        if sqlite3 is None:
            self.skipTest("python has no sqlite3 module")
        self.dir = tempfile.mkdtemp(prefix="sqlite_backup.")
        self.addCleanup(shutil.rmtree, self.dir)
        self.db = os.path.join(self.dir, "app.db")
        self.sqlite(self.db, "PRAGMA journal_mode=DELETE;" + SCHEMA)

    def sqlite(self, db, sql):
        run = subprocess.run([SQLITE3, "-batch", db], input=sql, capture_output=True, text=True,
                             timeout=DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def start_writers(self):
        writers = []
        for _ in range(WRITERS):
            w = subprocess.Popen([sys.executable, __file__, "--writer", self.db],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            writers.append(w)
            self.addCleanup(lambda w=w: w.poll() is None and w.kill())
        for w in writers:
            ready, _, _ = select.select([w.stdout], [], [], DEADLINE)
            if not ready or w.stdout.readline() != "ready\n":
                w.kill()
                self.fail(f"a writer did not start: {w.communicate()[1]}")
        return writers

    def stop_writers(self, writers):
        for w in writers:
            w.stdin.close()
        for w in writers:
            status, err = w.wait(timeout=DEADLINE), w.stderr.read()
            w.stdout.close()
            w.stderr.close()
            self.assertEqual(status, 0, f"a writer failed: {err}")

    def backup(self, how, target):
        copy = {"cp": ["cp", self.db, target],
                ".backup": [SQLITE3, "-batch", self.db, f".backup {target}"]}[how]
        command = copy if UNLOCKED else [*TOOL_CMD, "-s", self.db, *copy]
        run = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE)
        return run.returncode, run.stderr

    def verdict(self, target):
        run = subprocess.run([SQLITE3, "-batch", "-readonly", target], input=CHECK,
                             capture_output=True, text=True, timeout=DEADLINE)
        return run.stdout + run.stderr

    def test_backups_under_the_shared_lock_are_consistent(self):
        writers = self.start_writers()
        failures = []
        for i in range(BACKUPS):
            for how in ("cp", ".backup"):
                # Only once the writers have committed since the last backup.
                seen, end = change_counter(self.db), time.monotonic() + DEADLINE
                while change_counter(self.db) == seen:
                    self.assertLess(time.monotonic(), end, "the writers stopped writing")
                    time.sleep(0.001)
                target = os.path.join(self.dir, f"backup-{i}{how}.db")
                status, err = self.backup(how, target)
                if status != 0:
                    failures.append(f"{how} #{i}: exit {status}: {err.strip()}")
                    continue
                got = self.verdict(target)
                if got != CONSISTENT:
                    failures.append(f"{how} #{i}: {got.strip()!r}")
        self.stop_writers(writers)
        commits = int(self.sqlite(self.db, "SELECT n FROM counter;")) // 2
        self.assertEqual(self.verdict(self.db), CONSISTENT)
        lock = "without the lock" if UNLOCKED else "under the lock"
        for how in ("cp", ".backup"):
            bad = sum(f.startswith(f"{how} #") for f in failures)
            print(f"{how} {lock}: {BACKUPS - bad} of {BACKUPS} consistent", file=sys.stderr)
        self.assertEqual(failures, [], f"{commits} commits")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--writer"]:
        writer(sys.argv[2])
        sys.exit(0)
    if not TOOL and not UNLOCKED:
        sys.exit("sqlite_backup_test.py: OPENLOCK_TOOL must name the openlock program")
    result = unittest.main(exit=False).result
    for test, reason in result.skipped:
        print(f"SKIPPED: {test.id()}: {reason}", file=sys.stderr)
    if not result.wasSuccessful() or not result.testsRun:
        sys.exit(1)
    if len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED_STATUS)
