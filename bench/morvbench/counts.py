"""Counts by perf: system calls per request, and what one new connection costs an idle server."""

import os
import re
import shutil
import sys

from .procs import fail, group_pids, log, stop_group
from .servers import fetch, start_server
from .settings import (
    DURATION, PORTS, WAKE_EVENTS, WAKE_FIGURES, WAKES_CONNS, WAKES_SERVERS, WAKES_WARMUP)
from .wrk import run_client, run_wrk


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
