#!/usr/bin/env python3
"""Turns the JSON of tarnix_bench into comparison tables and throughput plots.

Usage: bench_report.py RESULTS.json OUTDIR [--baseline BEFORE.json]

Reads the medians of the repetitions (or the single runs, when the file has no aggregates),
prints Markdown tables with the ratios pool / baseline first and the machine's core count in
every heading, writes them to OUTDIR/results.md as well, and, when gnuplot is installed, draws
OUTDIR/<workload>.png: throughput against threads for the pool and each baseline.

The first table, "targets", computes from this one run the scaling ratios the pool aims at,
each beside its aim and whether it is met. BEFORE.json, an earlier run of the same benchmarks,
is what the single-thread figures and the bytes per name are held against; without it the
single-thread check is left open and the bytes are held against REFERENCE_BYTES.
Standard library only.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

IMPLS = ["pool", "layer", "mutex_map", "tbb_map"]
RAW_IMPLS = ["pool", "mutex_map", "tbb_map"]  # the workloads that the layer has no loop in
BASELINES = ["mutex_map", "tbb_map"]
GRID_WORKLOADS = [
    ("readonly", "read-only hit round trip (GetOrLock hit + Forget(spec))"),
    ("exclusive", "exclusive cycle (LockThenGet + ReturnAndUnlock)"),
    ("scratch", "scratch cycle (Get + Put)"),
]
TIME_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = data.get("benchmarks", [])
    medians = [r for r in runs if r.get("aggregate_name") == "median"]
    chosen = medians if medians else [r for r in runs if r.get("run_type") != "aggregate"]
    results = {}
    for r in chosen:
        if r.get("error_occurred"):
            print(f"warning: {r['run_name']} failed: {r.get('error_message')}", file=sys.stderr)
            continue
        parts = r["run_name"].split("/")
        args = dict(p.split(":", 1) for p in parts[2:] if ":" in p)
        key = (parts[0], parts[1],
               args.get("hitters") or args.get("names") or args.get("entries") or args.get("kind"),
               int(r.get("threads", 1)))
        results[key] = r
    reps = max((int(r.get("repetitions", 1)) for r in chosen), default=1)
    return data.get("context", {}), results, reps


def rate(r):
    return r["items_per_second"] / 1e6 if r and "items_per_second" in r else None


def ns_per_iteration(r):
    return r["real_time"] * TIME_TO_NS[r.get("time_unit", "ns")]


def fmt(x, digits=2):
    return "—" if x is None else f"{x:.{digits}f}"


def fmt_rate(x):
    return "—" if x is None else f"{x:.3g}"


def fmt_ratio(x):
    return "—" if x is None else f"{x:.3f}" if x < 0.1 else f"{x:.2f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1][len("Usage: "):])
    parser.add_argument("results")
    parser.add_argument("outdir")
    parser.add_argument("--baseline", help="an earlier results.json to compare against")
    opts = parser.parse_args()
    context, results, reps = load(opts.results)
    before = load(opts.baseline)[1] if opts.baseline else None
    outdir = opts.outdir
    os.makedirs(outdir, exist_ok=True)
    cores = int(context.get("num_cpus", os.cpu_count() or 0))
    where = f"{cores} cores, medians of {reps} interleaved repetition{'s' if reps > 1 else ''}"
    text = []

    text.append(targets(results, before, cores, where))
    text.append(layer_targets(results, cores, where))
    text.append(layer_table(results, cores, where))
    text.append(summary(results, cores, where))
    for workload, title in GRID_WORKLOADS:
        rows, plot_rows = [], []
        names = sorted({k[2] for k in results if k[0] == workload}, key=int)
        threads = sorted({k[3] for k in results if k[0] == workload})
        for n in names:
            for t in threads:
                v = {i: rate(results.get((workload, i, n, t))) for i in IMPLS}
                if all(x is None for x in v.values()):
                    continue
                mark = "" if t <= cores else "*"
                rows.append([n, f"{t}{mark}"] + [fmt_ratio(ratio(v["pool"], v[b])) for b in BASELINES] +
                            [fmt_rate(v[i]) for i in IMPLS])
                plot_rows.append((int(n), t, [v[i] for i in IMPLS]))
        if not rows:
            continue
        text.append(f"### {title} — {where}\n\nM operations/s over all threads; ratio > 1: the "
                    "pool is faster.")
        text.append(table(["names", "threads", "pool / mutex_map", "pool / tbb_map", "pool",
                           "layer", "mutex_map", "tbb_map"], rows))
        if any(t > cores for _, t, _ in plot_rows):
            text[-1] += f"\n\n\\* more threads than the {cores} cores: reported, not judged."
        plot(outdir, workload, title, cores, plot_rows)

    text.append(lock_words(results, cores, where))
    text.append(host_mix(results, cores, where, outdir))
    text.append(latency(results, where))

    hand = {i: rate(results.get(("handoff", i, None, 2))) for i in RAW_IMPLS}
    if any(hand.values()):
        text.append(f"### exclusive hand-off, two threads taking turns on one name — {where}\n\n"
                    "M hand-offs/s; ratio > 1: the pool is faster.")
        text.append(table(["pool / mutex_map", "pool / tbb_map", "pool", "mutex_map", "tbb_map"],
                          [[fmt_ratio(ratio(hand["pool"], hand[b])) for b in BASELINES] +
                           [fmt_rate(hand[i]) for i in RAW_IMPLS]]))

    rows = []
    for n in sorted({k[2] for k in results if k[0] == "expiry"}, key=int):
        pool, floor = (results.get(("expiry", i, n, 1)) for i in ("pool", "floor"))
        p = ns_per_iteration(pool) / int(n) if pool else None
        f = ns_per_iteration(floor) / int(n) if floor else None
        rows.append([n, fmt_ratio(ratio(p, f)), fmt(p, 1), fmt(f, 1)])
    if rows:
        text.append(f"### ForgetAndAge, nothing expiring — {where}\n\nns per entry visited; the "
                    "floor is an ordered-map walk with one clock read and one virtual call per "
                    "entry; ratio > 1: the pool is slower.")
        text.append(table(["entries", "pool / floor", "pool ns/entry", "floor ns/entry"], rows))

    rows = []
    for h in sorted({k[2] for k in results if k[0] == "expiry_layer"}, key=int):
        e, r = (results.get(("expiry_layer", i, h, 1)) for i in ("expire", "raw_pass"))
        pe = ns_per_iteration(e) / 10000 if e else None
        pr = ns_per_iteration(r) / 10000 if r else None
        rows.append([h, fmt(pe, 1), fmt(pr, 1),
                     fmt(pe - pr, 1) if pe is not None and pr is not None else "—"])
    if rows:
        text.append(f"### the layer's expiry pass, 10k published names that other threads hit — {where}\n\n"
                    "ns per name; every name has a lease out and old stamps, so the idle part "
                    "reads each name's cell in every hitting thread's block and nothing expires; "
                    "the raw pass alone runs over the same pool.")
        text.append(table(["threads that hit them", "Expire() ns/name", "raw pass ns/name",
                           "idle part ns/name"], rows))

    storm = {i: results.get(("miss_storm", i, None, 1)) for i in RAW_IMPLS}
    if any(storm.values()):
        ms = {i: ns_per_iteration(r) / 1e6 if r else None for i, r in storm.items()}
        text.append(f"### miss storm: 16 threads, one missing name, 1 ms build — {where}\n\n"
                    "ms until all 16 are served (builds per storm in brackets); ratio > 1: the "
                    "pool is slower.")
        text.append(table(
            ["pool / mutex_map", "pool / tbb_map", "pool", "mutex_map", "tbb_map"],
            [[fmt_ratio(ratio(ms["pool"], ms[b])) for b in BASELINES] +
             [f"{fmt(ms[i], 3)} ({fmt(storm[i].get('builds_per_storm'), 0) if storm[i] else '—'})"
              for i in RAW_IMPLS]]))

    rows = []
    for kind in ("readonly", "exclusive", "scratch"):
        b = {i: results.get(("memory", i, kind, 1)) for i in RAW_IMPLS}
        v = {i: r.get("bytes_per_name") if r else None for i, r in b.items()}
        if any(x is not None for x in v.values()):
            layer = results.get(("memory", "layer", kind, 1))
            rows.append([kind] + [fmt_ratio(ratio(v["pool"], v[x])) for x in BASELINES] +
                        [fmt(v[i], 0) for i in RAW_IMPLS] +
                        [fmt(layer.get("bytes_per_name"), 0) if layer else "—"])
    if rows:
        text.append(f"### memory, bytes per name (10000 names, one small object each) — "
                    f"{cores} cores\n\nratio > 1: the pool uses more. layer: the same names "
                    "through tarnix::Pool (each shared object published for fast hits, with "
                    "the count of one thread that hit it).")
        text.append(table(["kind", "pool / mutex_map", "pool / tbb_map", "pool", "mutex_map",
                           "tbb_map", "layer"], rows))

    rows = []
    for workload, _ in GRID_WORKLOADS:
        for n in sorted({k[2] for k in results if k[0] == workload}, key=int):
            for t in sorted({k[3] for k in results if k[0] == workload and k[2] == n}):
                off = rate(results.get((workload, "pool", n, t)))
                on = [rate(results.get((workload, v, n, t))) for v in ("pool_stats", "pool_tracked", "pool_checked")]
                if off is not None and any(x is not None for x in on):
                    rows.append([workload, n, str(t), fmt_rate(off)] + [fmt_ratio(ratio(x, off)) for x in on])
    if rows:
        text.append(f"### diagnostics switched on — {where}\n\nThe pool's throughput with "
                    "statistics, hold tracking or checked mode on, divided by the same pool's with all off "
                    "(M ops/s); below 1 the diagnostic costs that much.")
        text.append(table(["workload", "names", "threads", "off (M ops/s)", "statistics / off",
                           "tracked / off", "checked / off"], rows))

    report = "\n\n".join(t for t in text if t) + "\n"
    print(report)
    with open(os.path.join(outdir, "results.md"), "w") as f:
        f.write(report)


def host_mix(results, cores, where, outdir):
    """Requests per second of the host mix per thread count: the pool beside the baselines,
    and each implementation's rate against its own single thread."""
    keys = [k for k in results if k[0] == "hostmix"]
    rows, plot_rows = [], []
    for n in sorted({k[2] for k in keys}, key=int):
        one = {i: rate(results.get(("hostmix", i, n, 1))) for i in IMPLS}
        for t in sorted({k[3] for k in keys if k[2] == n}):
            v = {i: rate(results.get(("hostmix", i, n, t))) for i in IMPLS}
            mark = "" if t <= cores else "*"
            rows.append([f"{t}{mark}"] + [fmt_ratio(ratio(v["pool"], v[b])) for b in BASELINES] +
                        [fmt_rate(v[i]) for i in IMPLS] +
                        [fmt_ratio(ratio(v[i], one[i])) for i in IMPLS])
            plot_rows.append((int(n), t, [v[i] for i in IMPLS]))
    if not rows:
        return ""
    title = "host mix (skewed read-only names, 64 exclusive names, three scratch names)"
    plot(outdir, "hostmix", "host mix, M requests/s", cores, plot_rows)
    out = (f"### {title} — {where}\n\nM requests/s over all threads; a request is a read-only "
           "share, an exclusive cycle and one to three scratch cycles. Ratio > 1: the pool is "
           "faster; \"x 1 thread\": the rate against the same implementation's single thread.\n\n"
           + table(["threads", "pool / mutex_map", "pool / tbb_map", "pool", "layer", "mutex_map",
                    "tbb_map", "pool x 1 thread", "layer x 1 thread", "mutex_map x 1 thread",
                    "tbb_map x 1 thread"], rows))
    if any(t > cores for _, t, _ in plot_rows):
        out += f"\n\n\\* more threads than the {cores} cores: reported, not judged."
    parts = [p for p in ("shares", "sessions", "buffers")
             if any(k[0] == "hostmix_parts" and k[1] == p for k in results)]
    if parts:
        part_rows = []
        for t in sorted({k[3] for k in results if k[0] == "hostmix_parts"}):
            row = [f"{t}{'' if t <= cores else '*'}"]
            for p in parts:
                n = next(k[2] for k in results if k[0] == "hostmix_parts" and k[1] == p)
                v = rate(results.get(("hostmix_parts", p, n, t)))
                row += [fmt_rate(v), fmt_ratio(ratio(v, rate(results.get(("hostmix_parts", p, n,
                                                                           1)))))]
            part_rows.append(row)
        out += ("\n\nThe pool serving one part of each request only (same picks), M requests/s "
                "and the rate against its own single thread:\n\n" +
                table(["threads"] + [h for p in parts for h in (p, f"{p} x 1 thread")],
                      part_rows))
    return out


