#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A GlusterFS cluster on one machine, on the hosts of namespace_hosts.py.

The server host runs glusterd and one brick; each client host has its own FUSE
mount of the volume at the same path, which no other host (and not the
machine itself) sees.

    glusterfs_cluster.py run [--defaults] -- COMMAND...   start, run COMMAND, stop
    glusterfs_cluster.py start [--defaults]               start; prints the state dir
    glusterfs_cluster.py exec STATE HOST -- COMMAND...    run COMMAND on a host
    glusterfs_cluster.py stop STATE                       stop what start started

Needs root, /dev/fuse, and Debian's glusterfs-server, glusterfs-client,
iproute2, util-linux and procps.
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from namespace_hosts import (CLIENTS, SERVER_ADDRESS, ClusterError, Hosts,  # noqa: E402,F401
                             check_prerequisites, main)

VOLUME = "locks"

# What keeps the data written under the lock safe between hosts. The caches
# let a host read data older than the last write another host made under the
# lock, or hold its own writes back past its unlock; strict-locks keeps a
# descriptor that lost its lock (its host was cut off, or the server
# restarted) from being reopened without it, so that its holder cannot go on
# writing while another host holds the lock.
SAFE_VOLUME_OPTIONS = {
    "client.strict-locks": "on",
    "performance.write-behind": "off",
    "performance.flush-behind": "off",
    "performance.quick-read": "off",
    "performance.io-cache": "off",
    "performance.read-ahead": "off",
    "performance.readdir-ahead": "off",
    "performance.stat-prefetch": "off",
    "performance.open-behind": "off",
    "performance.nl-cache": "off",
}
SAFE_MOUNT_OPTIONS = ("direct-io-mode=enable",)

# How soon the server gives up on a host that no longer answers, and with it
# that host's locks (by default after about 42 s), and how soon a client gives
# up on the server.
PROMPT_TAKEOVER_OPTIONS = {
    "server.keepalive-time": "2",
    "server.keepalive-interval": "1",
    "server.keepalive-count": "2",
    "server.tcp-user-timeout": "4",
    "network.ping-timeout": "4",
}


class Cluster(Hosts):
    """glusterd and one brick on the server host, the volume mounted on c1,
    c2, c3. safe: the options that keep data written under the lock safe
    (SAFE_VOLUME_OPTIONS, SAFE_MOUNT_OPTIONS); prompt: the server gives up on
    a host that no longer answers within seconds (PROMPT_TAKEOVER_OPTIONS);
    volume_options and mount_options come on top."""

    name = "GlusterFS"

    def __init__(self, state=None, safe=True, prompt=False, volume_options=None,
                 mount_options=None, tied=True):
        super().__init__(state=state, tied=tied)
        self.safe = safe
        self.volume_options = dict(PROMPT_TAKEOVER_OPTIONS if prompt else {})
        self.volume_options.update(volume_options or {})
        self.mount_options = mount_options or (SAFE_MOUNT_OPTIONS if safe else ("defaults",))

    def prerequisites(self):
        check_prerequisites(("glusterd", "gluster", "glusterfs"),
                            "glusterfs-server glusterfs-client")

    def host_folders(self, host, home):
        if host == "server":
            shutil.copytree("/var/lib/glusterd", os.path.join(home, "lib"), symlinks=True)
            os.makedirs(os.path.join(home, "dumps"))
            os.makedirs(os.path.join(home, "brick"))
            return {"log": "/var/log/glusterfs", "lib": "/var/lib/glusterd"}
        return {"log": "/var/log/glusterfs"}

    def start_filesystem(self):
        self.run("server", ["glusterd", "-p", "/run/glusterd.pid"])
        self.until(lambda: self.run("server", ["gluster", "pool", "list"], check=False,
                                    capture_output=True).returncode == 0, "glusterd to answer")
        brick = os.path.join(self.home("server"), "brick")
        self.gluster("volume", "create", VOLUME, f"{SERVER_ADDRESS}:{brick}", "force")
        options = {"server.statedump-path": os.path.join(self.home("server"), "dumps")}
        if self.safe:
            options.update(SAFE_VOLUME_OPTIONS)
        options.update(self.volume_options)
        for key, value in options.items():
            self.gluster("volume", "set", VOLUME, key, value)
        self.gluster("volume", "start", VOLUME)
        for host in CLIENTS:
            self.mount_volume(host)

    def mount_volume(self, host):
        options = ",".join(self.mount_options)
        self.until(lambda: self.run(host, ["mount", "-t", "glusterfs", "-o", options,
                                           f"{SERVER_ADDRESS}:/{VOLUME}", self.mount],
                                    check=False, capture_output=True).returncode == 0,
                   f"the volume to mount on {host}")

    def gluster(self, *args):
        return self.run("server", ["gluster", "--mode=script", *args], capture_output=True,
                        text=True).stdout

    # --- what the server knows

    def lock_table(self):
        """The brick's record locks, from a statedump: (state, type, pid)
        tuples, state being ACTIVE or BLOCKED and pid as the client host
        numbers it."""
        dumps = os.path.join(self.home("server"), "dumps")
        for name in os.listdir(dumps):
            os.unlink(os.path.join(dumps, name))
        self.gluster("volume", "statedump", VOLUME)
        entries = []
        for name in os.listdir(dumps):
            with open(os.path.join(dumps, name)) as f:
                for line in f:
                    m = re.match(r"posixlk\.posixlk\[\d+\]\((\w+)\)=type=(\w+),.*?pid = (-?\d+)",
                                 line)
                    if m:
                        entries.append((m.group(1), m.group(2), int(m.group(3))))
        return entries

    def waiting_pids(self):
        return [pid for state, _, pid in self.lock_table() if state == "BLOCKED"]

    # --- faults

    def crash_client(self, host):
        """Kills the host's FUSE client, as a crash of the host would end it."""
        self.kill_all(host, "glusterfs")
        self.run(host, ["umount", "-l", self.mount], check=False, capture_output=True)

    def restart_server(self):
        """Kills the brick process and starts it again, as a server restart does."""
        self.kill_all("server", "glusterfsd")
        self.gluster("volume", "start", VOLUME, "force")


if __name__ == "__main__":
    sys.exit(main(Cluster, __doc__.split("\n\n")[0],
                  "GlusterFS's own defaults, which lose updates, in place of the options that "
                  "keep data safe"))
