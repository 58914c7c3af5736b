"""The busy-CPU test: load on quiet server cores, then with a spinner on one of them."""

import subprocess
import time

from .figures import fmt_ms
from .placement import placement
from .procs import log, spawn, stop_group
from .servers import start_server
from .settings import BUSY_CONNS, BUSY_CORES, DURATION, FRESH_CONNS, ROUNDS, SERVERS, SPIN
from .wrk import run_fresh, run_wrk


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