LATENCY_COUNTERS = ["wait_p50_us", "wait_p99_us", "wait_max_us", "hit_p50_us", "hit_p99_us",
                    "hit_max_us"]


def lock_words(results, cores, where):
    """The pool beside lock_words (bench/lock_words_bench.cpp): one lock word per name in a table
    that never changes, taken and let go as the pool takes its entry lock. Its own scaling
    says how far this machine lets such cache-line traffic scale at all."""
    rows = []
    for workload in ("readonly", "exclusive"):
        names = sorted({k[2] for k in results if k[0] == workload and k[1] == "lock_words"},
                       key=int)
        threads = sorted({k[3] for k in results if k[0] == workload and k[1] == "lock_words"})
        for n in names:
            one = {i: rate(results.get((workload, i, n, 1))) for i in ("pool", "lock_words")}
            for t in threads:
                v = {i: rate(results.get((workload, i, n, t))) for i in ("pool", "lock_words")}
                mark = "" if t <= cores else "*"
                rows.append([workload, n, f"{t}{mark}", fmt_rate(v["lock_words"]),
                             fmt_rate(v["pool"]), fmt_ratio(ratio(v["pool"], v["lock_words"])),
                             fmt_ratio(ratio(v["lock_words"], one["lock_words"])),
                             fmt_ratio(ratio(v["pool"], one["pool"]))])
    if not rows:
        return ""
    return (f"### The floor: one lock word per name, nothing else — {where}\n\n"
            "M operations/s over all threads; \"x 1 thread\": the rate over the same "
            "implementation's single thread.\n\n" +
            table(["workload", "names", "threads", "lock_words", "pool", "pool / lock_words",
                   "lock_words x 1 thread", "pool x 1 thread"], rows))


