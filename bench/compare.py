#!/usr/bin/python3
"""Load benchmark: morv beside its floor, nginx and h2o, on loopback only.

Builds the release preset and the floor (floor/floor.cpp, a minimal epoll server that answers
every request with morv's own bytes), serves the same page bytes from every server, loads them
with wrk in interleaved rounds (morv, floor, nginx, h2o, morv, ...) and writes the medians as a
table (bench/results/results.md), the raw figures (raw.json) and a chart of the keep-alive
figures (keepalive.png). A short extra run under `perf stat` counts the system calls per request
of morv and the floor. Installs nothing: a missing tool is named with its Debian package.

New connections per second are measured at 1, 2 and 4 cores, keep-alive at 1 and 4. The busy-CPU
test holds every server on 4 cores and loads it, in turn, on quiet cores and with a spinning
process (a shell busy loop at normal priority) on one of them: keep-alive p99 with wrk, and the
wait of fresh connections with fresh/fresh.cpp, a client that times each new connection from
connect(2) to the first answer byte (wrk's clock starts only once a connection is up).

The idle test loads every server on 1 core with keep-alive at 64 connections to /, once with no
other connection and once while bench/idle_connections.py holds BENCH_IDLE_HELD idle keep-alive
connections open to it, the two runs back to back and their order swapped every round: requests
per second in both, held/none (the median of the per-round ratios) and the server's user and
kernel CPU per request. The server and the helper get descriptors enough (raised as root), the
configs of nginx and h2o as many connections, and each held run counts the server's connections
still open after it, to show that none was dropped.

The paired test (with BENCH_BASELINE) loads morv and morv-baseline at the same time, each on a
side of its own: its server CPUs (of one kind, each on a physical core of its own) and its own
wrk's CPUs. Each round gives the ratios morv/baseline of requests per second and of user and
kernel CPU per request, the sides swapped every round; the table gives their medians over the
rounds, lowest and highest. Noise that hits the whole machine then hits both alike; what hits
one CPU alone (a hypervisor's neighbours, say) still shows in the spread. For a change, e.g.:
`sudo env BENCH_BASELINE=build/morv-before BENCH_SERVERS=morv,morv-baseline
BENCH_TESTS=paired,instructions bench/compare.py`.

The wakes test counts what one new connection costs a server whose event loops are all idle:
each server runs unpinned on every usable CPU (morv with a loop per CPU), and after a few
warm-up connections `perf stat` counts, over all of the server's threads, while a client makes
BENCH_WAKES_CONNS fresh connections one after another, each a `GET /check` asking to close, read
until the server closes, with a millisecond's pause before the next. Per connection: accept(2)
calls (accept and accept4), returns from epoll_wait, context switches (every thread woken for a
newcomer, however it is dealt out, shows here) and all system calls.

The instruction count runs each server under callgrind (valgrind) on one CPU, from its start to
its end, once for 2,000 keep-alive requests and once for 12,000 (BENCH_INSTR_REQUESTS), sent by
a client in this script that sends exactly that many; the difference of the two totals over the
difference of the requests is the user-space instructions of one request, start-up and shut-down
cancelling out. Unlike times they barely move from run to run, so that a change of a few tenths
of a percent shows; with BENCH_BASELINE the two builds are compared so. The self cost of every
function is divided the same way and summed by bucket (INSTR_BUCKETS: template parse, escaping
scan, head scanner, boost::beast's parser, asio's scheduler, coroutine bodies, malloc, ...), and
the functions costing morv most are listed. Function names come from the symbol table; a build
with -g (same code) adds nothing to the buckets, only to reading callgrind's files by hand.

Every server is pinned to N cores and wrk to other cores. Traffic goes only to 127.0.0.1. Run as
root, the script re-runs itself in a private network namespace, so that its morv on the fixed
port 8080 meets no other one; otherwise it stops when one of its ports is taken. Every run is
bounded in time, and every server it started is ended on the way out.

Settings, from the environment:
  BENCH_ROUNDS    rounds of every load test (default 3)
  BENCH_DURATION  seconds of one wrk run (default 5)
  BENCH_IDLE      idle keep-alive connections for the memory test (default 10000)
  BENCH_IDLE_HELD  idle keep-alive connections held open in the idle test (default 19000)
  BENCH_STARTS    starts of each server for the start-up time (default 20)
  BENCH_OUT       folder for the results (default: results/ beside this script)
  BENCH_BUILD     0 to use the existing build/release/morv as it is
  BENCH_MORV      a morv binary to load as "morv" instead of building the release preset
  BENCH_NETNS     0 to stay in the current network namespace
  BENCH_BASELINE  another morv binary, loaded as the server "morv-baseline" in every round (in a
                  network namespace of its own, as morv's port is fixed; needs root)
  BENCH_SERVERS   the servers to load, comma-separated (default: all of morv, floor, nginx, h2o
                  and morv-baseline with BENCH_BASELINE); morv is always among them
  BENCH_TESTS     the tests to run, comma-separated (default all): load (the tables of requests
                  per second, latency and CPU), syscalls, memory, startup, busy (the busy-CPU
                  test), idle (keep-alive with many idle connections held, against none),
                  paired (only with BENCH_BASELINE, and then by default), instructions (needs
                  valgrind; left out with a note without it), wakes (needs perf, likewise)
  BENCH_PAIRED_CORES  server cores of each side in the paired test (default 1,4; a count skipped
                  when the CPUs cannot hold two sides with at least as many wrk CPUs each: 4
                  needs 16). Its cases: keep-alive at 64 and 256 connections to / and /check,
                  and a new connection per request to /; its rounds: BENCH_ROUNDS rounded up to
                  an even number
  BENCH_WAKES_CONNS  fresh connections counted in the wakes test (default 1000)
  BENCH_INSTR_REQUESTS  the two request counts of the instruction count (default 2000,12000)
  BENCH_INSTR_CONNS     its keep-alive connections (default 64)
  BENCH_INSTR_TOP       how many of morv's costliest functions it lists per path (default 15)
  BENCH_BUSY_CONNS   keep-alive connections of the busy-CPU test (default 64)
  BENCH_FRESH_CONNS  fresh connections in flight at once in the busy-CPU test (default 4: a load
                  that leaves the server time to spare, so that a wait is not a queue)
  BENCH_SPIN      which of the 4 server CPUs get a spinner, by position (0 to 3), each a busy
                  condition of its own (default 0,3: the first and the last)
  BENCH_CLEAN     the busy-CPU test also gives its figures over the clean runs alone: those in
                  which other work took at most this share of the server's cores (default 0.05)
"""

import ctypes
import datetime
import json
import os
import platform
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MORV = (os.path.abspath(os.environ["BENCH_MORV"]) if os.environ.get("BENCH_MORV")
        else os.path.join(ROOT, "build", "release", "morv"))

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = int(os.environ.get("BENCH_DURATION", "5"))
IDLE = int(os.environ.get("BENCH_IDLE", "10000"))
HELD = int(os.environ.get("BENCH_IDLE_HELD", "19000"))
HELD_CONNS = 64  # wrk's connections in the idle test
# Connections every server is configured to take at once, and descriptors for them. nginx
# closes idle keep-alive connections once under a sixteenth of its worker_connections are free.
ROOM = max(IDLE, HELD) * 9 // 8 + 1024
NOFILE = ROOM + 1024
STARTS = int(os.environ.get("BENCH_STARTS", "20"))
OUT = os.environ.get("BENCH_OUT", os.path.join(HERE, "results"))
BASELINE = os.environ.get("BENCH_BASELINE") and os.path.abspath(os.environ["BENCH_BASELINE"])
TESTS_KNOWN = ["load", "syscalls", "memory", "startup", "busy", "idle", "paired", "instructions",
               "wakes"]
TESTS = os.environ.get("BENCH_TESTS", ",".join(
    t for t in TESTS_KNOWN if t != "paired" or BASELINE)).split(",")
PAIRED_CORES = [int(x) for x in os.environ.get("BENCH_PAIRED_CORES", "1,4").split(",") if x]
BUSY_CONNS = int(os.environ.get("BENCH_BUSY_CONNS", "64"))
FRESH_CONNS = int(os.environ.get("BENCH_FRESH_CONNS", "4"))
SPIN = [int(x) for x in os.environ.get("BENCH_SPIN", "0,3").split(",") if x]
BUSY_CORES = 4
CLEAN = float(os.environ.get("BENCH_CLEAN", "0.05"))
INSTR_REQUESTS = [int(x) for x in os.environ.get("BENCH_INSTR_REQUESTS", "2000,12000").split(",")]
INSTR_CONNS = int(os.environ.get("BENCH_INSTR_CONNS", "64"))
INSTR_TOP = int(os.environ.get("BENCH_INSTR_TOP", "15"))
WAKES_CONNS = int(os.environ.get("BENCH_WAKES_CONNS", "1000"))
WAKES_WARMUP = 20  # connections before the count

# morv-baseline has morv's fixed port too, in a network namespace of its own.
PORTS = {"morv": 8080, "floor": 8083, "nginx": 8081, "h2o": 8082, "morv-baseline": 8080}
KNOWN = ["morv", "floor", "nginx", "h2o"] + (["morv-baseline"] if BASELINE else [])
WANTED = os.environ.get("BENCH_SERVERS", ",".join(KNOWN)).split(",")
SERVERS = ["morv"] + [s for s in KNOWN[1:] if s in WANTED]
OTHERS = SERVERS[1:]  # what morv's figures are divided by, each in a column of its own
SHORT = {"morv-baseline": "baseline"}
COLORS = {"morv": "#d95f02", "floor": "#666666", "nginx": "#1b9e77", "h2o": "#7570b3",
          "morv-baseline": "#e6ab02"}
# The servers whose system calls are counted, on these cases.
SYSCALL_SERVERS = [s for s in ("morv", "floor", "morv-baseline") if s in SERVERS]
SYSCALL_CASES = [("keepalive", 1, 64, "/"), ("close", 1, 64, "/"), ("keepalive", 4, 64, "/")]
CORES = [1, 4]  # keep-alive
CLOSE_CORES = [1, 2, 4]  # a new connection per request
CONNECTIONS = [64, 256]
PATHS = ["/", "/check"]
CLOSE_CONNECTIONS = 64
WAKES_SERVERS = [s for s in ("morv", "morv-baseline", "floor") if s in SERVERS]
# What the wakes test counts, by perf event: the figure each adds to. An old build may accept
# with accept, a new one with accept4.
WAKE_EVENTS = {"syscalls:sys_enter_accept4": "accept", "syscalls:sys_enter_accept": "accept",
               "syscalls:sys_exit_epoll_wait": "epoll_wait", "context-switches": "switches",
               "raw_syscalls:sys_enter": "syscalls"}
WAKE_FIGURES = {"accept": "accept calls", "epoll_wait": "epoll_wait returns",
                "switches": "context switches", "syscalls": "system calls"}

TOOLS = {  # command: Debian package
    "cmake": "cmake", "ninja": "ninja-build", "g++": "g++", "nginx": "nginx", "h2o": "h2o",
    "wrk": "wrk", "gnuplot": "gnuplot-nox", "taskset": "util-linux", "ip": "iproute2",
}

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


