#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A CephFS cluster on one machine, on the hosts of namespace_hosts.py.

The server host runs one monitor, one OSD that keeps its objects in memory
and one metadata server (MDS), with no authentication and pools of one copy;
each client host has its own ceph-fuse mount of the filesystem at the same
path, which no other host (and not the machine itself) sees. Ceph's
configuration, data, logs and crash reports are all in the rig's state
folder: each host has that folder's copies bound over /etc/ceph,
/var/lib/ceph and /var/log/ceph.

    cephfs_cluster.py run [--defaults] -- COMMAND...   start, run COMMAND, stop
    cephfs_cluster.py start [--defaults]               start; prints the state dir
    cephfs_cluster.py exec STATE HOST -- COMMAND...    run COMMAND on a host
    cephfs_cluster.py stop STATE                       stop what start started

Needs root, /dev/fuse, and Debian's ceph-mon, ceph-osd, ceph-mds, ceph-fuse,
ceph-common, iproute2, util-linux and procps.
"""
import json
import os
import re
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from namespace_hosts import (CLIENTS, SERVER_ADDRESS, ClusterError, Hosts,  # noqa: E402,F401
                             check_prerequisites, main)

FILESYSTEM = "locks"

# What keeps the data written under the lock safe between hosts: ceph-fuse
# otherwise lets the kernel cache pages of a file, which another host's write
# under the lock does not dependably invalidate, so a host may read old data.
# Without its own object cache too, since with it two hosts taking turns on a
# file stalled for good in 7 of 8 tries of up to 10 trials of 500 turns: the
# holder's write waited for caps that the cache had already handed back, holding the
# lock while the other host waited.
SAFE_CLIENT_OPTIONS = {"fuse disable pagecache": "true", "client oc": "false"}

# How soon the MDS gives up on a client that no longer answers, and with it
# the client's locks: by default after 300 s. Ceph takes nothing below 30.
PROMPT_TAKEOVER_SETTINGS = {"session_timeout": "30", "session_autoclose": "30"}

CONFIGURATION = """\
[global]
fsid = {fsid}
mon host = {server}
auth cluster required = none
auth service required = none
auth client required = none
ms bind ipv6 = false
mon allow pool size one = true
mon warn on pool no redundancy = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = 536870912
[client]
{client}
"""


class Cluster(Hosts):
    """A monitor, an OSD and an MDS on the server host, the filesystem mounted
    on c1, c2, c3 by ceph-fuse. safe: the client options that keep data
    written under the lock safe (SAFE_CLIENT_OPTIONS); prompt: the MDS gives
    up on a client that no longer answers after 30 s, not 300 s
    (PROMPT_TAKEOVER_SETTINGS); client_options come on top."""

    name = "CephFS"

    def __init__(self, state=None, safe=True, prompt=False, client_options=None, tied=True):
        super().__init__(state=state, tied=tied)
        self.safe = safe
        self.prompt = prompt
        self.fsid = str(uuid.uuid4())
        self.client_options = dict(SAFE_CLIENT_OPTIONS if safe else {})
        self.client_options.update(client_options or {})

    def prerequisites(self):
        check_prerequisites(("ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph",
                             "monmaptool"),
                            "ceph-mon ceph-osd ceph-mds ceph-fuse ceph-common")

    def host_folders(self, host, home):
        # One configuration, the same on every host.
        etc = os.path.join(self.state, "etc")
        if not os.path.exists(etc):
            os.makedirs(etc)
            client = "\n".join(f"{key} = {value}" for key, value in self.client_options.items())
            with open(os.path.join(etc, "ceph.conf"), "w") as f:
                f.write(CONFIGURATION.format(fsid=self.fsid, server=SERVER_ADDRESS,
                                             client=client))
        return {etc: "/etc/ceph", "lib": "/var/lib/ceph", "log": "/var/log/ceph"}

    def start_filesystem(self):
        for host in ("server", *CLIENTS):
            self.run(host, ["mkdir", "-p", "/run/ceph", "/var/lib/ceph/crash",
                            "/var/lib/ceph/mon/ceph-a", "/var/lib/ceph/osd/ceph-0",
                            "/var/lib/ceph/mds/ceph-a"])
        monmap = os.path.join(self.home("server"), "monmap")
        self.run("server", ["monmaptool", "--create", "--fsid", self.fsid, "--addv", "a",
                            f"[v2:{SERVER_ADDRESS}:3300,v1:{SERVER_ADDRESS}:6789]", monmap],
                 capture_output=True)
        # Outside the server's namespace this fails and says nothing.
        self.run("server", ["ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap],
                 capture_output=True)
        self.daemon("ceph-mon", "-i", "a")
        osd = str(uuid.uuid4())
        number = self.ceph("osd", "new", osd).strip()
        self.run("server", ["ceph-osd", "-i", number, "--mkfs", "--osd-uuid", osd],
                 capture_output=True)
        self.daemon("ceph-osd", "-i", number)
        for pool in ("metadata", "data"):
            self.ceph("osd", "pool", "create", f"{FILESYSTEM}-{pool}", "8")
        self.ceph("fs", "new", FILESYSTEM, f"{FILESYSTEM}-metadata", f"{FILESYSTEM}-data")
        if self.prompt:
            for key, value in PROMPT_TAKEOVER_SETTINGS.items():
                self.ceph("fs", "set", FILESYSTEM, key, value)
        self.start_mds()
        for host in CLIENTS:
            self.mount_filesystem(host)

    def start_mds(self, replacing=None):
        self.daemon("ceph-mds", "-i", "a")
        self.until(lambda: self.active_mds() not in (None, replacing), "the MDS to be active")

    def active_mds(self):
        """The instance (gid) of the active MDS, or None."""
        status = json.loads(self.ceph("fs", "dump", "--format=json"))
        for fs in status["filesystems"]:
            for info in fs["mdsmap"]["info"].values():
                if info["state"] == "up:active":
                    return info["gid"]
        return None

    def mount_filesystem(self, host):
        # The id names the client to the MDS; a new mount under the id of one
        # the MDS still knows is refused until that one is gone.
        self.until(lambda: self.run(host, ["ceph-fuse", "--id", host, self.mount], check=False,
                                    capture_output=True).returncode == 0,
                   f"the filesystem to mount on {host}")

    def daemon(self, *args):
        """Starts a daemon on the server host, which goes to the background
        once it runs; what it says before that goes to the host's log."""
        with open(os.path.join(self.home("server"), "log", "daemons.log"), "a") as log:
            self.run("server", list(args), stdout=log, stderr=log)

    def ceph(self, *args):
        return self.run("server", ["ceph", "--connect-timeout", "10", *args],
                        capture_output=True, text=True).stdout

    # --- what the server knows

    def waiting_pids(self):
        # From the MDS's admin socket: a lock request that waits stays in
        # flight, its flag point saying so, until it is granted.
        ops = json.loads(self.run("server", ["ceph", "daemon", "mds.a", "dump_ops_in_flight"],
                                  capture_output=True, text=True).stdout)
        pids = []
        for op in ops.get("ops", []):
            m = re.search(r"setfilelock .*?pid (\d+)", op.get("description", ""))
            if m and "waiting" in op.get("type_data", {}).get("flag_point", ""):
                pids.append(int(m.group(1)))
        return pids

    # --- faults

    def crash_client(self, host):
        """Kills the host's ceph-fuse, as a crash of the host would end it."""
        self.kill_all(host, "ceph-fuse")
        self.run(host, ["umount", "-l", self.mount], check=False, capture_output=True)

    def restart_server(self):
        """Kills the only MDS and starts it again; returns once the new one is
        active, which the monitors tell only once they have seen the old one
        gone."""
        old = self.active_mds()
        self.kill_all("server", "ceph-mds")
        self.start_mds(replacing=old)


if __name__ == "__main__":
    sys.exit(main(Cluster, __doc__.split("\n\n")[0],
                  "Ceph's own client defaults, which lose updates, in place of the options "
                  "that keep data safe"))