def latency(results, where):
    """Read-only hits issued during an expiry pass over 100k entries: when they completed
    relative to the pass's end, and how long they took."""
    rows = []
    for h in sorted({k[2] for k in results if k[0] == "latency"}, key=int):
        r = results.get(("latency", "pool", h, 1))
        if r is None:
            continue
        rows.append([h, fmt(r.get("pass_ms"), 2), fmt(r.get("hits_per_pass"), 0)] +
                    [fmt(r.get(c), 1) for c in LATENCY_COUNTERS])
    if not rows:
        return ""
    return (f"### read-only hits during an expiry pass over 100k entries — {where}\n\n"
            "wait: microseconds from the pass's end until the hit completed (0: completed during "
            "the pass); hit: the hit's own latency in microseconds; over every hit issued while "
            "a pass ran.\n\n" +
            table(["hitting threads", "pass ms", "hits per pass", "wait p50", "wait p99",
                   "wait max", "hit p50", "hit p99", "hit max"], rows))


# Bytes per name of the pool before the scaling work, as the README's results give them (the
# memory benchmark counts allocated bytes, so the figures hardly depend on the machine; they
# move by a few percent between runs); --baseline replaces them.
REFERENCE_BYTES = {"readonly": 415.0, "exclusive": 415.0, "scratch": 173.0}


