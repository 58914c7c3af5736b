"""Processes: started in groups of their own, in a network namespace if asked, all ended on
the way out; their CPU time and memory."""

import ctypes
import os
import resource
import signal
import subprocess
import sys
import time


# Network namespaces by server name, as descriptors; a server absent here runs in this one.
NETNS = {}
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
# Process groups of the servers and helpers started here; all are ended on the way out.
started = []


def log(*args):
    print("bench:", *args, flush=True)


def fail(msg):
    print(f"bench: error: {msg}", file=sys.stderr, flush=True)
    sys.exit(2)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def cpus_text(cpus):
    return f"CPU{'s' if len(cpus) > 1 else ''} {cpu_list(cpus)}"


def set_parent_death_signal():
    # Should this script be killed outright, the kernel ends the direct child too.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def proc_stats():
    """(pid, the fields of /proc/<pid>/stat after the command name) for every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                yield int(entry), f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue


def group_stats(pgid):
    return (fields for _, fields in proc_stats() if int(fields[2]) == pgid)


def group_alive(pgid):
    """Whether a process of group `pgid` is still running (zombies do not count)."""
    return any(fields[0] != "Z" for fields in group_stats(pgid))


def wait_group(proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None and not group_alive(proc.pid):
            return True
        time.sleep(0.01)
    return False


def stop_group(proc, timeout=5.0):
    """Ends the process group that `proc` leads and waits until nothing of it runs."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        if wait_group(proc, timeout):
            break
    if proc in started:
        started.remove(proc)


def stop_all():
    for proc in list(started):
        stop_group(proc)


def set_netns(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def new_netns():
    """A new network namespace with loopback up, as a descriptor; this process stays where it
    is."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            fail(f"unshare: {os.strerror(ctypes.get_errno())}")
        fd = os.open("/proc/self/ns/net", os.O_RDONLY)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    finally:
        set_netns(home)
        os.close(home)
    return fd


class InNetns:
    """Within it, new sockets belong to the network namespace of server `name`."""

    def __init__(self, name):
        self.fd = NETNS.get(name)

    def __enter__(self):
        if self.fd is not None:
            self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
            set_netns(self.fd)

    def __exit__(self, *exc):
        if self.fd is not None:
            set_netns(self.home)
            os.close(self.home)


def spawn(argv, cpus=None, netns=None, nofile=None, **kw):
    """Starts `argv` in a process group of its own, pinned to `cpus`, in the network namespace
    of server `netns` if it has one, with both RLIMIT_NOFILE limits raised to `nofile` if given
    (as far as this process may)."""
    def pre():
        set_parent_death_signal()
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if nofile is not None:
            raise_nofile(nofile)
        if netns in NETNS:
            set_netns(NETNS[netns])

    proc = subprocess.Popen(argv, start_new_session=True, preexec_fn=pre, **kw)
    started.append(proc)
    return proc


def group_cpu_seconds(pgid):
    """User and system CPU time of every process in the process group `pgid`, in seconds."""
    user = system = 0
    for fields in group_stats(pgid):
        user += int(fields[11])
        system += int(fields[12])
    tick = os.sysconf("SC_CLK_TCK")
    return user / tick, system / tick


def cpus_busy_seconds(cpus):
    """Time that the CPUs `cpus` spent busy (neither idle nor waiting for I/O), in seconds."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name[:3] == "cpu" and name[3:].isdigit() and int(name[3:]) in cpus:
                user, nice, system, _, _, irq, softirq, steal = map(int, fields[:8])
                total += user + nice + system + irq + softirq + steal
    return total / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """Over a run, the CPU time of a server (its process `server`) on its `cores`; the share of
    the CPUs `cpus` that went to anything else but the processes `also` (a spinner, say), the
    other work that shares the machine and widens the spread; and how busy the client's CPUs
    `client_cpus` were, near 100% when the client bounds the figure."""

    def __init__(self, server, cores, cpus=None, also=(), client_cpus=()):
        self.server, self.cores, self.cpus, self.also = server, cores, cpus, also
        self.client_cpus = set(client_cpus)
        self.t0 = time.monotonic()
        self.before = self.sample()

    def sample(self):
        own = group_cpu_seconds(self.server.pid) if self.server else (0.0, 0.0)
        also = sum(sum(group_cpu_seconds(p.pid)) for p in self.also)
        return (own, also, cpus_busy_seconds(self.cpus) if self.cpus else 0.0,
                cpus_busy_seconds(self.client_cpus))

    def stop(self, r):
        """Adds the figures to `r`, a run's results with its "requests"."""
        if not self.server:
            return
        (user1, system1), also1, busy1, client1 = self.sample()
        (user0, system0), also0, busy0, client0 = self.before
        user, system = user1 - user0, system1 - system0
        wall = time.monotonic() - self.t0
        r["busy"] = (user + system) / (wall * self.cores)
        if self.client_cpus:
            r["client_busy"] = (client1 - client0) / (wall * len(self.client_cpus))
        r["user_us"] = user * 1e6 / max(1, r["requests"])
        r["sys_us"] = system * 1e6 / max(1, r["requests"])
        if self.cpus:
            others = (busy1 - busy0) - (user + system) - (also1 - also0)
            r["others"] = max(0.0, others / (wall * len(self.cpus)))


def group_pids(pgid):
    return [pid for pid, fields in proc_stats() if int(fields[2]) == pgid and fields[0] != "Z"]


def tree_rss_kib(pid):
    """VmRSS of `pid` and of its descendants that run the same program, in KiB."""
    def comm(p):
        with open(f"/proc/{p}/comm") as f:
            return f.read().strip()

    children = {}
    for child, fields in proc_stats():
        children.setdefault(int(fields[1]), []).append(child)
    name = comm(pid)
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            if comm(p) != name:
                continue  # h2o's crash-report helper, for one
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def raise_nofile(need=65536):
    """Raises both RLIMIT_NOFILE limits to `need`, or the soft one to the hard one if that is
    all that is allowed; never lowers them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for want in (max(hard, need), hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            continue