# ---------------------------------------------------------------------------------------------
# Processes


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


# ---------------------------------------------------------------------------------------------
# HTTP probes


def answer_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    return sep and m and len(body) >= int(m.group(1))


def fetch(name, path, timeout=2.0, close=True):
    """One GET to server `name` on a fresh connection; returns the raw answer (head and body) or
    None. Without `close` the request keeps the connection and the answer ends at its length."""
    try:
        with InNetns(name), socket.create_connection(("127.0.0.1", PORTS[name]),
                                                     timeout=timeout) as s:
            ending = "Connection: close\r\n\r\n" if close else "\r\n"
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{ending}".encode())
            data = b""
            while (close or not answer_complete(data)) and (chunk := s.recv(65536)):
                data += chunk
            return data if data.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def wait_answered(name, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if fetch(name, "/check", timeout=1.0) is not None:
            return True
        time.sleep(0.001)
    return False


# ---------------------------------------------------------------------------------------------
# Servers


def write_configs(tmp, workers):
    page = os.path.join(tmp, "share.html")
    empty = os.path.join(tmp, "empty")
    nginx = f"""worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
worker_rlimit_nofile {NOFILE};
events {{ worker_connections {ROOM}; }}
http {{
  types {{ }}
  access_log off;
  open_file_cache max=16 inactive=3600s;
  open_file_cache_valid 3600s;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  etag off;
  server_tokens off;
  server {{
    listen 127.0.0.1:{PORTS['nginx']} backlog=4096;
    root {tmp};
    default_type "text/html; charset=utf-8";
    location = /check {{ default_type ""; try_files /empty =404; }}
    location / {{ try_files /share.html =404; }}
  }}
}}
"""
    h2o = f"""listen:
  host: 127.0.0.1
  port: {PORTS['h2o']}
num-threads: {workers}
max-connections: {ROOM}
error-log: {tmp}/h2o-error.log
file.etag: OFF
file.mime.settypes:
  "text/html; charset=utf-8": .html
hosts:
  default:
    paths:
      /check:
        file.file: {empty}
      /:
        file.file: {page}
"""
    with open(os.path.join(tmp, f"nginx-{workers}.conf"), "w") as f:
        f.write(nginx)
    with open(os.path.join(tmp, f"h2o-{workers}.conf"), "w") as f:
        f.write(h2o)
    # Under callgrind h2o keeps root: its process opens callgrind's output file before it would
    # drop to nobody, and could not write it at the end.
    with open(os.path.join(tmp, f"h2o-{workers}-root.conf"), "w") as f:
        f.write("user: root\n" + h2o)


# The floor's files, in the order of its arguments: morv's answer to a path, asking to close or
# not.
FLOOR_ANSWERS = {"page": ("/", False), "check": ("/check", False), "page-close": ("/", True),
                 "check-close": ("/check", True)}


def server_argv(name, tmp, workers, keep_root=False):
    if name == "morv":
        return [MORV, "bench"]
    if name == "morv-baseline":
        return [BASELINE, "bench"]
    if name == "floor":
        return [os.path.join(tmp, "floor"), str(PORTS[name])] + [
            os.path.join(tmp, f"floor-{a}") for a in FLOOR_ANSWERS]
    if name == "nginx":
        return ["nginx", "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c",
                f"{tmp}/nginx-{workers}.conf", "-g", "daemon off;"]
    return ["h2o", "-c", f"{tmp}/h2o-{workers}{'-root' if keep_root else ''}.conf"]


def start_server(name, tmp, cpus, under=(), timeout=10.0, nofile=None):
    """Starts server `name` on `cpus`, by the command `under` if given (h2o then keeps root, see
    write_configs), with RLIMIT_NOFILE `nofile` if given, and waits until it answers."""
    logf = open(os.path.join(tmp, f"{name}.log"), "ab")
    proc = spawn([*under, *server_argv(name, tmp, len(cpus), keep_root=bool(under))],
                 cpus=set(cpus), netns=name, nofile=nofile,
                 stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
    logf.close()
    if not wait_answered(name, proc, timeout):
        stop_group(proc)
        fail(f"{name} did not answer on 127.0.0.1:{PORTS[name]} (log: {tmp}/{name}.log)")
    return proc


# ---------------------------------------------------------------------------------------------
# Measurements


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def parse_latency(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def run_client(argv, cpus, netns, duration, what):
    """Runs a load client for `duration` seconds on `cpus` in `netns`; its process, ended, and
    what it printed."""
    proc = spawn(argv, cpus=set(cpus), netns=netns, stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT, text=True)
    return proc, wait_client(proc, argv, duration, what)


def wait_client(proc, argv, duration, what):
    """What a load client started for `duration` seconds printed, once it has ended. One that
    outlives its run by half a minute fails the benchmark."""
    try:
        out, _ = proc.communicate(timeout=duration + 30)
    except subprocess.TimeoutExpired:
        stop_group(proc)
        fail(f"{what} did not finish: {' '.join(argv)}")
    started.remove(proc)
    return out


def run_wrk(name, path, conns, cpus, close=False, duration=DURATION, server=None, cores=1,
            under=(), server_cpus=None, also=()):
    """One wrk run against server `name`, started by the command `under` if given. With `server`
    (its process), also the share of its `cores` that it kept busy, so that a figure bounded by
    the client rather than the server shows, and its user and kernel CPU time per request; with
    `server_cpus` too, the share of those that other work took (see CpuMeter)."""
    return finish_wrk(start_wrk(name, path, conns, cpus, close, duration, server, cores, under,
                                server_cpus, also))


def start_wrk(name, path, conns, cpus, close=False, duration=DURATION, server=None, cores=1,
              under=(), server_cpus=None, also=()):
    """Starts the wrk run of run_wrk; finish_wrk waits for it. Several can run at once."""
    threads = max(1, min(len(cpus), conns))
    argv = [*under, "wrk", "-t", str(threads), "-c", str(conns), "-d", f"{duration}s", "--latency",
            "--timeout", "5s"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{PORTS[name]}{path}")
    meter = CpuMeter(server, cores, server_cpus, also, cpus)
    proc = spawn(argv, cpus=set(cpus), netns=name, stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT, text=True)
    return argv, proc, meter, duration


def finish_wrk(run):
    argv, proc, meter, duration = run
    out = wait_client(proc, argv, duration, "wrk")
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    n = re.search(r"(\d+) requests in", out)
    if proc.returncode != 0 or not m or not n:
        fail(f"wrk failed: {' '.join(argv)}\n{out}")
    r = {"rps": float(m.group(1)), "requests": int(n.group(1))}
    meter.stop(r)
    for pct in ("50", "99"):
        lm = re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", out, re.M)
        r[f"p{pct}"] = parse_latency(lm.group(1)) if lm else None
    errors = 0
    if em := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out):
        errors += sum(int(g) for g in em.groups())
    if nm := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        errors += int(nm.group(1))
    r["errors"] = errors
    return r


def run_fresh(name, path, conns, cpus, tmp, server, cores, server_cpus, also=()):
    """One run of the fresh-connection client against server `name`: its answered connections
    per second and the wait of each from connect(2) to the first answer byte (p50, p99, p99.9,
    the longest, how many over 5 ms; in ms), with the CPU figures of CpuMeter."""
    argv = [os.path.join(tmp, "fresh"), str(PORTS[name]), path, str(conns), str(DURATION),
            str(max(1, min(len(cpus), conns)))]
    meter = CpuMeter(server, cores, server_cpus, also, cpus)
    proc, out = run_client(argv, cpus, name, DURATION, "the fresh-connection client")
    fields = out.split()
    figures = dict(zip(fields[::2], fields[1::2]))
    if proc.returncode != 0 or "requests" not in figures:
        fail(f"the fresh-connection client failed: {' '.join(argv)}\n{out}")
    r = {"rps": float(figures["rps"]), "requests": int(figures["requests"]),
         "errors": int(figures["errors"]) + int(figures["unanswered"]),
         "over_5ms": int(figures["over_5ms"])}
    for key in ("p50", "p99", "p999", "max"):
        r[key] = float(figures[f"{key}_us"]) / 1e3
    meter.stop(r)
    return r


def count_syscalls(name, server, case, cpus, tmp):
    """System calls per request of server `name` (its process `server`) by call, and "all", over
    a short extra wrk run of `case`; None if perf cannot count them. perf stat counts at the
    kernel's tracepoints, which slows the server far less than tracing each call would; it
    starts wrk once it has attached, and counts only the server's processes."""
    if not shutil.which("perf"):
        return None
    kind, _, conns, path = case
    out = os.path.join(tmp, "perf-stat.csv")
    perf = ["perf", "stat", "-x", ",", "-o", out, "-e", "raw_syscalls:sys_enter",
            "-e", "syscalls:sys_enter_*",
            "-p", ",".join(str(p) for p in group_pids(server.pid)), "--"]
    r = run_wrk(name, path, conns, cpus, close=kind == "close", duration=min(3, DURATION),
                under=perf)
    with open(out) as f:
        lines = f.read().splitlines()
    calls = {}
    for line in lines:  # count,unit,event,...
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit() and int(fields[0]) > 0:
            call = fields[2].split(":")[-1].removeprefix("sys_enter_")
            calls["all" if call == "sys_enter" else call] = int(fields[0]) / r["requests"]
    return calls if "all" in calls else None


# The wakes test's client: argv port, connections; prints how many were not answered with 200.
WAKES_CLIENT = r"""
import socket, sys, time
port, total = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /check HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
bad = 0
for _ in range(total):
    time.sleep(0.001)  # the server's loops settle back into epoll_wait
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request)
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        pass
    bad += not data.startswith(b"HTTP/1.1 200")
print("unanswered", bad)
"""


def count_wakes(name, proc, tmp, cpus):
    """What one new connection costs server `name` (its process group `proc`) with every loop
    idle, by WAKE_FIGURES, over WAKES_CONNS fresh connections made one after another by a client
    on `cpus`; None if perf cannot count it. perf attaches to every thread of every process of
    the server."""
    if not shutil.which("perf"):
        return None
    for _ in range(WAKES_WARMUP):
        if fetch(name, "/check") is None:
            fail(f"{name} did not answer /check in the wakes test")
    pids = group_pids(proc.pid)
    threads = sum(len(os.listdir(f"/proc/{p}/task")) for p in pids)
    out = os.path.join(tmp, "perf-wakes.csv")
    argv = ["perf", "stat", "-x", ",", "-o", out]
    for event in WAKE_EVENTS:
        argv += ["-e", event]
    argv += ["-p", ",".join(map(str, pids)), "--", sys.executable, "-c", WAKES_CLIENT,
             str(PORTS[name]), str(WAKES_CONNS)]
    client, text = run_client(argv, cpus, name, WAKES_CONNS * 0.05, "the wakes test's client")
    m = re.search(r"unanswered (\d+)", text)
    if not m:  # perf ran no client: it could not count these events
        log(f"perf stat could not count the wakes of {name}: {text.strip()}")
        return None
    r = {key: 0 for key in WAKE_FIGURES}
    with open(out) as f:
        for line in f:  # count,unit,event,...; "<not counted>" for threads that never ran
            fields = line.split(",")
            if len(fields) > 2 and fields[2] in WAKE_EVENTS and fields[0].isdigit():
                r[WAKE_EVENTS[fields[2]]] += int(fields[0])
    r = {key: x / WAKES_CONNS for key, x in r.items()}
    r.update(conns=WAKES_CONNS, threads=threads, unanswered=int(m.group(1)))
    return r


def run_wakes(tmp, cpus, meta, notes):
    """The wakes test: each of WAKES_SERVERS in turn on all `cpus`, unpinned within them;
    returns its count_wakes figures by server."""
    meta["wakes"] = {"cpus": cpus, "conns": WAKES_CONNS}
    wakes = {}
    for s in WAKES_SERVERS:
        proc = start_server(s, tmp, cpus)
        r = count_wakes(s, proc, tmp, cpus)
        stop_group(proc)
        if r is None:
            notes.append("perf stat (Debian package linux-perf) could not count the wake-ups of a "
                         "new connection; that table is left out.")
            log(notes[-1])
            return {}
        wakes[s] = r
        log(f"wakes {s}, {r['threads']} threads: per new connection "
            + ", ".join(f"{r[k]:.2f} {label}" for k, label in WAKE_FIGURES.items())
            + (f"; {r['unanswered']} not answered with 200" if r["unanswered"] else ""))
    return wakes


def send_requests(name, path, conns, total, timeout=600.0):
    """Sends exactly `total` keep-alive GETs of `path` to server `name` over `conns` connections,
    one at a time on each, every answer read to its end: unlike wrk's, the count is exact. All
    connections are open before the first request and closed after the last answer."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORTS[name]}\r\n\r\n".encode()
    left = [total // conns + (i < total % conns) for i in range(conns)]
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    socks = []
    try:
        with InNetns(name):
            for _ in range(conns):
                s = socket.create_connection(("127.0.0.1", PORTS[name]), timeout=60)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                socks.append(s)
        pending = {}
        for i, s in enumerate(socks):
            if left[i]:
                s.setblocking(False)
                s.send(request)
                left[i] -= 1
                pending[s] = [i, b""]
                sel.register(s, selectors.EVENT_READ)
        while pending:
            if time.monotonic() > deadline:
                fail(f"{name} did not answer {total} requests to {path} in {timeout:.0f} s")
            for key, _ in sel.select(timeout=1.0):
                s = key.fileobj
                state = pending[s]
                chunk = s.recv(65536)
                if not chunk:
                    fail(f"{name} closed a keep-alive connection during the instruction count")
                state[1] += chunk
                if not answer_complete(state[1]):
                    continue
                if not state[1].startswith(b"HTTP/1.1 200"):
                    fail(f"{name} did not answer {path} with 200: {state[1][:200]!r}")
                state[1] = b""
                if left[state[0]]:
                    s.send(request)
                    left[state[0]] -= 1
                else:
                    sel.unregister(s)
                    del pending[s]
    except OSError as e:
        fail(f"the instruction count's client failed against {name}: {e}")
    finally:
        sel.close()
        for s in socks:
            s.close()


# Where the instructions of a request go: the self cost of every function, by the first of these
# that its qualified name (templates and parameters dropped) matches; a function that none
# matches falls to its object (the server's own code, libc, libstdc++ and so on).
INSTR_BUCKETS = [
    ("template parse", r"^platform::htmltemplate::.*Parse"),
    ("template escaping scan (HtmlContext)", r"^platform::htmltemplate::HtmlContext::"),
    ("template execute, escaping", r"^platform::htmltemplate::"),
    ("embedded files (embed::FileSet)", r"^platform::embed::"),
    ("handlers, router, path checks",
     r"^(handlers|app)::|^std::_Function_handler|^platform::http::(Router|IsCleanPath|CleanPath)"),
    ("head scanner", r"^platform::http::HeadScanner::"),
    ("head checks, request target",
     r"^platform::http::(JudgeHead|ParseRequestTarget)|^boost::urls::"),
    ("boost::beast parser", r"^boost::beast::http::(basic_parser|parser)::"),
    ("boost::beast fields, buffers", r"^boost::beast::"),
    ("response head, sniff, date",
     r"^platform::http::(WriteHead|DetectContentType|DateCache|ResponseWriter|\{anon\}::Append)"),
    ("coroutine bodies (the connection's)",
     r"^platform::http::connection::|\[clone \.(actor|destroy)\]"),
    ("other platform::http, errx", r"^platform::|^errx::"),
    ("boost::asio coroutine machinery", r"^boost::asio::.*(awaitable|co_spawn)"),
    ("boost::asio scheduler, reactor, sockets", r"^boost::asio::"),
    ("malloc, free, new, delete",
     r"^(malloc|free|cfree|calloc|realloc|_int_\w+|tcache\w*|__libc_(malloc|free|calloc|realloc)"
     r"|malloc_consolidate|unlink_chunk\w*|operator new|operator delete)"),
    ("std::pmr resources", r"^std::pmr::"),
    ("pthread locks", r"^_*pthread_"),
    ("libc system call wrappers",
     r"^(__libc_|__GI_+|_+)?(send|recv|sendmsg|recvmsg|sendto|recvfrom|sendfile\w*|read|write|"
     r"writev|readv|epoll_wait|epoll_pwait\w*|epoll_ctl|accept4?|close|shutdown|ioctl|fcntl\w*|"
     r"syscall|syscall_cancel\w*|clock_gettime\w*|gettimeofday|time|open\w*|fstat\w*|"
     r"statx|\w+_nocancel)$"),
    ("libc memcpy, memchr, memcmp, strlen", r"^_*(mem|str|wmem)\w*$"),
]
INSTR_BUCKET_RES = [(label, re.compile(rx)) for label, rx in INSTR_BUCKETS]


def simple_name(fn):
    """A demangled function name without its template arguments and parameters."""
    fn = fn.replace("(anonymous namespace)", "{anon}")
    for pattern, empty in ((r"<[^<>]*>", ""), (r"\([^()]*\)", "()")):
        while True:  # innermost first, each left as a mark until the outermost is gone
            shorter = re.sub(pattern, "\0", fn)
            if shorter == fn:
                break
            fn = shorter
        fn = fn.replace("\0", empty)
    return fn


dynamic_symbols = {}


def name_unnamed(fn, obj):
    """A function that its object leaves unnamed (callgrind gives its address), named after the
    nearest exported symbol before it: libstdc++'s internals, for one, sit beside their class's
    exported functions."""
    if not obj or not re.fullmatch(r"0x[0-9a-f]+", fn):
        return fn
    if obj not in dynamic_symbols:
        out = subprocess.run(["nm", "-D", "-C", "--defined-only", obj], capture_output=True,
                             text=True, timeout=60).stdout
        syms = []
        for line in out.splitlines():
            addr, kind, name = (line.split(" ", 2) + ["", ""])[:3]
            if kind in "TtWi" and re.fullmatch(r"[0-9a-f]+", addr):
                syms.append((int(addr, 16), re.sub(r"@.*$", "", name)))
        dynamic_symbols[obj] = sorted(syms)
    addr = int(fn, 16)
    before = [(a, name) for a, name in dynamic_symbols[obj] if a <= addr]
    if not before:
        return fn
    a, name = before[-1]
    return f"{name} +0x{addr - a:x} [unnamed]"


def qualified_name(fn):
    """The qualified name of a simple_name: no return type, no parameters."""
    m = re.search(r"([^\s()]+)\(", fn)
    return m.group(1) if m else fn


def instr_bucket(fn, obj, program):
    short = simple_name(fn)
    name = qualified_name(short) + (m.group(0) if (m := re.search(r" \[clone [^]]*\]$", short))
                                    else "")
    for label, rx in INSTR_BUCKET_RES:
        if rx.search(name):
            return label
    base = os.path.basename(obj or "")
    if obj and os.path.basename(program) == base:
        # A standard template made for morv's own types (a unique_ptr's deleter, say) is its code.
        if re.match(r"^(std|boost)::", name) and "platform::" in fn:
            return "other platform::http, errx"
        return "other code of the server"
    for prefix, label in (("libc.", "other libc"), ("libstdc++", "other libstdc++"),
                          ("ld-linux", "dynamic loader")):
        if base.startswith(prefix):
            return label
    return "other libraries" if base else "unknown"


def callgrind_functions(path):
    """Self cost (instructions) of every function in a callgrind output file, by function name,
    and the object of each."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no",
                          path], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        fail(f"callgrind_annotate failed on {path}: {out.stderr}")
    costs, objs = {}, {}
    lines = iter(out.stdout.splitlines())
    for line in lines:  # the functions follow the header "Ir  file:function"
        if re.match(r"^\s*Ir\s+file:function", line):
            next(lines, None)
            break
    for line in lines:
        m = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
        if not m:
            continue
        rest = m.group(2)
        obj = re.search(r" \[(/[^\]]*)\]$", rest)
        if obj:
            rest = rest[:obj.start()]
        fn = rest.split(":", 1)[1] if ":" in rest else rest  # file:function
        if obj:
            fn = name_unnamed(fn, obj.group(1))
        costs[fn] = costs.get(fn, 0) + int(m.group(1).replace(",", ""))
        if obj:
            objs[fn] = obj.group(1)
    return costs, objs


def callgrind_run(name, tmp, cpu, path, total):
    """Total user-space instructions of server `name` on CPU `cpu` under callgrind (every process
    it forks or executes too), from its start to its end, having answered `total` keep-alive
    requests to `path`; and the self cost of every function, with its object."""
    where = os.path.join(tmp, "callgrind", f"{name}-{path.strip('/') or 'page'}-{total}")
    os.makedirs(where)
    os.chmod(where, 0o777)  # nginx's workers drop root and write their own files
    under = ["valgrind", "--tool=callgrind", "--trace-children=yes",
             f"--callgrind-out-file={where}/callgrind.%p"]
    proc = start_server(name, tmp, [cpu], under=under, timeout=180.0)
    send_requests(name, path, INSTR_CONNS, total)
    stop_group(proc, timeout=180.0)
    insns, costs, objs = 0, {}, {}
    for f in sorted(os.listdir(where)):
        with open(os.path.join(where, f)) as data:
            for line in data:
                if line.startswith("summary:"):
                    insns += int(line.split()[1])
        c, o = callgrind_functions(os.path.join(where, f))
        for fn, x in c.items():
            costs[fn] = costs.get(fn, 0) + x
        objs.update(o)
    if not insns:
        fail(f"callgrind wrote no counts for {name} (log: {tmp}/{name}.log)")
    shutil.rmtree(where, ignore_errors=True)
    return insns, costs, objs


def count_instructions(name, tmp, cpu, path):
    """User-space instructions per keep-alive request of server `name` at `path`: the difference
    between a run of INSTR_REQUESTS[1] requests and one of INSTR_REQUESTS[0], each in a process
    of its own from start to end, over the difference in requests, so that start-up, the
    connections' set-up and tear-down and shut-down cancel out. With it the same per function
    and by bucket (INSTR_BUCKETS), and the top functions."""
    n1, n2 = INSTR_REQUESTS
    t1, c1, o1 = callgrind_run(name, tmp, cpu, path, n1)
    t2, c2, o2 = callgrind_run(name, tmp, cpu, path, n2)
    objs = {**o1, **o2}
    per_fn = {fn: (c2.get(fn, 0) - c1.get(fn, 0)) / (n2 - n1) for fn in set(c1) | set(c2)}
    program = shutil.which(server_argv(name, tmp, 1)[0])
    buckets = {}
    for fn, x in per_fn.items():
        b = instr_bucket(fn, objs.get(fn), program)
        buckets[b] = buckets.get(b, 0.0) + x
    top = sorted(per_fn.items(), key=lambda kv: -kv[1])[:INSTR_TOP]
    return {"per_request": (t2 - t1) / (n2 - n1), "totals": [t1, t2], "requests": [n1, n2],
            "buckets": buckets,
            "top": [[simple_name(fn), round(x, 1), instr_bucket(fn, objs.get(fn), program)]
                    for fn, x in top]}


def run_instructions(tmp, cpus, notes):
    """The instruction count of every server at every path, on one CPU."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        notes.append("valgrind (Debian package valgrind) is not installed: the instructions per "
                     "request are left out.")
        log(notes[-1])
        return {}
    counts = {}
    for s in SERVERS:
        for p in PATHS:
            r = count_instructions(s, tmp, cpus[0], p)
            counts.setdefault(s, {})[p] = r
            log(f"instructions per keep-alive request, {s} {p}: {r['per_request']:,.0f} "
                f"(totals {r['totals'][0]:,} and {r['totals'][1]:,})")
    return counts


def measure_memory(name, tmp, server_cpus, client_cpus):
    proc = start_server(name, tmp, server_cpus)
    time.sleep(0.3)
    before = tree_rss_kib(proc.pid)
    helper = spawn([sys.executable, os.path.join(HERE, "idle_connections.py"),
                    str(PORTS[name]), "--count", str(IDLE), "--timeout", "60", "--hold", "120"],
                   cpus=set(client_cpus), netns=name, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, text=True)
    try:
        ready = read_line(helper, timeout=90)
        if not ready.startswith("ready"):
            fail(f"the idle-connection helper failed against {name}")
        time.sleep(0.5)
        after = tree_rss_kib(proc.pid)
    finally:
        stop_group(helper)
        stop_group(proc)
    return {"before_kib": before, "after_kib": after,
            "per_conn_bytes": (after - before) * 1024 / IDLE}


def read_line(proc, timeout):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    ready = sel.select(timeout=timeout)
    sel.close()
    return proc.stdout.readline() if ready else ""


def measure_startup(name, tmp, cpus):
    """Milliseconds from exec to the first answered request."""
    t0 = time.monotonic()
    proc = spawn(server_argv(name, tmp, len(cpus)), cpus=set(cpus), netns=name,
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = wait_answered(name, proc)
    ms = (time.monotonic() - t0) * 1e3
    stop_group(proc)
    if not ok:
        fail(f"{name} did not answer after start")
    return ms


# ---------------------------------------------------------------------------------------------
# Report


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def round_ratios(runs, key, a, b):
    """a's figure over b's, each pair from the same round."""
    return [ra[key] / rb[key] for ra, rb in zip(runs[a], runs[b])
            if ra[key] is not None and rb[key]]


def ratio_median(runs, key, a, b):
    return median(round_ratios(runs, key, a, b))


def spread(runs):
    def one(xs):
        return (max(xs) - min(xs)) / statistics.median(xs) if xs and min(xs) > 0 else 0.0
    return max(one([r["rps"] for r in runs[s]]) for s in SERVERS)


def fmt_rps(x):
    return f"{x:,.0f}" if x is not None else "-"


def fmt_ms(x):
    if x is None:
        return "-"
    return f"{x * 1e3:.0f} us" if x < 1 else f"{x:.2f} ms"


def fmt_ratio(x):
    return f"{x:.2f}" if x is not None else "-"


def case_label(case):
    kind, cores, conns, path = case
    mode = "keep-alive" if kind == "keepalive" else "new connection per request"
    return f"{mode}, {cores} core{'s' if cores > 1 else ''}, {conns} conns, `{path}`"


def ratio_heads():
    return [f"morv/{SHORT.get(s, s)}" for s in OTHERS]


def table_head(first, columns):
    return [f"| {first} | " + " | ".join(columns) + " |", "|---|" + "--:|" * len(columns)]


def share_text(runs, key):
    xs = [r[key] for rs in runs.values() for r in rs if r.get(key) is not None]
    return f"{median(xs):.0%}, {max(xs):.0%}" if xs else "-"


def clean(*runs):
    return all(r["others"] <= CLEAN for r in runs)


def busy_ratios(busy, kind, c, s, key, only_clean=False):
    """Server `s`'s figure with the spinner `c` over its quiet one, each pair from one round;
    with `only_clean`, only the pairs of two clean runs."""
    return [rb[key] / rq[key] for rb, rq in zip(busy[c, kind][s], busy[None, kind][s])
            if rb[key] is not None and rq[key] and (not only_clean or clean(rb, rq))]


def ratio_cell(rs, count=False):
    if not rs and count:
        return "(0)"
    return (f"{fmt_ratio(median(rs))}, {fmt_ratio(max(rs, default=None))}"
            + (f" ({len(rs)})" if count else ""))


def clean_fresh(runs):
    if not runs:
        return "(0)"
    return (f"{fmt_ms(median([r['p99'] for r in runs]))}, {fmt_ms(max(r['max'] for r in runs))}, "
            f"{sum(r['over_5ms'] for r in runs):,} of {sum(r['requests'] for r in runs):,} "
            f"({len(runs)})")


def busy_report(busy):
    if not busy:
        return []
    conditions = sorted({c for c, _ in busy}, key=lambda c: -1 if c is None else c)
    spins = [c for c in conditions if c is not None]
    lines = ["", "## Busy CPU", "",
             f"Every server on {BUSY_CORES} cores, loaded on them while they are quiet, then with "
             "a spinning process (`sh -c 'while :; do :; done'`, normal priority) pinned to one "
             "of them: " + "; ".join(spin_label(c) for c in spins) + " (by position among the "
             "server's CPUs). The conditions and the servers take turns in every round. "
             f"Keep-alive: wrk, {BUSY_CONNS} connections, `/`. Fresh connections: "
             f"{FRESH_CONNS} at once, each a new connection for one request to `/` asking to "
             "close, its wait timed from connect(2) to the first byte of the answer "
             "(`bench/fresh/fresh.cpp`), so that the time until the server accepts it counts. "
             "Figures are medians over the rounds; each ratio busy/quiet is the median of the "
             "per-round ratios, then the highest round's. Longest is the median of the rounds' "
             "longest waits, then the longest of all; over 5 ms counts the connections of all "
             "rounds. Other work is the share of the server's cores that went to anything but "
             "the server and the spinner, client busy how busy the client's CPUs were: medians "
             f"over the rounds. The clean columns take only the runs in which other work took "
             f"at most {CLEAN:.0%} of the server's cores (a ratio, both runs of its pair), with "
             "their count.", ""]
    lines += table_head("server, condition",
                        ["keep-alive req/s", "p50", "p99", "p99 busy/quiet", "clean",
                         "other work", "client busy"])
    for s in SERVERS:
        for c in conditions:
            runs = busy[c, "keepalive"][s]
            cells = [fmt_rps(median([r["rps"] for r in runs])),
                     fmt_ms(median([r["p50"] for r in runs])),
                     fmt_ms(median([r["p99"] for r in runs])),
                     "" if c is None else ratio_cell(busy_ratios(busy, "keepalive", c, s, "p99")),
                     "" if c is None else ratio_cell(
                         busy_ratios(busy, "keepalive", c, s, "p99", True), count=True),
                     f"{median([r['others'] for r in runs]):.0%}",
                     f"{median([r['client_busy'] for r in runs]):.0%}"]
            lines.append(f"| {s}, {spin_label(c)} | " + " | ".join(cells) + " |")
    lines.append("")
    lines += table_head("server, condition",
                        ["fresh conns/s", "wait p50", "p99", "p99.9", "longest", "over 5 ms",
                         "clean: p99, longest, over 5 ms", "p99 busy/quiet", "clean",
                         "longest busy/quiet", "other work", "client busy"])
    for s in SERVERS:
        for c in conditions:
            runs = busy[c, "fresh"][s]
            total = sum(r["requests"] for r in runs)
            cells = [fmt_rps(median([r["rps"] for r in runs])),
                     fmt_ms(median([r["p50"] for r in runs])),
                     fmt_ms(median([r["p99"] for r in runs])),
                     fmt_ms(median([r["p999"] for r in runs])),
                     f"{fmt_ms(median([r['max'] for r in runs]))}, "
                     f"{fmt_ms(max(r['max'] for r in runs))}",
                     f"{sum(r['over_5ms'] for r in runs):,} of {total:,}",
                     clean_fresh([r for r in runs if clean(r)]),
                     "" if c is None else ratio_cell(busy_ratios(busy, "fresh", c, s, "p99")),
                     "" if c is None else ratio_cell(
                         busy_ratios(busy, "fresh", c, s, "p99", True), count=True),
                     "" if c is None else ratio_cell(busy_ratios(busy, "fresh", c, s, "max")),
                     f"{median([r['others'] for r in runs]):.0%}",
                     f"{median([r['client_busy'] for r in runs]):.0%}"]
            lines.append(f"| {s}, {spin_label(c)} | " + " | ".join(cells) + " |")
    if OTHERS:
        lines += ["", "morv's figure over the other server's from the same round, median over "
                  "the rounds, then the highest round's:", ""]
        heads = []
        for s in OTHERS:
            h = f"morv/{SHORT.get(s, s)}"
            heads += [f"keep-alive p99 {h}", f"fresh p99 {h}", f"fresh longest {h}"]
        lines += table_head("condition", heads)
        for c in conditions:
            cells = []
            for s in OTHERS:
                cells.append(ratio_cell(round_ratios(busy[c, "keepalive"], "p99", "morv", s)))
                cells += [ratio_cell(round_ratios(busy[c, "fresh"], key, "morv", s))
                          for key in ("p99", "max")]
            lines.append(f"| {spin_label(c)} | " + " | ".join(cells) + " |")
    errs = {(c, k, s): sum(r["errors"] for r in runs) for (c, k), per in busy.items()
            for s, runs in per.items()}
    if any(errs.values()):
        lines += ["", "Errors (socket errors, non-2xx answers, unanswered connections) in: "
                  + "; ".join(f"{s}, {spin_label(c)}, {k}: {e}"
                              for (c, k, s), e in errs.items() if e) + "."]
    return lines


def range_cell(xs):
    """Median, then lowest and highest, of per-round ratios."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "-"
    return f"{fmt_ratio(median(xs))} ({fmt_ratio(min(xs))}-{fmt_ratio(max(xs))})"


def instructions_report(instr):
    if not instr:
        return []
    n1, n2 = INSTR_REQUESTS
    servers = list(instr)
    lines = ["", "## Instructions per keep-alive request", "",
             "User-space instructions counted by callgrind (valgrind), which do not move with the "
             "machine's noise as times do; the kernel's work is not in them. Each server runs "
             "under callgrind on one CPU, from its start to its end, once answering "
             f"{n1:,} keep-alive requests and once {n2:,}, over {INSTR_CONNS} connections opened "
             "before the first request (one request at a time on each, from a client that sends "
             f"exactly that many); the difference of the two totals over the {n2 - n1:,} "
             "requests between them is the cost of a request, start-up, connection set-up and "
             "shut-down cancelling out. Under callgrind the server is far slower than its "
             "client, so each wake-up of its event loop finds many connections ready: the "
             "event loop's share is that of a server under full load.", ""]
    heads = [f"`{p}`" for p in PATHS]
    others = [s for s in servers if s != "morv"]
    lines += table_head("server", heads + [f"`{p}` morv/this" for p in PATHS])
    for s in servers:
        lines.append(f"| {s} | " + " | ".join(f"{instr[s][p]['per_request']:,.0f}" for p in PATHS)
                     + "".join(f" | {fmt_ratio(instr['morv'][p]['per_request'] / x)}"
                               if s in others and (x := instr[s][p]["per_request"]) else " | "
                               for p in PATHS) + " |")
    order = [label for label, _ in INSTR_BUCKETS] + [
        "other code of the server", "other libc", "other libstdc++", "dynamic loader",
        "other libraries", "unknown"]
    cols = [(s, p) for s in servers for p in PATHS]
    lines += ["", "By bucket: the self cost of each function (its own instructions, not those of "
              "what it calls) per request, the same difference over the same runs, summed by the "
              "first bucket whose pattern its qualified name matches (INSTR_BUCKETS in "
              "compare.py), else by its object. Buckets under 0.5 instructions everywhere are "
              "left out of the rows but not of \"all\"; a code inlined into a function counts "
              "as that function's.", ""]
    lines += table_head("bucket", [f"{SHORT.get(s, s)} `{p}`" for s, p in cols])
    for b in order:
        xs = [instr[s][p]["buckets"].get(b, 0.0) for s, p in cols]
        if any(abs(x) >= 0.5 for x in xs):
            lines.append(f"| {b} | " + " | ".join(f"{round(x) or 0:,}" for x in xs) + " |")
    lines.append("| all | " + " | ".join(f"{sum(instr[s][p]['buckets'].values()):,.0f}"
                                         for s, p in cols) + " |")
    for s in [x for x in ("morv", "morv-baseline") if x in instr]:
        for p in PATHS:
            lines += ["", f"The {INSTR_TOP} functions of {s} at `{p}` with the highest self cost "
                      "per request:", ""]
            lines += table_head("function", ["bucket", "instructions"])
            for fn, x, b in instr[s][p]["top"]:
                name = fn if len(fn) <= 110 else fn[:107] + "..."
                lines.append(f"| `{name}` | {b} | {x:,.0f} |")
    return lines


def idle_report(idle, meta):
    if not idle:
        return []
    m = meta["idle"]
    lines = ["", f"## Keep-alive with {HELD:,} idle connections held", "",
             f"Every server on 1 core ({cpus_text(m['server_cpus'])}), wrk on "
             f"{cpus_text(m['client_cpus'])} with {HELD_CONNS} keep-alive connections to `/`: "
             f"once with no other connection, once while `bench/idle_connections.py` holds "
             f"{HELD:,} idle keep-alive connections open to the server (each having sent one "
             "request to `/check` and read its answer; set up before the run, closed after it "
             "and the server's side drained before the next run). The two runs of a server are "
             "back to back, their order swapped every round. Figures are medians over the "
             "rounds; held/none is the median of the per-round ratios, then the lowest and "
             "highest round's. CPU per request is the server's user / kernel time over the "
             "requests wrk counted (us).", ""]
    lines += table_head("server", ["req/s, none", "req/s, held", "req/s held/none",
                                   "CPU/req, none", "CPU/req, held", "CPU/req held/none",
                                   "p99, none / held", "server busy, none / held"])

    def med(c, s, key):
        return median([r[key] for r in idle[c][s]])

    def ratios(s, key):
        return [h[key] / n[key] for h, n in zip(idle["held"][s], idle["none"][s])
                if h[key] is not None and n[key]]

    for s in SERVERS:
        cpu = {c: [r["user_us"] + r["sys_us"] for r in idle[c][s]] for c in IDLE_CONDITIONS}
        cells = [fmt_rps(med("none", s, "rps")), fmt_rps(med("held", s, "rps")),
                 range_cell(ratios(s, "rps"))]
        cells += [f"{med(c, s, 'user_us'):.2f} / {med(c, s, 'sys_us'):.2f}"
                  for c in IDLE_CONDITIONS]
        cells += [range_cell([h / n for h, n in zip(cpu["held"], cpu["none"]) if n]),
                  f"{fmt_ms(med('none', s, 'p99'))} / {fmt_ms(med('held', s, 'p99'))}",
                  f"{med('none', s, 'busy'):.0%} / {med('held', s, 'busy'):.0%}"]
        lines.append(f"| {s} | " + " | ".join(cells) + " |")
    short = [f"{s} ({min(r['held_after'] for r in idle['held'][s]):,} at the fewest)"
             for s in SERVERS if any(r["held_after"] < HELD for r in idle["held"][s])]
    if short:
        lines += ["", "After some held runs fewer than the held connections were still open "
                  "on the server's side: " + "; ".join(short) + "."]
    setups = [r["setup_s"] for rs in idle["held"].values() for r in rs]
    lines += ["", f"Setting up the held connections took {median(setups):.1f} s (median), "
              f"{max(setups):.1f} s at the longest. The other work on the server's core: "
              f"{share_text(idle['none'], 'others')} (median, highest) with none, "
              f"{share_text(idle['held'], 'others')} held."]
    errs = {(c, s): sum(r["errors"] for r in runs) for c, per in idle.items()
            for s, runs in per.items()}
    if any(errs.values()):
        lines += ["", "wrk counted errors (socket errors and non-2xx answers) in: "
                  + "; ".join(f"{s}, {c}: {e}" for (c, s), e in errs.items() if e) + "."]
    return lines


def wakes_report(wakes, meta):
    if not wakes:
        return []
    m = meta["wakes"]
    lines = ["", "## New connection with every loop idle", "",
             f"Each server alone, unpinned on {cpus_text(m['cpus'])} (its threads, loops or "
             f"processes, in the row below). After {WAKES_WARMUP} warm-up connections, `perf "
             f"stat` counts over all of its threads while a client makes {m['conns']:,} fresh "
             "connections one after another, each a `GET /check` asking to close, read until the "
             "server closes, with a pause of 1 ms before the next so that every loop is idle "
             "when it comes. Figures are per connection: accept(2) calls (accept and accept4), "
             "returns from epoll_wait, context switches (a thread woken for nothing shows as "
             "one) and all system calls.",
             ""]
    names = list(wakes)
    lines += table_head("per new connection", names)
    lines.append("| threads | " + " | ".join(str(wakes[s]["threads"]) for s in names) + " |")
    for key, label in WAKE_FIGURES.items():
        lines.append(f"| {label} | " + " | ".join(f"{wakes[s][key]:.2f}" for s in names) + " |")
    bad = [f"{s}: {r['unanswered']}" for s, r in wakes.items() if r["unanswered"]]
    if bad:
        lines += ["", "Connections not answered with 200: " + "; ".join(bad) + "."]
    return lines


def paired_report(paired, meta):
    if not paired:
        return []
    lines = ["", "## Paired: morv beside morv-baseline at the same time", "",
             "In every round morv and morv-baseline (in a network namespace of its own) are "
             "loaded at the same time, each on its side: its own server CPUs of one kind, each on "
             "a physical core of its own, and its own wrk on its own CPUs, for the same "
             f"{DURATION} s, so that both see the same noise. The sides are swapped every round "
             "(an even number of rounds, each server as many on each side), and the servers "
             f"restarted. morv-baseline is `{os.path.basename(BASELINE)}`, given as "
             "BENCH_BASELINE. Every ratio is morv's figure over the baseline's from the same "
             "round: the median over the rounds, then the lowest and highest round's; by side, the "
             "median of the rounds in which morv had side A, then side B (a gap between the two "
             "is the sides' own difference). CPU per request is the server's user or kernel time "
             "over the requests wrk counted. Sides: "
             + "; ".join(f"{n} core{'s' if n > 1 else ''}: "
                         + ", ".join(f"{'AB'[i]} servers on {cpus_text(side['server_cpus'])}, wrk "
                                     f"on {cpus_text(side['client_cpus'])}"
                                     for i, side in enumerate(sides))
                         for n, sides in meta["paired"].items()) + ".", ""]
    lines += table_head("test", ["morv req/s", "baseline req/s", "req/s morv/baseline",
                                 "by side A, B", "user CPU/req morv/baseline",
                                 "kernel CPU/req morv/baseline", "server busy", "client busy",
                                 "other work"])
    for case, rounds in paired.items():
        ratios = {k: [r["ratios"][k] for r in rounds] for k in PAIR_KEYS}
        by_side = [median([r["ratios"]["rps"] for r in rounds if r["morv_side"] == i])
                   for i in (0, 1)]
        runs = [r[s] for r in rounds for s in PAIR]
        cells = [fmt_rps(median([r["morv"]["rps"] for r in rounds])),
                 fmt_rps(median([r["morv-baseline"]["rps"] for r in rounds])),
                 range_cell(ratios["rps"]), f"{fmt_ratio(by_side[0])}, {fmt_ratio(by_side[1])}",
                 range_cell(ratios["user_us"]), range_cell(ratios["sys_us"]),
                 f"{median([r['busy'] for r in runs]):.0%}",
                 f"{median([r['client_busy'] for r in runs]):.0%}",
                 f"{median([r['others'] for r in runs]):.0%}"]
        lines.append(f"| {case_label(case)} | " + " | ".join(cells) + " |")
    errs = sum(r[s]["errors"] for rounds in paired.values() for r in rounds for s in PAIR)
    if errs:
        lines += ["", f"wrk counted {errs} errors (socket errors and non-2xx answers) in the "
                  "paired runs."]
    return lines


def write_report(meta, load, syscalls, memory, startup, notes, busy, paired, instr, idle,
                 wakes):
    lines = [
        f"# Load benchmark: morv beside {', '.join(OTHERS) or 'nothing'}",
        "",
        f"Run {meta['date']} on {meta['machine']}. "
        f"{ROUNDS} interleaved rounds of {DURATION} s per figure; each figure is the median over "
        "the rounds, and each ratio the median of the per-round ratios (morv's figure over the "
        "other server's from the same round). Loopback only; wrk "
        f"{meta['wrk']}, nginx {meta['nginx']}, h2o {meta['h2o']}.",
        "",
        "Every server answers the same page bytes at `/` and an empty 200 at `/check`. The floor "
        "(`bench/floor/floor.cpp`) is about the least a server on epoll can do: one process per "
        "core, each pinned to it with a listener of its own (`SO_REUSEPORT`), one read and one "
        "write per request, sending morv's own answers (captured at the start of the run) "
        "without looking at the request beyond its path and a `Connection: close`."
        + (f" morv-baseline is `{os.path.basename(BASELINE)}`, given as BENCH_BASELINE, in a "
           "network namespace of its own." if "morv-baseline" in SERVERS else "")
        + " Answer sizes to a keep-alive request (head + body, bytes): "
        + "; ".join(f"{s} {meta['sizes'][s]['/']} at `/`, {meta['sizes'][s]['/check']} at `/check`"
                    for s in SERVERS) + ".",
        "",
        "".join(f"CPU placement: {'; '.join(places)}. " for places in [meta["placement"] + (
            [f"busy-CPU test: servers on {cpus_text(meta['busy']['server_cpus'])}, clients on "
             f"{cpus_text(meta['busy']['client_cpus'])}"] if "busy" in meta else [])] if places)
        + "Load average of the machine "
        f"before and after the run: {meta['load_before']} and {meta['load_after']} (other work "
        "on it widens the spread).",
        "",
    ]
    for n in notes:
        lines += [f"Note: {n}", ""]

    if load:
        lines += ["## Requests per second", "",
                  "The spread is the widest of the servers' (highest - lowest) / median over the "
                  "rounds.", ""]
        lines += table_head("test", SERVERS + ratio_heads() + ["spread"])
        for case, runs in load.items():
            lines.append(f"| {case_label(case)} | "
                         + " | ".join(fmt_rps(median([r["rps"] for r in runs[s]])) for s in SERVERS)
                         + "".join(f" | {fmt_ratio(ratio_median(runs, 'rps', 'morv', s))}"
                                   for s in OTHERS)
                         + f" | {spread(runs):.0%} |")

        lines += ["", "## Latency, p50 / p99", "",
                  "Each ratio of p99s is the median over the rounds, then the highest round's.", ""]
        lines += table_head("test", SERVERS + [f"p99 {h}" for h in ratio_heads()])
        for case, runs in load.items():
            cells = [f"{fmt_ms(median([r['p50'] for r in runs[s]]))} / "
                     f"{fmt_ms(median([r['p99'] for r in runs[s]]))}" for s in SERVERS]
            for s in OTHERS:
                rs = round_ratios(runs, "p99", "morv", s)
                cells.append(f"{fmt_ratio(median(rs))}, {fmt_ratio(max(rs, default=None))}")
            lines.append(f"| {case_label(case)} | " + " | ".join(cells) + " |")

        lines += ["", "## Server CPU busy during the load", "",
                  "The share of its cores that each server kept busy (user and system time over "
                  "the run), median over the rounds: well below 100% means the figure is bounded "
                  "by the client or by waiting, not by the server. Other work is the share of the "
                  "servers' cores that went to anything else during the runs (the machine is "
                  "shared), and client busy how busy the client's CPUs were (near 100%, the "
                  "client bounds the figure): each the median over every server's runs, then the "
                  "highest.", ""]
        lines += table_head("test", SERVERS + ["other work", "client busy"])
        for case, runs in load.items():
            lines.append(f"| {case_label(case)} | "
                         + " | ".join(f"{median([r['busy'] for r in runs[s]]):.0%}"
                                      for s in SERVERS)
                         + f" | {share_text(runs, 'others')} | {share_text(runs, 'client_busy')} |")

        lines += ["", "## CPU per request, user / kernel (us)", "",
                  "The server's user and kernel CPU time over a run divided by the requests wrk "
                  "counted, median over the rounds. Kernel time includes the loopback delivery "
                  "that the server's own writes do.", ""]
        lines += table_head("test", SERVERS + [f"kernel {h}" for h in ratio_heads()])
        for case, runs in load.items():
            cells = [f"{median([r['user_us'] for r in runs[s]]):.2f} / "
                     f"{median([r['sys_us'] for r in runs[s]]):.2f}" for s in SERVERS]
            cells += [fmt_ratio(ratio_median(runs, "sys_us", "morv", s)) for s in OTHERS]
            lines.append(f"| {case_label(case)} | " + " | ".join(cells) + " |")

    lines += paired_report(paired, meta)
    lines += busy_report(busy)
    lines += idle_report(idle, meta)
    lines += wakes_report(wakes, meta)
    lines += instructions_report(instr)

    if syscalls:
        lines += ["", "## System calls per request", "",
                  "Counted by `perf stat` at the kernel's system-call tracepoints over an extra "
                  f"run of {min(3, DURATION)} s, divided by the requests wrk counted; calls under "
                  "0.01 per request everywhere are left out of the rows but not of \"all\".", ""]
        for case, per in syscalls.items():
            names = sorted({c for v in per.values() for c, x in v.items()
                            if c != "all" and x >= 0.01})
            lines += [f"{case_label(case)}:", ""]
            lines += table_head("call", list(per))
            for c in names + ["all"]:
                lines.append(f"| {c} | " + " | ".join(f"{v.get(c, 0):.2f}" for v in per.values())
                             + " |")
            lines.append("")
        lines.pop()

    errs = {(case, s): sum(r["errors"] for r in runs[s]) for case, runs in load.items()
            for s in SERVERS}
    if any(errs.values()):
        lines += ["", "wrk counted errors (socket errors and non-2xx answers) in: "
                  + "; ".join(f"{s}, {case_label(c)}: {e}" for (c, s), e in errs.items() if e)
                  + "."]

    if memory:
        lines += ["", f"## Memory with {IDLE:,} idle keep-alive connections", "",
                  "Resident memory (VmRSS; nginx and the floor: their processes summed), 1 core, "
                  "each connection having sent one request and read its answer.", ""]
        lines += table_head("", SERVERS + ratio_heads())
        rows = [("RSS before (KiB)", "before_kib", "{:,.0f}"),
                ("RSS with the connections (KiB)", "after_kib", "{:,.0f}"),
                ("per connection (bytes)", "per_conn_bytes", "{:,.0f}")]
        for title, key, f in rows:
            lines.append(f"| {title} | "
                         + " | ".join(f.format(median([m[key] for m in memory[s]]))
                                      for s in SERVERS)
                         + "".join(f" | {fmt_ratio(ratio_median(memory, key, 'morv', s))}"
                                   for s in OTHERS) + " |")

    if startup:
        meds = {s: median(startup[s]) for s in SERVERS}
        lines += ["", "## Start-up", "",
                  f"Time from exec to the first answered request, 1 core, median of {STARTS} "
                  "starts (ms).", ""]
        lines += table_head("", SERVERS + ratio_heads())
        lines.append("| start-up (ms) | " + " | ".join(f"{meds[s]:.1f}" for s in SERVERS)
                     + "".join(f" | {meds['morv'] / meds[s]:.2f}" for s in OTHERS) + " |")

    if any(c[0] == "keepalive" for c in load):
        lines += ["", "![keep-alive requests per second](keepalive.png)"]
    text = re.sub(r"\n{3,}", "\n\n", "\n".join(lines + [""]))
    with open(os.path.join(OUT, "results.md"), "w") as f:
        f.write(text)
    return text


def draw_chart(load, tmp):
    cases = [c for c in load if c[0] == "keepalive"]
    if not cases:
        return
    data = os.path.join(tmp, "keepalive.dat")
    top = max(median([r["rps"] for r in load[c][s]]) for c in cases for s in SERVERS)
    with open(data, "w") as f:
        for case in cases:
            _, cores, conns, path = case
            label = f"{cores} core{'s' if cores > 1 else ''}\\n{conns} conns\\n{path}"
            floor = ratio_median(load[case], "rps", "morv", "floor") if "floor" in SERVERS else None
            if floor is not None:
                label += f"\\nmorv/floor {floor:.2f}"
            f.write(f'"{label}" ' + " ".join(
                f"{median([r['rps'] for r in load[case][s]]):.0f}" for s in SERVERS) + "\n")
    title = (f"Keep-alive requests per second on loopback, median of {ROUNDS} x {DURATION} s "
             "(higher is better)")
    series = ", ".join(
        f'"{data if i == 0 else ""}" using {i + 2}{":xtic(1)" if i == 0 else ""} '
        f'title "{s}" lc rgb "{COLORS[s]}"' for i, s in enumerate(SERVERS))
    script = f"""set terminal pngcairo size 1200,680 font "DejaVu Sans,11"
set output "{os.path.join(OUT, 'keepalive.png')}"
set title "{title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set bmargin 6
set xtics nomirror
set grid ytics
set yrange [0:{top * 1.1:.0f}]
set format y "%.0s%c"
set ylabel "requests/s"
set key top left
plot {series}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)


# ---------------------------------------------------------------------------------------------


def enter_private_netns():
    if os.environ.get("BENCH_NETNS") in ("0", "inside") or os.geteuid() != 0:
        return
    if not shutil.which("unshare"):
        return
    env = dict(os.environ, BENCH_NETNS="inside")
    argv = ["unshare", "-n", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$@"', "sh",
            sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    os.execvpe("unshare", argv, env)


def check_tools():
    missing = sorted({pkg for tool, pkg in TOOLS.items() if not shutil.which(tool)})
    if missing:
        fail("missing tools; install them with: apt-get install -y --no-install-recommends "
             + " ".join(missing))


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


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def version(argv, pattern):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    m = re.search(pattern, out.stdout + out.stderr)
    return m.group(1) if m else "?"


def load_average():
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return (f"{model}, {len(os.sched_getaffinity(0))} usable CPUs, "
            f"Linux {platform.release()}")


def main():
    check_tools()
    enter_private_netns()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))

    if unknown := set(TESTS) - set(TESTS_KNOWN):
        fail(f"BENCH_TESTS: unknown {', '.join(sorted(unknown))} (known: {', '.join(TESTS_KNOWN)})")
    if len(INSTR_REQUESTS) != 2 or not 0 < INSTR_REQUESTS[0] < INSTR_REQUESTS[1]:
        fail("BENCH_INSTR_REQUESTS: two request counts, the first the smaller")
    if any(not 0 <= i < BUSY_CORES for i in SPIN) or not SPIN:
        fail(f"BENCH_SPIN: positions among the {BUSY_CORES} server CPUs, 0 to {BUSY_CORES - 1}")
    if os.environ.get("BENCH_MORV"):
        log(f"loading {MORV} as morv")
    elif os.environ.get("BENCH_BUILD", "1") != "0":
        log("building the release preset")
        for argv in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
            if subprocess.run(argv, cwd=ROOT, stdout=subprocess.DEVNULL, timeout=1800).returncode:
                fail(f"{' '.join(argv)} failed")
    if not os.access(MORV, os.X_OK):
        fail(f"no {MORV}")
    if unknown := set(WANTED) - set(KNOWN):
        fail(f"BENCH_SERVERS: unknown {', '.join(sorted(unknown))} (known: {', '.join(KNOWN)}; "
             "morv-baseline comes with BENCH_BASELINE)")
    if "paired" in TESTS and not BASELINE:
        fail("the paired test needs BENCH_BASELINE, the morv binary to pair with")
    if "morv-baseline" in SERVERS or "paired" in TESTS:
        if not os.access(BASELINE, os.X_OK):
            fail(f"BENCH_BASELINE: {BASELINE} is not an executable")
        if os.geteuid() != 0:
            fail("BENCH_BASELINE needs root, for a network namespace of its own")
        NETNS["morv-baseline"] = new_netns()
    for name in SERVERS:
        with InNetns(name):
            if port_in_use(PORTS[name]):
                fail(f"port {PORTS[name]} (for {name}) is already in use on 127.0.0.1; run the "
                     "benchmark as root, which gives it a private network namespace")

    raise_nofile(max(65536, NOFILE))
    cpus = sorted(os.sched_getaffinity(0))
    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="morv-bench-")
    os.chmod(tmp, 0o755)  # the servers' workers drop root and must read the files
    notes = []
    try:
        helpers = [("floor", [])] if "floor" in SERVERS else []
        if "busy" in TESTS:
            helpers.append(("fresh", ["-pthread"]))
        for name, flags in helpers:
            argv = ["g++", "-O2", "-std=c++20", *flags, "-o", os.path.join(tmp, name),
                    os.path.join(HERE, name, f"{name}.cpp")]
            if subprocess.run(argv, timeout=300).returncode:
                fail(f"{' '.join(argv)} failed")
        return run(tmp, cpus, notes)
    finally:
        stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


def run(tmp, cpus, notes):
    # The page bytes as morv serves them, for nginx and h2o to serve from a file, and morv's
    # whole answers, for the floor to send as they are.
    proc = start_server("morv", tmp, cpus[:1])
    answers = {(p, close): fetch("morv", p, close=close) for p in PATHS for close in (False, True)}
    stop_group(proc)
    if None in answers.values():
        fail("morv did not answer / and /check with 200")
    files = {"share.html": answers["/", True].split(b"\r\n\r\n", 1)[1],
             "empty": answers["/check", True].split(b"\r\n\r\n", 1)[1]}
    for name, key in FLOOR_ANSWERS.items():
        files[f"floor-{name}"] = answers[key]
    for name, data in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(tmp, name), 0o644)
    for n in sorted(set(CORES + CLOSE_CORES + [BUSY_CORES])):
        write_configs(tmp, n)

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(),
        "wrk": version(["wrk", "-v"], r"wrk (\S+)"),
        "nginx": version(["nginx", "-v"], r"nginx/(\S+)"),
        "h2o": version(["h2o", "--version"], r"h2o version (\S+)"),
        "placement": [], "sizes": {},
        "load_before": load_average(),
    }
    for s in SERVERS:
        proc = start_server(s, tmp, cpus[:1])
        meta["sizes"][s] = {p: len(fetch(s, p, close=False)) for p in PATHS}
        stop_group(proc)

    plans = []
    wanted = set()
    if "load" in TESTS:
        wanted |= set(CORES + CLOSE_CORES)
    if "syscalls" in TESTS:
        wanted |= {c[1] for c in SYSCALL_CASES}
    for n in sorted(wanted):
        if len(cpus) < n + 1:
            notes.append(f"the {n}-core tests were skipped: {len(cpus)} usable CPUs cannot hold "
                         f"{n} for the server and one more for wrk apart.")
            log(notes[-1])
            continue
        server_cpus, client_cpus = placement(cpus, n)
        close_cpus = placement(cpus, n, close=True)[1]
        plans.append((n, server_cpus, client_cpus, close_cpus))
        clients = f"wrk on {cpus_text(client_cpus)}"
        if n in CLOSE_CORES and "load" in TESTS and close_cpus != client_cpus:
            clients = (f"wrk on {cpus_text(close_cpus)} (a new connection per request)"
                       if n not in CORES else
                       f"{clients} ({cpus_text(close_cpus)} for a new connection per request)")
        meta["placement"].append(f"{n} core{'s' if n > 1 else ''}: servers on "
                                 f"{cpus_text(server_cpus)}, {clients}")
        if len(client_cpus) < n:
            notes.append(f"with {n} server cores wrk has only {len(client_cpus)} core(s): "
                         "those figures may be bounded by the client, not the server.")

    if len(cpus) < 2:
        fail(f"{len(cpus)} usable CPU(s): the server and wrk need at least two")
    load, syscalls = {}, {}
    for n, server_cpus, client_cpus, close_cpus in plans:
        procs = {s: start_server(s, tmp, server_cpus) for s in SERVERS}
        cases = []
        if "load" in TESTS:
            cases = [("keepalive", n, c, p) for c in CONNECTIONS for p in PATHS if n in CORES]
            if n in CLOSE_CORES:
                cases.append(("close", n, CLOSE_CONNECTIONS, "/"))
        for case in cases:
            load[case] = {s: [] for s in SERVERS}
        if cases:
            for s in SERVERS:  # warm-up, not counted
                run_wrk(s, "/", 64, client_cpus, duration=min(2, DURATION))
        for rnd in range(ROUNDS if cases else 0):
            for case in cases:
                kind, _, conns, path = case
                for s in SERVERS:
                    r = run_wrk(s, path, conns, close_cpus if kind == "close" else client_cpus,
                                close=kind == "close", server=procs[s], cores=n,
                                server_cpus=server_cpus)
                    load[case][s].append(r)
                    log(f"round {rnd + 1}/{ROUNDS} {case_label(case)} {s}: "
                        f"{r['rps']:,.0f} req/s, p50 {fmt_ms(r['p50'])}, p99 {fmt_ms(r['p99'])}, "
                        f"server busy {r['busy']:.0%}, CPU per request {r['user_us']:.2f} us "
                        f"user, {r['sys_us']:.2f} us kernel, other work {r['others']:.0%}, "
                        f"client CPUs busy {r['client_busy']:.0%}"
                        + (f", {r['errors']} errors" if r["errors"] else ""))
        for case in (c for c in SYSCALL_CASES if c[1] == n and "syscalls" in TESTS):
            for s in SYSCALL_SERVERS:
                calls = count_syscalls(s, procs[s], case,
                                       close_cpus if case[0] == "close" else client_cpus, tmp)
                if calls is None:
                    note = ("perf stat (Debian package linux-perf) could not count system calls; "
                            "that table is left out.")
                    if note not in notes:
                        notes.append(note)
                    continue
                syscalls.setdefault(case, {})[s] = calls
                log(f"{case_label(case)} {s}: {calls['all']:.2f} system calls per request")
        for proc in procs.values():
            stop_group(proc)

    paired = run_paired(tmp, cpus, meta, notes) if "paired" in TESTS else {}
    busy = run_busy(tmp, cpus, meta, notes) if "busy" in TESTS else {}
    idle = run_idle(tmp, cpus, meta, notes) if "idle" in TESTS else {}
    instr = run_instructions(tmp, cpus, notes) if "instructions" in TESTS else {}
    wakes = run_wakes(tmp, cpus, meta, notes) if "wakes" in TESTS else {}

    memory, startup = {}, {}
    server_cpus, client_cpus = placement(cpus, 1)
    for rnd in range(ROUNDS if "memory" in TESTS else 0):
        for s in SERVERS:
            m = measure_memory(s, tmp, server_cpus, client_cpus)
            memory.setdefault(s, []).append(m)
            log(f"round {rnd + 1}/{ROUNDS} memory {s}: {m['before_kib']} KiB idle, "
                f"{m['after_kib']} KiB with {IDLE} connections, "
                f"{m['per_conn_bytes']:,.0f} bytes each")
    if "startup" in TESTS:
        for _ in range(STARTS):
            for s in SERVERS:
                startup.setdefault(s, []).append(measure_startup(s, tmp, server_cpus))
        log("start-up (median ms): "
            + ", ".join(f"{s} {median(startup[s]):.1f}" for s in SERVERS))

    meta["load_after"] = load_average()
    with open(os.path.join(OUT, "raw.json"), "w") as f:
        json.dump({"meta": meta, "notes": notes, "rounds": ROUNDS, "duration_s": DURATION,
                   "tests": TESTS,
                   "load": [{"case": list(c), "runs": r} for c, r in load.items()],
                   "syscalls_per_request": [{"case": list(c), "servers": v}
                                            for c, v in syscalls.items()],
                   "busy": [{"condition": c, "kind": k, "runs": r} for (c, k), r in busy.items()],
                   "paired": [{"case": list(c), "rounds": r} for c, r in paired.items()],
                   "idle": {"held": HELD, "conns": HELD_CONNS, "runs": idle},
                   "instructions_per_request": instr,
                   "wakes_per_connection": wakes,
                   "memory": memory, "startup_ms": startup}, f, indent=1)
    text = write_report(meta, load, syscalls, memory, startup, notes, busy, paired, instr, idle,
                        wakes)
    draw_chart(load, tmp)
    print()
    print(text)
    log(f"results in {OUT}")
    return 0


def placement(cpus, n, close=False):
    """The server's `n` CPUs and the client's: wrk needs more CPU than a fast server to keep it
    busy, and more again to open a connection for every request, whose set-up and tear-down
    cost the client's CPUs about as much as the server's."""
    return cpus[:n], cpus[n:][:max(4, (3 if close else 2) * n)]


def cpu_sysfs(cpu, name):
    try:
        with open(f"/sys/devices/system/cpu/cpu{cpu}/{name}") as f:
            return f.read().strip()
    except OSError:
        return None


def cpu_kind(cpu):
    """What tells cores apart: the hybrid core type, the scheduler's capacity and the highest
    frequency, each where the kernel gives it."""
    core_type = None
    for kind in ("cpu_core", "cpu_atom"):
        try:
            with open(f"/sys/devices/{kind}/cpus") as f:
                if cpu in parse_cpu_list(f.read()):
                    core_type = kind
        except OSError:
            pass
    return (core_type, cpu_sysfs(cpu, "cpu_capacity"),
            cpu_sysfs(cpu, "cpufreq/cpuinfo_max_freq"))


def parse_cpu_list(text):
    cpus = set()
    for part in text.strip().split(","):
        if part:
            a, _, b = part.partition("-")
            cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def cpu_siblings(cpu):
    text = (cpu_sysfs(cpu, "topology/core_cpus_list")
            or cpu_sysfs(cpu, "topology/thread_siblings_list"))
    return parse_cpu_list(text) if text else {cpu}


def paired_placement(cpus, n):
    """Two sides of the paired test, each (server CPUs, client CPUs): the servers' 2n CPUs of one
    kind, each on a physical core of its own whose other hardware threads are left idle, and
    the clients' CPUs dealt out in turn from the rest, up to max(4, 2n) a side as in
    placement(). None if a side would get fewer client CPUs than n."""
    kinds = {}
    for c in cpus:
        kinds.setdefault(cpu_kind(c), []).append(c)
    for group in sorted(kinds.values(), key=len, reverse=True):
        chosen, taken = [], set()
        for c in group:
            if c not in taken and len(chosen) < 2 * n:
                chosen.append(c)
                taken |= cpu_siblings(c) | {c}
        if len(chosen) == 2 * n:
            break
    else:
        return None
    rest = [c for c in cpus if c not in taken]
    k = min(max(4, 2 * n), len(rest) // 2)
    if k < n:
        return None
    return (chosen[:n], rest[0::2][:k]), (chosen[n:], rest[1::2][:k])


PAIR = ("morv", "morv-baseline")
PAIR_KEYS = {"rps": "req/s", "user_us": "user CPU per request", "sys_us": "kernel CPU per request"}


def run_paired(tmp, cpus, meta, notes):
    """The paired test: morv and morv-baseline loaded at the same time, each on a side of its own
    (paired_placement), the sides swapped every round. Returns the rounds by case, each with
    both runs, the side morv had and the ratios morv/baseline."""
    paired = {}
    meta["paired"] = {}
    rounds = ROUNDS + ROUNDS % 2  # as many rounds on each side
    for n in PAIRED_CORES:
        sides = paired_placement(cpus, n)
        if sides is None:
            notes.append(f"the {n}-core paired test was skipped: {len(cpus)} usable CPUs cannot "
                         f"hold two sides of {n} server CPUs of one kind and at least {n} client "
                         "CPUs each.")
            log(notes[-1])
            continue
        meta["paired"][n] = [{"server_cpus": sv, "client_cpus": cl} for sv, cl in sides]
        cases = [("keepalive", n, c, p) for c in CONNECTIONS for p in PATHS]
        if n in CLOSE_CORES:
            cases.append(("close", n, CLOSE_CONNECTIONS, "/"))
        for case in cases:
            paired[case] = []
        for rnd in range(rounds):
            side = {"morv": sides[rnd % 2], "morv-baseline": sides[1 - rnd % 2]}
            procs = {s: start_server(s, tmp, side[s][0]) for s in PAIR}
            runs = [start_wrk(s, "/", 64, side[s][1], duration=min(2, DURATION)) for s in PAIR]
            for r in runs:  # warm-up, not counted
                finish_wrk(r)
            for case in cases:
                kind, _, conns, path = case
                runs = [start_wrk(s, path, conns, side[s][1], close=kind == "close",
                                  server=procs[s], cores=n, server_cpus=side[s][0]) for s in PAIR]
                r = dict(zip(PAIR, (finish_wrk(x) for x in runs)))
                r["morv_side"] = rnd % 2
                r["ratios"] = {k: r["morv"][k] / r["morv-baseline"][k]
                               if r["morv-baseline"][k] else None for k in PAIR_KEYS}
                paired[case].append(r)
                log(f"paired round {rnd + 1}/{rounds} {case_label(case)}, morv on "
                    f"{cpus_text(side['morv'][0])}: morv/baseline "
                    + ", ".join(f"{PAIR_KEYS[k]} {fmt_ratio(x)}" for k, x in r["ratios"].items())
                    + f" (morv {r['morv']['rps']:,.0f} req/s, baseline "
                    f"{r['morv-baseline']['rps']:,.0f}; client CPUs busy "
                    f"{r['morv']['client_busy']:.0%} and {r['morv-baseline']['client_busy']:.0%})"
                    + (f", {r['morv']['errors'] + r['morv-baseline']['errors']} errors"
                       if r["morv"]["errors"] + r["morv-baseline"]["errors"] else ""))
            for proc in procs.values():
                stop_group(proc)
    return paired


def server_sockets(proc, port, states=("01",)):
    """The TCP sockets in the network namespace of process `proc` whose local port is `port` (the
    servers' sides of their connections) and whose state is among `states` (by /proc/net/tcp's
    codes: 01 established, 08 close-wait)."""
    tail = f":{port:04X}"
    n = 0
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{proc.pid}/net/{table}") as f:
                next(f, None)
                for line in f:
                    fields = line.split(None, 4)
                    if fields[1].endswith(tail) and fields[3] in states:
                        n += 1
        except OSError:
            pass
    return n


def drain(proc, port, timeout=30.0):
    """Waits until the server `proc` has closed every connection to its `port`, so that closing
    the held ones is not part of the next run; whether it did in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not server_sockets(proc, port, ("01", "08")):
            time.sleep(0.2)
            return True
        time.sleep(0.1)
    return False


def held_run(name, proc, server_cpus, client_cpus):
    """One keep-alive wrk run against server `name` (its process `proc`) while
    idle_connections.py, on the client's CPUs, holds HELD idle keep-alive connections open to it;
    with the time the helper took to set them up and how many of them the server still had
    after the run. The helper is stopped and the server's side drained before it returns."""
    port = PORTS[name]
    helper = spawn([sys.executable, os.path.join(HERE, "idle_connections.py"), str(port),
                    "--count", str(HELD), "--timeout", "150", "--hold", str(DURATION + 240)],
                   cpus=set(client_cpus), netns=name, nofile=HELD + 1024,
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        t0 = time.monotonic()
        if not read_line(helper, timeout=180).startswith("ready"):
            fail(f"the idle-connection helper could not hold {HELD} connections to {name}")
        setup = time.monotonic() - t0
        time.sleep(0.5)  # the server is done with their first requests
        r = run_wrk(name, "/", HELD_CONNS, client_cpus, server=proc, cores=1,
                    server_cpus=server_cpus)
        # wrk's own connections are closing by now; the server's established ones are the held.
        r["held_after"] = server_sockets(proc, port)
        r["setup_s"] = setup
    finally:
        stop_group(helper)
    if not drain(proc, port):
        fail(f"{name} still had connections open 30 s after the idle-connection helper ended")
    return r


IDLE_CONDITIONS = ("none", "held")


def run_idle(tmp, cpus, meta, notes):
    """The idle test: every server on 1 core, loaded with keep-alive at HELD_CONNS connections
    with no other connection and while HELD idle ones are held open to it, the two back to back
    for each server, their order swapped every round. Returns the runs by condition ("none",
    "held") and server."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if os.geteuid() != 0 and hard < NOFILE:
        notes.append(f"the idle test was skipped: it needs {NOFILE:,} descriptors a process and "
                     f"the hard RLIMIT_NOFILE is {hard:,}; run as root, or with a lower "
                     "BENCH_IDLE_HELD.")
        log(notes[-1])
        return {}
    server_cpus, client_cpus = placement(cpus, 1)
    meta["idle"] = {"server_cpus": server_cpus, "client_cpus": client_cpus, "held": HELD,
                    "conns": HELD_CONNS}
    idle = {c: {s: [] for s in SERVERS} for c in IDLE_CONDITIONS}
    procs = {s: start_server(s, tmp, server_cpus, nofile=NOFILE) for s in SERVERS}
    for s in SERVERS:  # warm-up, not counted
        run_wrk(s, "/", HELD_CONNS, client_cpus, duration=min(2, DURATION))
    for rnd in range(ROUNDS):
        for s in SERVERS:
            for c in IDLE_CONDITIONS[::1 if rnd % 2 == 0 else -1]:
                if c == "held":
                    r = held_run(s, procs[s], server_cpus, client_cpus)
                else:
                    r = run_wrk(s, "/", HELD_CONNS, client_cpus, server=procs[s], cores=1,
                                server_cpus=server_cpus)
                idle[c][s].append(r)
                log(f"round {rnd + 1}/{ROUNDS} idle test, {s}, "
                    + (f"{HELD:,} idle connections held (set up in {r['setup_s']:.1f} s, "
                       f"{r['held_after']:,} still open after the run)" if c == "held"
                       else "no idle connections")
                    + f": {r['rps']:,.0f} req/s, p99 {fmt_ms(r['p99'])}, CPU per request "
                    f"{r['user_us']:.2f} us user, {r['sys_us']:.2f} us kernel, server busy "
                    f"{r['busy']:.0%}, other work {r['others']:.0%}"
                    + (f", {r['errors']} errors" if r["errors"] else ""))
    for proc in procs.values():
        stop_group(proc)
    return idle


def spin_label(position):
    return "quiet" if position is None else f"spinner on server CPU {position}"


def run_busy(tmp, cpus, meta, notes):
    """The busy-CPU test: every server on BUSY_CORES CPUs, loaded on quiet CPUs and with a
    spinner on one of them (each of SPIN in turn), in interleaved rounds. Returns the runs by
    (condition, kind): condition None for quiet or the spinner's position, kind "keepalive"
    (wrk) or "fresh" (the fresh-connection client)."""
    if len(cpus) < BUSY_CORES + 1:
        notes.append(f"the busy-CPU test was skipped: {len(cpus)} usable CPUs cannot hold "
                     f"{BUSY_CORES} for the server and one more for the clients apart.")
        log(notes[-1])
        return {}
    server_cpus, client_cpus = placement(cpus, BUSY_CORES)
    conditions = [None] + SPIN
    meta["busy"] = {"server_cpus": server_cpus, "client_cpus": client_cpus,
                    "spin_cpus": {p: server_cpus[p] for p in SPIN},
                    "keepalive_conns": BUSY_CONNS, "fresh_conns": FRESH_CONNS}
    procs = {s: start_server(s, tmp, server_cpus) for s in SERVERS}
    busy = {(c, k): {s: [] for s in SERVERS} for c in conditions for k in ("keepalive", "fresh")}
    for s in SERVERS:  # warm-up, not counted
        run_wrk(s, "/", 64, client_cpus, duration=min(2, DURATION))
    for rnd in range(ROUNDS):
        for c in conditions:
            spinner = None
            if c is not None:
                # A plain busy loop at normal priority, as any other program that takes a CPU.
                spinner = spawn(["sh", "-c", "while :; do :; done"], cpus={server_cpus[c]},
                                stdin=subprocess.DEVNULL)
                time.sleep(0.2)
            also = [spinner] if spinner else []
            for s in SERVERS:
                r = run_wrk(s, "/", BUSY_CONNS, client_cpus, server=procs[s], cores=BUSY_CORES,
                            server_cpus=server_cpus, also=also)
                busy[c, "keepalive"][s].append(r)
                log(f"round {rnd + 1}/{ROUNDS} busy-CPU, {spin_label(c)}, keep-alive "
                    f"{BUSY_CONNS} conns {s}: {r['rps']:,.0f} req/s, p50 {fmt_ms(r['p50'])}, "
                    f"p99 {fmt_ms(r['p99'])}, other work {r['others']:.0%}"
                    + (f", {r['errors']} errors" if r["errors"] else ""))
                r = run_fresh(s, "/", FRESH_CONNS, client_cpus, tmp, procs[s], BUSY_CORES,
                              server_cpus, also)
                busy[c, "fresh"][s].append(r)
                log(f"round {rnd + 1}/{ROUNDS} busy-CPU, {spin_label(c)}, fresh connections "
                    f"{FRESH_CONNS} at once {s}: {r['rps']:,.0f}/s, wait p50 {fmt_ms(r['p50'])}, "
                    f"p99 {fmt_ms(r['p99'])}, max {fmt_ms(r['max'])}, {r['over_5ms']} over 5 ms, "
                    f"other work {r['others']:.0%}"
                    + (f", {r['errors']} errors" if r["errors"] else ""))
            if spinner:
                stop_group(spinner)
    for proc in procs.values():
        stop_group(proc)
    return busy


if __name__ == "__main__":
    sys.exit(main())
