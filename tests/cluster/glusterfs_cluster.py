#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A GlusterFS cluster on one machine: a server host and client hosts, each a
network, mount and PID namespace of its own, joined by a bridge.

The server host runs glusterd and one brick; each client host has its own FUSE
mount of the volume at the same path, which no other host (and not the
machine itself) sees. Every host is the PID namespace of one `unshare`d init
process: killing that process ends everything the host started, its mount
and its network with it. Under a test the hosts are also tied to the test's
process (PR_SET_PDEATHSIG), so a test that dies takes its cluster along.

    glusterfs_cluster.py run [--defaults] -- COMMAND...   start, run COMMAND, stop
    glusterfs_cluster.py start [--defaults]               start; prints the state dir
    glusterfs_cluster.py exec STATE HOST -- COMMAND...    run COMMAND on a host
    glusterfs_cluster.py stop STATE                       stop what start started

Needs root, /dev/fuse, and Debian's glusterfs-server, glusterfs-client,
iproute2 and util-linux.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VOLUME = "locks"
SUBNET = "10.77.0"  # only ever the addresses of this cluster's own hosts
SERVER_ADDRESS = f"{SUBNET}.1"
CLIENTS = ("c1", "c2", "c3")
DEADLINE = 30  # seconds for any one step of starting or stopping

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

