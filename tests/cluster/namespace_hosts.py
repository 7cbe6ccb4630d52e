# SPDX-License-Identifier: MIT
"""Hosts on one machine, for the cluster rigs: a server host and client hosts,
each a network, mount and PID namespace of its own, joined by a bridge.

Every host is the PID namespace of one `unshare`d init process: killing that
process ends everything the host started, its mounts and its network with it.
Under a test the hosts are also tied to the test's process
(PR_SET_PDEATHSIG), so a test that dies takes its hosts along. Each rig
(glusterfs_cluster.py, cephfs_cluster.py) is a `Hosts` that starts its
filesystem's daemons on the server host and mounts it on the clients.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SUBNET = "10.77.0"  # only ever the addresses of this rig's own hosts
SERVER_ADDRESS = f"{SUBNET}.1"
CLIENTS = ("c1", "c2", "c3")
DEADLINE = 30  # seconds for any one step of starting or stopping

# The host's own /run, then each "SOURCE TARGET" pair of $1 bound in place,
# so that whatever the daemons write to their usual folders lands in the
# rig's state folder and nowhere else.
HOST_SETUP = """
set -e
mount -t tmpfs openlock-cluster /run
for bind in $1; do
  case "$bind" in *=*) mkdir -p "${bind#*=}"; mount --bind "${bind%%=*}" "${bind#*=}";; esac
done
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


def check_prerequisites(tools, packages):
    """tools: the commands the rig runs; packages: the Debian packages they
    come in, for the message."""
    if os.geteuid() != 0:
        raise ClusterError("the cluster needs root (network and mount namespaces, FUSE)")
    missing = [tool for tool in (*tools, "unshare", "nsenter", "ip", "pgrep")
               if shutil.which(tool) is None]
    if missing:
        raise ClusterError(f"not found: {', '.join(missing)} (Debian: {packages} "
                           "iproute2 util-linux procps)")
    if not os.path.exists("/dev/fuse"):
        raise ClusterError("/dev/fuse is missing: FUSE mounts cannot be made here")


