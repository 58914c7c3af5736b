"""The report: results.md and the chart of the keep-alive figures."""

import os
import re
import subprocess

from .figures import (
    case_label, fmt_ms, fmt_ratio, fmt_rps, median, ratio_heads, ratio_median, round_ratios,
    share_text, spread, table_head)
from .procs import cpus_text
from .sections import busy_report, idle_report, instructions_report, paired_report, wakes_report
from .settings import BASELINE, COLORS, DURATION, IDLE, OTHERS, OUT, ROUNDS, SERVERS, STARTS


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
