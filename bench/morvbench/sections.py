"""The report's sections of the busy-CPU, instruction, idle, wakes and paired tests."""

import os

from .busy import spin_label
from .figures import (
    busy_ratios, case_label, clean, clean_fresh, fmt_ms, fmt_ratio, fmt_rps, median, range_cell,
    ratio_cell, round_ratios, share_text, table_head)
from .idle import IDLE_CONDITIONS
from .instructions import INSTR_BUCKETS
from .paired import PAIR_KEYS
from .procs import cpus_text
from .settings import (
    BASELINE, BUSY_CONNS, BUSY_CORES, CLEAN, DURATION, FRESH_CONNS, HELD, HELD_CONNS, INSTR_CONNS,
    INSTR_REQUESTS, INSTR_TOP, OTHERS, PATHS, SERVERS, SHORT, WAKE_FIGURES, WAKES_WARMUP)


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
              "bench/morvbench/instructions.py), else by its object. Buckets under 0.5 "
              "instructions everywhere are left out of the rows but not of \"all\"; a code "
              "inlined into a function counts as that function's.", ""]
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


def partner_text(partner):
    """Who the paired test's partner is, for the report."""
    if partner == "floor":
        return ("The floor is `bench/floor/floor.cpp`, one process per server CPU, each pinned to "
                "its own. ")
    return (f"morv-baseline is `{os.path.basename(BASELINE)}`, given as BENCH_BASELINE, in a "
            "network namespace of its own. ")


def paired_report(paired, meta):
    if not paired:
        return []
    partner = meta["paired_with"]
    short = SHORT.get(partner, partner)
    lines = ["", f"## Paired: morv beside {partner} at the same time", "",
             f"In every round morv and {partner} are loaded at the same time, each on its side: "
             "its own server CPUs of one kind, each on a physical core of its own, and its own "
             f"wrk on its own CPUs, for the same {DURATION} s, so that both see the same noise. "
             "The sides are swapped every round (an even number of rounds, each server as many on "
             f"each side), and the servers restarted. {partner_text(partner)}Every ratio is "
             f"morv's figure over the {short}'s from the same round: the median over the rounds, "
             "then the lowest and highest round's; by side, the median of the rounds in which "
             "morv had side A, then side B (a gap between the two is the sides' own difference). "
             "CPU per request is the server's user or kernel time over the requests wrk counted. "
             "Sides: "
             + "; ".join(f"{n} core{'s' if n > 1 else ''}: "
                         + ", ".join(f"{'AB'[i]} servers on {cpus_text(side['server_cpus'])}, wrk "
                                     f"on {cpus_text(side['client_cpus'])}"
                                     for i, side in enumerate(sides))
                         for n, sides in meta["paired"].items()) + ".", ""]
    lines += table_head("test", ["morv req/s", f"{short} req/s", f"req/s morv/{short}",
                                 "by side A, B", f"user CPU/req morv/{short}",
                                 f"kernel CPU/req morv/{short}", "server busy", "client busy",
                                 "other work"])
    for case, rounds in paired.items():
        ratios = {k: [r["ratios"][k] for r in rounds] for k in PAIR_KEYS}
        by_side = [median([r["ratios"]["rps"] for r in rounds if r["morv_side"] == i])
                   for i in (0, 1)]
        runs = [r[s] for r in rounds for s in ("morv", partner)]
        cells = [fmt_rps(median([r["morv"]["rps"] for r in rounds])),
                 fmt_rps(median([r[partner]["rps"] for r in rounds])),
                 range_cell(ratios["rps"]), f"{fmt_ratio(by_side[0])}, {fmt_ratio(by_side[1])}",
                 range_cell(ratios["user_us"]), range_cell(ratios["sys_us"]),
                 f"{median([r['busy'] for r in runs]):.0%}",
                 f"{median([r['client_busy'] for r in runs]):.0%}",
                 f"{median([r['others'] for r in runs]):.0%}"]
        lines.append(f"| {case_label(case)} | " + " | ".join(cells) + " |")
    errs = sum(r["morv"]["errors"] + r[partner]["errors"]
               for rounds in paired.values() for r in rounds)
    if errs:
        lines += ["", f"wrk counted {errs} errors (socket errors and non-2xx answers) in the "
                  "paired runs."]
    return lines