class Hosts:
    """The server host and client hosts c1, c2, c3. `mount` is the
    filesystem's path on every client host. A rig fills in `prerequisites`,
    `host_folders` and `start_filesystem`."""

    prefix = "openlock-cluster-"

    def __init__(self, state=None, tied=True):
        self.state = state
        self.tied = tied
        self.pids = {}  # host -> pid of its init, as this machine numbers it
        self.unshares = []  # the unshare processes this object started, to reap
        self.mount = None

    # --- what a rig supplies

    def prerequisites(self):
        raise NotImplementedError

    def host_folders(self, host, home):
        """Lays out what host needs in the state folder; returns {folder
        under home, or an absolute one: the path it stands in for on host}."""
        return {}

    def start_filesystem(self):
        raise NotImplementedError

    # --- starting and stopping

    def start(self):
        self.prerequisites()
        self.state = self.state or tempfile.mkdtemp(prefix=self.prefix)
        self.mount = os.path.join(self.state, "mnt")
        os.makedirs(self.mount, exist_ok=True)
        try:
            for host in ("server", *CLIENTS):
                self._start_host(host)
            self._wire()
            self.start_filesystem()
            self.save()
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

    def home(self, host):
        """host's own folder in the state folder."""
        return os.path.join(self.state, host)

    def _start_host(self, host):
        home = self.home(host)
        os.makedirs(home, exist_ok=True)
        binds = []
        for source, target in self.host_folders(host, home).items():
            os.makedirs(os.path.join(home, source), exist_ok=True)
            binds.append(f"{os.path.join(home, source)}={target}")
        # unshare forks the init; --kill-child ties that init to unshare.
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
             "--", "sh", "-c", HOST_SETUP, "sh", " ".join(binds)],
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

    def save(self):
        with open(os.path.join(self.state, "cluster.json"), "w") as f:
            json.dump({"pids": self.pids, "mount": self.mount}, f)

    @classmethod
    def attach(cls, state):
        """The rig that `start` left running in STATE."""
        with open(os.path.join(state, "cluster.json")) as f:
            saved = json.load(f)
        hosts = cls(state=state, tied=False)
        hosts.pids, hosts.mount = saved["pids"], saved["mount"]
        return hosts

    @staticmethod
    def until(ready, what, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while not ready():
            if time.monotonic() > end:
                raise ClusterError(f"gave up waiting for {what}")
            time.sleep(0.05)

    # --- running things on hosts

    def command(self, host, args):
        """args, to run on host: in its network, mounts and PIDs."""
        return ["nsenter", "-t", str(self.pids[host]), "-n", "-m", "-p", f"--wdns={os.getcwd()}",
                "--", *args]

    def run(self, host, args, check=True, **kwargs):
        """args, run on host; with check, a failure raises ClusterError with
        what the command said."""
        kwargs.setdefault("timeout", DEADLINE)
        done = subprocess.run(self.command(host, args), **kwargs)
        if check and done.returncode != 0:
            said = done.stderr or b""
            said = said.decode(errors="replace") if isinstance(said, bytes) else said
            raise ClusterError(f"on {host}: {' '.join(args)}: exit status {done.returncode}"
                               + (f": {said.strip()}" if said.strip() else ""))
        return done

    def popen(self, host, args, **kwargs):
        return subprocess.Popen(self.command(host, args), **kwargs)

    def path(self, name):
        """name on the filesystem, as every client host sees it."""
        return os.path.join(self.mount, name)

    def host_pids(self, host, name):
        """The pids of the processes called name on host, as the host numbers them."""
        found = self.run(host, ["pgrep", "-x", name], check=False, capture_output=True, text=True)
        return [int(pid) for pid in found.stdout.split()]

    def kill_all(self, host, name):
        """Kills every process called name on host and waits until they are gone."""
        for pid in self.host_pids(host, name):
            self.run(host, ["kill", "-KILL", str(pid)], check=False)
        self.until(lambda: not self.host_pids(host, name), f"{name} on {host} to end")

    # --- what the server knows

    def waiting_pids(self):
        """The pids, as their client hosts number them, of the lock requests
        that the server holds waiting."""
        raise NotImplementedError

    def wait_until_blocked(self, pid, deadline=DEADLINE):
        """True once the server holds a waiting lock request of pid."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if pid in self.waiting_pids():
                return True
            time.sleep(0.05)
        return False

    # --- faults

    def cut_off(self, host):
        """Drops every packet to and from host, so nothing it sent is answered."""
        self.run(host, ["nft", "-f", "-"], text=True, input=(
            "table inet openlock_cut {\n"
            "  chain input { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
            "  chain output { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
            "}\n"))

    def reconnect(self, host):
        self.run(host, ["nft", "delete", "table", "inet", "openlock_cut"])


def main(rig, description, defaults_help):
    """The command line of a rig: run, start, exec, stop."""
    parser = argparse.ArgumentParser(description=description)
    sub = parser.add_subparsers(dest="verb", required=True)
    for verb in ("run", "start"):
        p = sub.add_parser(verb)
        p.add_argument("--defaults", action="store_true", help=defaults_help)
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
    name = os.path.basename(sys.argv[0]).removesuffix(".py")

    try:
        if args.verb == "run":
            with rig(safe=not args.defaults) as cluster:
                env = dict(os.environ, OPENLOCK_CLUSTER=cluster.state)
                print(f"cluster up: {cluster.mount} mounted on {', '.join(CLIENTS)}; "
                      f"state in {cluster.state}", file=sys.stderr)
                return subprocess.run(command or [os.environ.get("SHELL", "sh")],
                                      env=env).returncode
        if args.verb == "start":
            cluster = rig(safe=not args.defaults, tied=False).start()
            print(cluster.state)
            return 0
        cluster = rig.attach(args.state)
        if args.verb == "exec":
            return subprocess.run(cluster.command(args.host, command or ["sh"])).returncode
        cluster.stop()
        return 0
    except (ClusterError, subprocess.CalledProcessError, OSError) as e:
        print(f"{name}: {e}", file=sys.stderr)
        return 1