def targets(results, before, cores, where):
    """The scaling aims, each computed from this run: measured value, aim, met or not. On a
    machine with fewer than 8 cores the thread-scaling aims are judged at 2 threads against
    1 (at least 1.8x for the host and the 4096-name hits and cycles, at least 1x for the hot
    names) and the ratios that need 8 threads are reported without a verdict."""
    many = 8 if cores >= 8 else 2
    rows = []

    def pool(workload, names, threads):
        return rate(results.get((workload, "pool", names, threads)))

    def add(label, value, aim, at_least, judged=True, digits=3):
        if value is None:
            verdict = "not measured"
        elif not judged:
            verdict = "reported"
        else:
            verdict = "yes" if (value >= aim if at_least else value <= aim) else "NO"
        shown = "—" if value is None else f"{value:.{digits}f}"
        rows.append([label, shown, ("≥ " if at_least else "≤ ") + f"{aim:g}", verdict])

    def scaling(label, workload, names, aim_many, aim_two):
        t1 = pool(workload, names, 1)
        add(f"{label}: {many} threads / 1 thread", ratio(pool(workload, names, many), t1),
            aim_many if many == 8 else aim_two, True)

    def vs(label, workload, names, baseline, aim):
        add(f"{label}: pool / {baseline}, {many} threads",
            ratio(pool(workload, names, many), rate(results.get((workload, baseline, names, many)))),
            aim, True, judged=many == 8)

    # 1. The host mix.
    host_names = sorted({k[2] for k in results if k[0] == "hostmix"}, key=int)
    hn = host_names[-1] if host_names else None
    scaling("host mix", "hostmix", hn, 5.0, 1.8)
    host_threads = sorted({k[3] for k in results if k[0] == "hostmix" and k[1] == "pool"})
    top = max((t for t in host_threads if t > 8), default=None)
    add(f"host mix: {top or 15} threads / 8 threads",
        ratio(pool("hostmix", hn, top), pool("hostmix", hn, 8)) if top else None, 1.0, True,
        judged=cores >= (top or 15))
    # 2. Many names.
    for workload, label in (("readonly", "read-only hit"), ("exclusive", "exclusive cycle")):
        vs(f"{label}, 4096 names", workload, "4096", "tbb_map", 1.0)
        scaling(f"{label}, 4096 names", workload, "4096", 6.0, 1.8)
        words = results.get((workload, "lock_words", "4096", many))
        add(f"{label}, 4096 names, lock_words floor: {many} threads / 1 thread",
            ratio(rate(words), rate(results.get((workload, "lock_words", "4096", 1)))),
            6.0 if many == 8 else 1.8, True, judged=False)
    # 3. One hot name.
    vs("read-only hit, 1 name", "readonly", "1", "mutex_map", 0.5)
    vs("exclusive cycle, 1 name", "exclusive", "1", "mutex_map", 1.0)
    if many == 2:
        scaling("read-only hit, 1 name", "readonly", "1", None, 1.0)
        scaling("exclusive cycle, 1 name", "exclusive", "1", None, 1.0)
    scaling("scratch cycle, 1 name", "scratch", "1", 4.0, 1.0)
    # 4. No regression elsewhere.
    expiry = results.get(("expiry", "pool", "10000", 1))
    add("expiry pass, 10k entries: ns per entry",
        ns_per_iteration(expiry) / 10000 if expiry else None, 40.0, False, digits=1)
    for kind in ("readonly", "exclusive", "scratch"):
        now = results.get(("memory", "pool", kind, 1))
        then = before.get(("memory", "pool", kind, 1)) if before else None
        ref = then.get("bytes_per_name") if then else REFERENCE_BYTES[kind]
        add(f"bytes per name, {kind}: now / before ({ref:.0f})",
            ratio(now.get("bytes_per_name"), ref) if now else None, 1.5, False)
    # The pool's single-thread rates against the earlier run: as measured, and divided by the
    # mutex map's rate of the same run, which cancels most of a shared machine's drift.
    for normalised in (False, True):
        label = "single-thread rates: now / before" + (", each over mutex_map" if normalised
                                                        else "")
        if before is None:
            rows.append([label, "—", "≥ 0.9", "needs --baseline"])
            continue
        worst = None
        for k, r in results.items():
            if k[1] != "pool" or k[3] != 1 or k[0] not in ("readonly", "exclusive", "scratch",
                                                           "hostmix"):
                continue
            x = ratio(rate(r), rate(before.get(k)))
            if normalised:
                base = (k[0], "mutex_map", k[2], 1)
                x = ratio(x, ratio(rate(results.get(base)), rate(before.get(base))))
            if x is not None and (worst is None or x < worst[0]):
                worst = (x, f"{k[0]}, {k[2]} name{'' if k[2] == '1' else 's'}")
        add(label + (f"; worst: {worst[1]}" if worst else ""), worst[0] if worst else None, 0.9,
            True)
    # 5. No timer waits: the hits issued during a pass over 100k entries.
    for h in sorted({k[2] for k in results if k[0] == "latency"}, key=int):
        r = results.get(("latency", "pool", h, 1))
        add(f"hit during a 100k-entry pass, {h} hitting threads: p99 us after the pass's end",
            r.get("wait_p99_us") if r else None, 100.0, False, judged=int(h) < cores, digits=1)
    scale = ("8 threads against 1" if many == 8 else
             f"only {cores} cores: 2 threads against 1, and the ratios that need 8 threads "
             "reported only")
    return (f"### Targets — {where}\n\nEach ratio from this run; judged at {scale}.\n\n" +
            table(["target", "measured", "aim", "met"], rows))


