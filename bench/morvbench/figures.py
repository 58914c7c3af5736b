"""Medians, ratios and the formats of the figures in the report."""

import statistics

from .settings import CLEAN, OTHERS, SERVERS, SHORT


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


def range_cell(xs):
    """Median, then lowest and highest, of per-round ratios."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "-"
    return f"{fmt_ratio(median(xs))} ({fmt_ratio(min(xs))}-{fmt_ratio(max(xs))})"
