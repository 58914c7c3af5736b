"""The idle test: keep-alive load with many idle connections held open, against none."""

import os
import resource
import subprocess
import sys
import time

from .figures import fmt_ms
from .memory import read_line
from .placement import placement
from .procs import fail, log, spawn, stop_group
from .servers import start_server
from .settings import DURATION, HELD, HELD_CONNS, HERE, NOFILE, PORTS, ROUNDS, SERVERS
from .wrk import run_wrk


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