def layer_targets(results, cores, where):
    """The typed layer's aims, each computed from this run: its single thread against the raw
    call and the mutex map, its scaling, the host mix through it, the raw cycles against the
    lock_words floor."""
    many = 8 if cores >= 8 else 2
    rows = []

    def r(workload, impl, names, threads):
        return rate(results.get((workload, impl, names, threads)))

    def add(label, value, aim, judged=True):
        verdict = ("not measured" if value is None else "reported" if not judged else
                   "yes" if value >= aim else "NO")
        rows.append([label, "—" if value is None else f"{value:.3f}", f"≥ {aim:g}", verdict])

    for workload, label in (("readonly", "shared hit"), ("exclusive", "exclusive cycle"),
                            ("scratch", "scratch cycle")):
        for n in ("1", "64", "4096"):
            add(f"{label}, {n} name{'' if n == '1' else 's'}, 1 thread: layer / pool",
                ratio(r(workload, "layer", n, 1), r(workload, "pool", n, 1)), 0.85)
    for n in ("1", "4096"):
        add(f"shared hit, {n} name{'' if n == '1' else 's'}, 1 thread: layer / mutex_map",
            ratio(r("readonly", "layer", n, 1), r("readonly", "mutex_map", n, 1)), 1.0)
    judged = many == 8
    add(f"shared hit, 1 name: layer {many} threads / 1 thread",
        ratio(r("readonly", "layer", "1", many), r("readonly", "layer", "1", 1)),
        6.0 if judged else 1.8)
    add(f"shared hit, 1 name, {many} threads: layer / mutex_map",
        ratio(r("readonly", "layer", "1", many), r("readonly", "mutex_map", "1", many)), 5.0,
        judged)
    add(f"shared hit, 4096 names: layer {many} threads / 1 thread",
        ratio(r("readonly", "layer", "4096", many), r("readonly", "layer", "4096", 1)),
        6.0 if judged else 1.8)
    host_names = sorted({k[2] for k in results if k[0] == "hostmix"}, key=int)
    hn = host_names[-1] if host_names else None
    add(f"host mix through the layer: {many} threads / 1 thread",
        ratio(r("hostmix", "layer", hn, many), r("hostmix", "layer", hn, 1)),
        4.0 if judged else 1.8)
    for workload in ("readonly", "exclusive"):
        for n in ("64", "4096"):
            add(f"raw {workload} cycle, {n} names, {many} threads: pool / lock_words",
                ratio(r(workload, "pool", n, many), r(workload, "lock_words", n, many)), 0.8,
                judged)
    if all(row[1] == "—" for row in rows):
        return ""
    return (f"### Targets of the typed layer — {where}\n\nEach ratio from this run; judged at "
            f"{many} threads against 1.\n\n" + table(["target", "measured", "aim", "met"], rows))