HOST_SETUP = """
set -e
mount -t tmpfs openlock-cluster /run
mount --bind "$1/log" /var/log/glusterfs
if [ -d "$1/lib" ]; then mount --bind "$1/lib" /var/lib/glusterd; fi
ip link set lo up
echo ready
exec python3 -c "$REAPER"
"""
# The host's init: it reaps whatever the host's daemons leave to it, so that a
# process that ended is gone rather than a zombie that still looks alive.
REAPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.1)
"""


class ClusterError(RuntimeError):
    pass


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _check_prerequisites():
    if os.geteuid() != 0:
        raise ClusterError("the cluster needs root (network and mount namespaces, FUSE)")
    missing = [tool for tool in ("glusterd", "gluster", "glusterfs", "unshare", "nsenter", "ip")
               if shutil.which(tool) is None]
    if missing:
        raise ClusterError(f"not found: {', '.join(missing)} (Debian: glusterfs-server "
                           "glusterfs-client iproute2 util-linux)")
    if not os.path.exists("/dev/fuse"):
        raise ClusterError("/dev/fuse is missing: FUSE mounts cannot be made here")


class Cluster:
    """One server host, client hosts c1, c2, c3. `mount` is the volume's path
    on every client host. safe: the options that keep data written under the
    lock safe (SAFE_VOLUME_OPTIONS, SAFE_MOUNT_OPTIONS); volume_options and
    mount_options come on top."""

    def __init__(self, state=None, safe=True, volume_options=None, mount_options=None,
                 tied=True):
        self.state = state
        self.safe = safe
        self.volume_options = dict(volume_options or {})
        self.mount_options = mount_options or (SAFE_MOUNT_OPTIONS if safe else ("defaults",))
        self.tied = tied
        self.pids = {}  # host -> pid of its init, as this machine numbers it
        self.unshares = []  # the unshare processes this object started, to reap
        self.mount = None

    # --- starting and stopping

    def start(self):
        _check_prerequisites()
        self.state = self.state or tempfile.mkdtemp(prefix="openlock-cluster-")
        self.mount = os.path.join(self.state, "mnt")
        os.makedirs(self.mount, exist_ok=True)
        try:
            for host in ("server", *CLIENTS):
                self._start_host(host)
            self._wire()
            self._start_volume()
            for host in CLIENTS:
                self.mount_volume(host)
            self._save()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Kills every host's init, which ends all it ran; waits until each is
        gone. Safe to call more than once."""
        for host, pid in list(self.pids.items()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        end = time.monotonic() + DEADLINE
        for host, pid in list(self.pids.items()):
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        break
                except ChildProcessError:  # not ours: started by `start`
                    pass
                time.sleep(0.01)
            del self.pids[host]
        for proc in self.unshares:  # each ends with its init
            proc.kill()
            proc.communicate()
        self.unshares.clear()
        if self.state and os.path.isdir(self.state):
            shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _start_host(self, host):
        home = os.path.join(self.state, host)
        os.makedirs(os.path.join(home, "log"))
        if host == "server":
            shutil.copytree("/var/lib/glusterd", os.path.join(home, "lib"), symlinks=True)
            os.makedirs(os.path.join(home, "dumps"))
            os.makedirs(os.path.join(home, "brick"))
        # unshare forks the init; --kill-child ties that init to unshare.
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
             "--", "sh", "-c", HOST_SETUP, "sh", home],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, REAPER=REAPER),
            preexec_fn=_die_with_parent if self.tied else None, start_new_session=not self.tied)
        line = proc.stdout.readline()
        if line != "ready\n":
            proc.kill()
            raise ClusterError(f"host {host} did not start: {proc.stderr.read().strip()}")
        self.unshares.append(proc)
        self.pids[host] = int(subprocess.check_output(
            ["pgrep", "-P", str(proc.pid)], text=True).split()[0])

    def _wire(self):
        server = self.pids["server"]
        self.run("server", ["ip", "link", "add", "br0", "type", "bridge"])
        self.run("server", ["ip", "addr", "add", f"{SERVER_ADDRESS}/24", "dev", "br0"])
        self.run("server", ["ip", "link", "set", "br0", "up"])
        for n, host in enumerate(CLIENTS, start=11):
            subprocess.run(["ip", "link", "add", f"to-{host}", "netns", str(server), "type", "veth",
                            "peer", "name", "eth0", "netns", str(self.pids[host])], check=True)
            self.run("server", ["ip", "link", "set", f"to-{host}", "master", "br0", "up"])
            self.run(host, ["ip", "addr", "add", f"{SUBNET}.{n}/24", "dev", "eth0"])
            self.run(host, ["ip", "link", "set", "eth0", "up"])

    def _start_volume(self):
        self.run("server", ["glusterd", "-p", "/run/glusterd.pid"])
        self._until(lambda: self.run("server", ["gluster", "pool", "list"], check=False,
                                     capture_output=True).returncode == 0, "glusterd to answer")
        brick = os.path.join(self.state, "server", "brick")
        self.gluster("volume", "create", VOLUME, f"{SERVER_ADDRESS}:{brick}", "force")
        options = {"server.statedump-path": os.path.join(self.state, "server", "dumps")}
        if self.safe:
            options.update(SAFE_VOLUME_OPTIONS)
        options.update(self.volume_options)
        for key, value in options.items():
            self.gluster("volume", "set", VOLUME, key, value)
        self.gluster("volume", "start", VOLUME)

    def mount_volume(self, host):
        options = ",".join(self.mount_options)
        self._until(lambda: self.run(host, ["mount", "-t", "glusterfs", "-o", options,
                                            f"{SERVER_ADDRESS}:/{VOLUME}", self.mount],
                                     check=False, capture_output=True).returncode == 0,
                    f"the volume to mount on {host}")

    def _save(self):
        with open(os.path.join(self.state, "cluster.json"), "w") as f:
            json.dump({"pids": self.pids, "mount": self.mount}, f)

    @classmethod
    def attach(cls, state):
        """The cluster that `start` left running in STATE."""
        with open(os.path.join(state, "cluster.json")) as f:
            saved = json.load(f)
        cluster = cls(state=state, tied=False)
        cluster.pids, cluster.mount = saved["pids"], saved["mount"]
        return cluster

    @staticmethod
    def _until(ready, what):
        end = time.monotonic() + DEADLINE
        while not ready():
            if time.monotonic() > end:
                raise ClusterError(f"gave up waiting for {what}")
            time.sleep(0.05)

    # --- running things on hosts

    def command(self, host, args):
        """args, to run on host: in its network, mounts and PIDs."""
        return ["nsenter", "-t", str(self.pids[host]), "-n", "-m", "-p", f"--wdns={os.getcwd()}", "--", *args]

    def run(self, host, args, check=True, **kwargs):
        kwargs.setdefault("timeout", DEADLINE)
        return subprocess.run(self.command(host, args), check=check, **kwargs)

    def popen(self, host, args, **kwargs):
        return subprocess.Popen(self.command(host, args), **kwargs)

    def gluster(self, *args):
        return self.run("server", ["gluster", "--mode=script", *args], capture_output=True,
                        text=True).stdout

    def path(self, name):
        """name on the volume, as every client host sees it."""
        return os.path.join(self.mount, name)

    def host_pids(self, host, name):
        """The pids of the processes called name on host, as the host numbers them."""
        found = self.run(host, ["pgrep", "-x", name], check=False, capture_output=True, text=True)
        return [int(pid) for pid in found.stdout.split()]

    # --- what the server knows

    def lock_table(self):
        """The brick's record locks, from a statedump: (state, type, pid)
        tuples, state being ACTIVE or BLOCKED and pid as the client host
        numbers it."""
        dumps = os.path.join(self.state, "server", "dumps")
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

    def wait_until_blocked(self, pid, deadline=DEADLINE):
        """True once the server holds a waiting lock request of pid."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if any(state == "BLOCKED" and p == pid for state, _, p in self.lock_table()):
                return True
            time.sleep(0.05)
        return False

    # --- faults

    def crash_client(self, host):
        """Kills the host's FUSE client, as a crash of the host would end it."""
        for pid in self.host_pids(host, "glusterfs"):
            self.run(host, ["kill", "-KILL", str(pid)])
        self.run(host, ["umount", "-l", self.mount], check=False, capture_output=True)

    def cut_off(self, host):
        """Drops every packet to and from host, so nothing it sent is answered."""
        self.run(host, ["nft", "-f", "-"], text=True, input=(
            "table inet openlock_cut {\n"
            "  chain input { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
            "  chain output { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
            "}\n"))

    def reconnect(self, host):
        self.run(host, ["nft", "delete", "table", "inet", "openlock_cut"])

    def restart_bricks(self):
        """Kills the brick process and starts it again, as a server restart does."""
        for pid in self.host_pids("server", "glusterfsd"):
            self.run("server", ["kill", "-KILL", str(pid)])
        self._until(lambda: not self.host_pids("server", "glusterfsd"), "the brick to stop")
        self.gluster("volume", "start", VOLUME, "force")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="verb", required=True)
    for verb in ("run", "start"):
        p = sub.add_parser(verb)
        p.add_argument("--defaults", action="store_true",
                       help="GlusterFS's own defaults, which lose updates, in place of "
                            "the options that keep data safe")
        if verb == "run":
            p.add_argument("command", nargs=argparse.REMAINDER)
    p = sub.add_parser("exec")
    p.add_argument("state")
    p.add_argument("host", choices=("server", *CLIENTS))
    p.add_argument("command", nargs=argparse.REMAINDER)
    p = sub.add_parser("stop")
    p.add_argument("state")
    args = parser.parse_args()
    command = [a for a in getattr(args, "command", []) if a != "--"] or None

    try:
        if args.verb == "run":
            with Cluster(safe=not args.defaults) as cluster:
                env = dict(os.environ, OPENLOCK_CLUSTER=cluster.state)
                print(f"cluster up: volume {VOLUME} mounted at {cluster.mount} on "
                      f"{', '.join(CLIENTS)}; state in {cluster.state}", file=sys.stderr)
                return subprocess.run(command or [os.environ.get("SHELL", "sh")], env=env).returncode
        if args.verb == "start":
            cluster = Cluster(safe=not args.defaults, tied=False).start()
            print(cluster.state)
            return 0
        cluster = Cluster.attach(args.state)
        if args.verb == "exec":
            return subprocess.run(cluster.command(args.host, command or ["sh"])).returncode
        cluster.stop()
        return 0
    except (ClusterError, subprocess.CalledProcessError, OSError) as e:
        print(f"glusterfs_cluster: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
