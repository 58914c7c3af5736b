"""Load from wrk and from the fresh-connection client, with the CPU both sides spent."""

import os
import re
import subprocess

from .procs import CpuMeter, fail, spawn, started, stop_group
from .settings import DURATION, PORTS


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