def layer_table(results, cores, where):
    """The typed layer's loops beside the raw calls, the baselines and the lock_words floor, at
    1 and 8 threads (or 2 on a smaller machine)."""
    many = 8 if cores >= 8 else 2
    rows = []
    for workload, title in GRID_WORKLOADS + [("hostmix", "host mix")]:
        names = sorted({k[2] for k in results if k[0] == workload and k[1] == "layer"}, key=int)
        for n in names:
            one = rate(results.get((workload, "layer", n, 1)))
            for t in (1, many):
                v = {i: rate(results.get((workload, i, n, t)))
                     for i in IMPLS + ["lock_words"]}
                rows.append([workload, n, str(t)] +
                            [fmt_rate(v[i]) for i in ("layer", "pool", "mutex_map", "tbb_map",
                                                      "lock_words")] +
                            [fmt_ratio(ratio(v["layer"], v["pool"])),
                             fmt_ratio(ratio(v["layer"], v["mutex_map"])),
                             fmt_ratio(ratio(v["layer"], one))])
    if not rows:
        return ""
    return (f"### The typed layer beside the raw calls and the baselines — {where}\n\n"
            "M operations/s over all threads (host mix: M requests/s); readonly: Share + the "
            "lease's give-back, exclusive: CheckOut + give-back, scratch: Borrow + give-back.\n\n" +
            table(["workload", "names", "threads", "layer", "pool", "mutex_map", "tbb_map",
                   "lock_words", "layer / pool", "layer / mutex_map", "layer x 1 thread"], rows))


