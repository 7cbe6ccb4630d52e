#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A MooseFS cluster on one machine, on the hosts of namespace_hosts.py.

The server host runs the master and one chunkserver, which keeps its chunks
in a memory filesystem of the host's own; each client host has its own
mfsmount of the filesystem at the same path, which no other host (and not
the machine itself) sees. MooseFS's configuration and data are all in the
rig's state folder: each host has that folder's copies bound over /etc/mfs
and /var/lib/mfs.

    moosefs_cluster.py run [--defaults] -- COMMAND...   start, run COMMAND, stop
    moosefs_cluster.py start [--defaults]               start; prints the state dir
    moosefs_cluster.py exec STATE HOST -- COMMAND...    run COMMAND on a host
    moosefs_cluster.py stop STATE                       stop what start started

Needs root, /dev/fuse, and Debian's moosefs-master, moosefs-chunkserver,
moosefs-client, moosefs-cli, iproute2, util-linux and procps.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from namespace_hosts import (CLIENTS, SERVER_ADDRESS, SUBNET, ClusterError,  # noqa: E402,F401
                             Hosts, check_prerequisites, main)

# What keeps the data written under the lock safe between hosts.
SAFE_MOUNT_OPTIONS = ("mfscachemode=DIRECT",)

# How long the master keeps the session of a client that went away, and with
# it the client's locks: 86,400 s (a day) by default, and 60 s at the least.
# An mfsmount ended by SIGTERM goes away so too, with its mount. With 60 s
# the locks passed on 118 to 128 s after the client went: the master ends
# such sessions later than the setting alone says.
PROMPT_SESSION_SUSTAIN_TIME = 60

# Daemons of a test rig neither renice themselves above the machine's other
# work nor shield themselves from its OOM killer, as they do by default.
DAEMON_SETTINGS = """\
WORKING_USER = root
WORKING_GROUP = root
NICE_LEVEL = 0
DISABLE_OOM_KILLER = 0
LOCK_MEMORY = 0
"""
MASTER_CONFIGURATION = DAEMON_SETTINGS + """\
DATA_PATH = /var/lib/mfs/master
EXPORTS_FILENAME = /etc/mfs/mfsexports.cfg
TOPOLOGY_FILENAME = /etc/mfs/mfstopology.cfg
MATOML_LISTEN_HOST = {server}
MATOCS_LISTEN_HOST = {server}
MATOCL_LISTEN_HOST = {server}
SESSION_SUSTAIN_TIME = {sustain}
"""
CHUNKSERVER_CONFIGURATION = DAEMON_SETTINGS + """\
DATA_PATH = /var/lib/mfs/chunkserver
HDD_CONF_FILENAME = /etc/mfs/mfshdd.cfg
MASTER_HOST = {server}
BIND_HOST = {server}
CSSERV_LISTEN_HOST = {server}
"""
CHUNKS = "/var/lib/mfs/chunks"
CHUNKS_SIZE = "1g"
# Every client may mount all of it, as root.
EXPORTS = "*  /  rw,alldirs,admin,maproot=0:0\n"
EMPTY_METADATA = b"MFSM NEW"

# The pids of a host's processes that wait in fcntl(F_SETLKW) (syscall 72,
# command 7) for their FUSE server's answer.
WAITING_IN_FUSE = """
import os
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/syscall") as s, open(f"/proc/{pid}/wchan") as w:
            call, waits_for = s.read().split(), w.read()
    except OSError:
        continue
    if call[0] == "72" and call[2] == "0x7" and waits_for == "request_wait_answer":
        print(pid)
"""


