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
BENCH_TESTS=paired,instructions bench/compare.py`. With BENCH_PAIRED_WITH=floor it pairs morv
with the floor instead, which runs a process on each CPU of its side, and gives morv/floor.

The wakes test counts what one new connection costs a server whose event loops are all idle:
each server runs unpinned on every usable CPU (morv with a loop per CPU), and after a few
warm-up connections `perf stat` counts, over all of the server's threads, while a client makes
BENCH_WAKES_CONNS fresh connections one after another, each a `GET /check` asking to close, read
until the server closes, with a millisecond's pause before the next. Per connection: accept(2)
calls (accept and accept4), returns from epoll_wait, context switches (every thread woken for a
newcomer, however it is dealt out, shows here) and all system calls.

The instruction count runs each server under callgrind (valgrind) on one CPU, from its start to
its end, once for 2,000 keep-alive requests and once for 12,000 (BENCH_INSTR_REQUESTS), sent by
a client of its own that sends exactly that many; the difference of the two totals over the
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
                  paired (with BENCH_BASELINE or BENCH_PAIRED_WITH=floor, and then by
                  default), instructions (needs valgrind; left out with a note without it),
                  wakes (needs perf, likewise)
  BENCH_PAIRED_CORES  server cores of each side in the paired test (default 1,4; a count skipped
                  when the CPUs cannot hold two sides with at least as many wrk CPUs each: 4
                  needs 16). Its cases: keep-alive at 64 and 256 connections to / and /check,
                  and a new connection per request to /; its rounds: BENCH_ROUNDS rounded up to
                  an even number
  BENCH_PAIRED_WITH  the server paired with morv in the paired test: morv-baseline (the default)
                  or floor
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

import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from morvbench.busy import run_busy
from morvbench.counts import count_syscalls, run_wakes
from morvbench.figures import case_label, fmt_ms, median
from morvbench.idle import run_idle
from morvbench.instructions import run_instructions
from morvbench.memory import measure_memory, measure_startup
from morvbench.paired import run_paired
from morvbench.placement import placement
from morvbench.procs import (
    NETNS, cpus_text, fail, InNetns, log, new_netns, raise_nofile, stop_all, stop_group)
from morvbench.report import draw_chart, write_report
from morvbench.servers import FLOOR_ANSWERS, fetch, start_server, write_configs
from morvbench.settings import (
    BASELINE, BUSY_CORES, CLOSE_CONNECTIONS, CLOSE_CORES, CONNECTIONS, CORES, DURATION, HELD,
    HELD_CONNS, HERE, IDLE, INSTR_REQUESTS, KNOWN, MORV, NOFILE, OUT, PATHS, PORTS, ROOT, ROUNDS,
    PAIRED_PARTNERS, PAIRED_WITH, SERVERS, SPIN, STARTS, SYSCALL_CASES, SYSCALL_SERVERS, TESTS,
    TESTS_KNOWN, TOOLS, WANTED)
from morvbench.wrk import run_wrk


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
    if PAIRED_WITH not in PAIRED_PARTNERS:
        fail(f"BENCH_PAIRED_WITH: {PAIRED_WITH} is none of {', '.join(PAIRED_PARTNERS)}")
    to_start = SERVERS + ([PAIRED_WITH] if "paired" in TESTS and PAIRED_WITH not in SERVERS
                          else [])
    if "paired" in TESTS and PAIRED_WITH == "morv-baseline" and not BASELINE:
        fail("the paired test needs BENCH_BASELINE, the morv binary to pair with, or "
             "BENCH_PAIRED_WITH=floor")
    if "morv-baseline" in to_start:
        if not os.access(BASELINE, os.X_OK):
            fail(f"BENCH_BASELINE: {BASELINE} is not an executable")
        if os.geteuid() != 0:
            fail("BENCH_BASELINE needs root, for a network namespace of its own")
        NETNS["morv-baseline"] = new_netns()
    for name in to_start:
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
        helpers = [("floor", [])] if "floor" in to_start else []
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

    paired = run_paired(tmp, cpus, meta, notes, PAIRED_WITH) if "paired" in TESTS else {}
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


if __name__ == "__main__":
    sys.exit(main())
