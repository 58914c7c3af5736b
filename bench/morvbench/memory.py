"""A server's memory with many idle connections, and its start-up time."""

import os
import selectors
import subprocess
import sys
import time

from .procs import fail, spawn, stop_group, tree_rss_kib
from .servers import server_argv, start_server, wait_answered
from .settings import HERE, IDLE, PORTS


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