class Cluster(Hosts):
    """The master and a chunkserver on the server host, the filesystem
    mounted on c1, c2, c3 by mfsmount. safe: the mount options that keep
    data written under the lock safe (SAFE_MOUNT_OPTIONS); prompt: the master
    ends the session of a client that went away after
    PROMPT_SESSION_SUSTAIN_TIME seconds, not a day; mount_options come on
    top (mfscachemode=AUTO is mfsmount's default)."""

    name = "MooseFS"

    def __init__(self, state=None, safe=True, prompt=False, mount_options=None, tied=True):
        super().__init__(state=state, tied=tied)
        self.safe = safe
        self.sustain = PROMPT_SESSION_SUSTAIN_TIME if prompt else 86400
        self.mount_options = list(SAFE_MOUNT_OPTIONS if safe else ())
        self.mount_options += list(mount_options or ())

    def prerequisites(self):
        check_prerequisites(("mfsmaster", "mfschunkserver", "mfsmount", "mfscli"),
                            "moosefs-master moosefs-chunkserver moosefs-client moosefs-cli")

    def host_folders(self, host, home):
        etc = os.path.join(home, "etc")
        os.makedirs(etc)
        if host == "server":
            files = {"mfsmaster.cfg": MASTER_CONFIGURATION, "mfsexports.cfg": EXPORTS,
                     "mfstopology.cfg": "", "mfshdd.cfg": f"{CHUNKS}\n",
                     "mfschunkserver.cfg": CHUNKSERVER_CONFIGURATION}
            for name, text in files.items():
                with open(os.path.join(etc, name), "w") as f:
                    f.write(text.format(server=SERVER_ADDRESS, sustain=self.sustain))
            for folder in ("master", "chunkserver", "chunks"):
                os.makedirs(os.path.join(home, "lib", folder))
            with open(os.path.join(home, "lib", "master", "metadata.mfs"), "wb") as f:
                f.write(EMPTY_METADATA)
        return {etc: "/etc/mfs", "lib": "/var/lib/mfs"}

    def start_filesystem(self):
        # The chunks in memory, in a mount that ends with the host.
        self.run("server", ["mount", "-t", "tmpfs", "-o", f"size={CHUNKS_SIZE}",
                            "openlock-cluster-chunks", CHUNKS])
        self.start_master()
        self.daemon("mfschunkserver", "start")
        self.until(lambda: self.chunkservers() > 0, "the chunkserver to join the master")
        for host in CLIENTS:
            self.mount_filesystem(host)
        # One copy of each chunk: there is one chunkserver to keep it.
        self.run("c1", ["mfssetgoal", "-r", "1", self.mount], capture_output=True)

    def start_master(self, *flags):
        self.daemon("mfsmaster", *flags, "start")

    def mount_filesystem(self, host):
        options = ",".join(["mfsnice=0", *self.mount_options])
        self.run(host, ["mfsmount", self.mount, "-H", SERVER_ADDRESS, "-o", options],
                 capture_output=True)

    def daemon(self, *args):
        """Starts a daemon on the server host, which goes to the background
        once it runs; what it says before that goes to the host's log."""
        with open(os.path.join(self.home("server"), "daemons.log"), "a") as log:
            self.run("server", list(args), stdout=log, stderr=log)

    def cli(self, *sections):
        return self.run("server", ["mfscli", "-H", SERVER_ADDRESS, "-n", "-p", "-s", "\t",
                                   *sections], capture_output=True, text=True).stdout

    def chunkservers(self):
        """How many chunkservers the master has."""
        lines = self.run("server", ["mfscli", "-H", SERVER_ADDRESS, "-n", "-p", "-s", "\t",
                                    "-SCS"], check=False, capture_output=True, text=True)
        return sum(1 for line in lines.stdout.splitlines()
                   if line.startswith(f"chunk servers:\t{SERVER_ADDRESS}\t"))

    # --- what the server knows

    def acquired_locks(self):
        """The locks the master has granted: (client address, pid as that
        client host numbers it, kind) tuples."""
        locks = []
        for line in self.cli("-SAL").splitlines():
            fields = line.split("\t")
            if fields[0] == "acquired locks:" and len(fields) >= 11:
                locks.append((fields[3], int(fields[7]), fields[10]))
        return locks

    def waiting_pids(self):
        # The master lists the locks it granted, not the requests it holds
        # waiting: a request waits there while its process waits in
        # fcntl(F_SETLKW) for mfsmount's answer, and the master has granted
        # that process nothing.
        granted = {(address, pid) for address, pid, _ in self.acquired_locks()}
        pids = []
        for n, host in enumerate(CLIENTS, start=11):
            found = self.run(host, ["python3", "-c", WAITING_IN_FUSE], capture_output=True,
                             text=True).stdout
            pids += [int(pid) for pid in found.split()
                     if (f"{SUBNET}.{n}", int(pid)) not in granted]
        return pids

    def sessions(self):
        """The addresses of the clients that the master has a connection of."""
        return [line.split("\t")[2] for line in self.cli("-SMS").splitlines()
                if line.startswith("active mounts, parameters:\t")]

    # --- faults

    def end_client(self, host):
        """Ends the host's mfsmount with SIGTERM, as stopping it does, and
        waits until it is gone."""
        for pid in self.host_pids(host, "mfsmount"):
            self.run(host, ["kill", "-TERM", str(pid)], check=False)
        self.until(lambda: not self.host_pids(host, "mfsmount"), f"mfsmount on {host} to end")

    def crash_client(self, host):
        """Kills the host's mfsmount, as a crash of the host would end it."""
        self.kill_all(host, "mfsmount")
        self.run(host, ["umount", "-l", self.mount], check=False, capture_output=True)

    def restart_server(self):
        """Kills the master and starts it again."""
        self.kill_all("server", "mfsmaster")
        self.start_master("-a")


if __name__ == "__main__":
    sys.exit(main(Cluster, __doc__.split("\n\n")[0],
                  "MooseFS's own client defaults (mfscachemode=AUTO) in place of the options "
                  "that keep data safe"))