def summary(results, cores, where):
    """The ratios of the three throughput grids in one table: a row per workload and name
    count, a column per thread count, each cell "pool / mutex_map, pool / tbb_map"."""
    grid = [k for k in results if k[0] in dict(GRID_WORKLOADS)]
    threads = sorted({k[3] for k in grid})
    rows = []
    for workload, _ in GRID_WORKLOADS:
        for n in sorted({k[2] for k in grid if k[0] == workload}, key=int):
            cells = []
            for t in threads:
                v = {i: rate(results.get((workload, i, n, t))) for i in IMPLS}
                cells.append(", ".join(fmt_ratio(ratio(v["pool"], v[b])) for b in BASELINES))
            rows.append([workload, n] + cells)
    if not rows:
        return ""
    header = ["workload", "names"] + [
        f"{t} thread{'s' if t > 1 else ''}{'' if t <= cores else '*'}" for t in threads]
    return (f"### Throughput ratios pool / mutex_map, pool / tbb_map — {where}\n\n"
            "Each cell: the pool's operations per second divided by each baseline's; above 1 "
            f"the pool is faster. * more threads than the {cores} cores: reported, not "
            "judged.\n\n" + table(header, rows))


def plot(outdir, workload, title, cores, rows):
    data = os.path.join(outdir, f"{workload}.dat")
    names = sorted({n for n, _, _ in rows})
    with open(data, "w") as f:
        for n in names:  # one gnuplot data block per name count
            f.write(f"# names {n}: threads {' '.join(IMPLS)} (M ops/s)\n")
            for _, t, v in sorted(r for r in rows if r[0] == n):
                f.write(f"{t} " + " ".join("NaN" if x is None else f"{x:.6g}" for x in v) + "\n")
            f.write("\n\n")
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print(f"(gnuplot not installed: no {workload}.png; data in {data})", file=sys.stderr)
        return
    png = os.path.join(outdir, f"{workload}.png")
    probe = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True, text=True)
    terminal = "pngcairo" if "pngcairo" in probe.stdout + probe.stderr else "png"
    script = [
        f"set terminal {terminal} size {460 * len(names)},440 noenhanced",
        f"set output '{png}'",
        f"set multiplot layout 1,{len(names)} title '{title} ({cores} cores)'",
        "set logscale x 2", "set logscale y 10", "set xlabel 'threads'", "set ylabel 'M ops/s'",
        "set key below horizontal maxrows 1", "set grid",
        f"set arrow from {cores}, graph 0 to {cores}, graph 1 nohead dashtype 2",
        f"set label '{cores} cores' at {cores}, graph 0.95 right offset -0.5,0",
    ]
    for i, n in enumerate(names):
        script.append(f"set title '{n} name{'s' if n != 1 else ''}'")
        script.append("plot " + ", ".join(
            f"'{data}' index {i} using 1:{c + 2} with linespoints title '{impl}'"
            for c, impl in enumerate(IMPLS)))
    script.append("unset multiplot")
    subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, check=True)
    print(f"(plot: {png})", file=sys.stderr)


if __name__ == "__main__":
    main()
