"""The paired test: morv and a partner loaded at the same time, each on a side of its own."""

from .figures import case_label, fmt_ratio
from .placement import paired_placement
from .procs import cpus_text, log, stop_group
from .servers import start_server
from .settings import (
    CLOSE_CONNECTIONS, CLOSE_CORES, CONNECTIONS, DURATION, PAIRED_CORES, PATHS, ROUNDS, SHORT)
from .wrk import finish_wrk, start_wrk


PAIR_KEYS = {"rps": "req/s", "user_us": "user CPU per request", "sys_us": "kernel CPU per request"}


def run_paired(tmp, cpus, meta, notes, partner):
    """The paired test: morv and server `partner` (morv-baseline or the floor) loaded at the same
    time, each on a side of its own (paired_placement), the sides swapped every round. Returns
    the rounds by case, each with both runs by server, the side morv had and the ratios
    morv/partner."""
    pair = ("morv", partner)
    short = SHORT.get(partner, partner)
    paired = {}
    meta["paired"] = {}
    meta["paired_with"] = partner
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
            side = {"morv": sides[rnd % 2], partner: sides[1 - rnd % 2]}
            procs = {s: start_server(s, tmp, side[s][0]) for s in pair}
            runs = [start_wrk(s, "/", 64, side[s][1], duration=min(2, DURATION)) for s in pair]
            for r in runs:  # warm-up, not counted
                finish_wrk(r)
            for case in cases:
                kind, _, conns, path = case
                runs = [start_wrk(s, path, conns, side[s][1], close=kind == "close",
                                  server=procs[s], cores=n, server_cpus=side[s][0]) for s in pair]
                r = dict(zip(pair, (finish_wrk(x) for x in runs)))
                r["morv_side"] = rnd % 2
                r["ratios"] = {k: r["morv"][k] / r[partner][k] if r[partner][k] else None
                               for k in PAIR_KEYS}
                paired[case].append(r)
                errors = r["morv"]["errors"] + r[partner]["errors"]
                log(f"paired round {rnd + 1}/{rounds} {case_label(case)}, morv on "
                    f"{cpus_text(side['morv'][0])}: morv/{short} "
                    + ", ".join(f"{PAIR_KEYS[k]} {fmt_ratio(x)}" for k, x in r["ratios"].items())
                    + f" (morv {r['morv']['rps']:,.0f} req/s, {short} "
                    f"{r[partner]['rps']:,.0f}; client CPUs busy "
                    f"{r['morv']['client_busy']:.0%} and {r[partner]['client_busy']:.0%})"
                    + (f", {errors} errors" if errors else ""))
            for proc in procs.values():
                stop_group(proc)
    return paired
