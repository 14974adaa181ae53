#!/usr/bin/env python3
"""Turns the JSON of tarnix_bench into comparison tables and throughput plots.

Usage: bench_report.py RESULTS.json OUTDIR

Reads the medians of the repetitions (or the single runs, when the file has no aggregates),
prints Markdown tables with the ratios pool / baseline first and the machine's core count in
every heading, writes them to OUTDIR/results.md as well, and, when gnuplot is installed, draws
OUTDIR/<workload>.png: throughput against threads for the pool and each baseline.
Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys

IMPLS = ["pool", "mutex_map", "tbb_map"]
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
        key = (parts[0], parts[1], args.get("names") or args.get("entries") or args.get("kind"),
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
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    context, results, reps = load(sys.argv[1])
    outdir = sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    cores = int(context.get("num_cpus", os.cpu_count() or 0))
    where = f"{cores} cores, medians of {reps} interleaved repetition{'s' if reps > 1 else ''}"
    text = []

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
                           "mutex_map", "tbb_map"], rows))
        if any(t > cores for _, t, _ in plot_rows):
            text[-1] += f"\n\n\\* more threads than the {cores} cores: reported, not judged."
        plot(outdir, workload, title, cores, plot_rows)

    hand = {i: rate(results.get(("handoff", i, None, 2))) for i in IMPLS}
    if any(hand.values()):
        text.append(f"### exclusive hand-off, two threads taking turns on one name — {where}\n\n"
                    "M hand-offs/s; ratio > 1: the pool is faster.")
        text.append(table(["pool / mutex_map", "pool / tbb_map", "pool", "mutex_map", "tbb_map"],
                          [[fmt_ratio(ratio(hand["pool"], hand[b])) for b in BASELINES] +
                           [fmt_rate(hand[i]) for i in IMPLS]]))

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

    storm = {i: results.get(("miss_storm", i, None, 1)) for i in IMPLS}
    if any(storm.values()):
        ms = {i: ns_per_iteration(r) / 1e6 if r else None for i, r in storm.items()}
        text.append(f"### miss storm: 16 threads, one missing name, 1 ms build — {where}\n\n"
                    "ms until all 16 are served (builds per storm in brackets); ratio > 1: the "
                    "pool is slower.")
        text.append(table(
            ["pool / mutex_map", "pool / tbb_map", "pool", "mutex_map", "tbb_map"],
            [[fmt_ratio(ratio(ms["pool"], ms[b])) for b in BASELINES] +
             [f"{fmt(ms[i], 3)} ({fmt(storm[i].get('builds_per_storm'), 0) if storm[i] else '—'})"
              for i in IMPLS]]))

    rows = []
    for kind in ("readonly", "exclusive", "scratch"):
        b = {i: results.get(("memory", i, kind, 1)) for i in IMPLS}
        v = {i: r.get("bytes_per_name") if r else None for i, r in b.items()}
        if any(x is not None for x in v.values()):
            rows.append([kind] + [fmt_ratio(ratio(v["pool"], v[x])) for x in BASELINES] +
                        [fmt(v[i], 0) for i in IMPLS])
    if rows:
        text.append(f"### memory, bytes per name (10000 names, one small object each) — "
                    f"{cores} cores\n\nratio > 1: the pool uses more.")
        text.append(table(["kind", "pool / mutex_map", "pool / tbb_map", "pool", "mutex_map",
                           "tbb_map"], rows))

    rows = []
    for workload, _ in GRID_WORKLOADS:
        for n in sorted({k[2] for k in results if k[0] == workload}, key=int):
            for t in sorted({k[3] for k in results if k[0] == workload and k[2] == n}):
                off = rate(results.get((workload, "pool", n, t)))
                on = [rate(results.get((workload, v, n, t))) for v in ("pool_tracked", "pool_checked")]
                if off is not None and any(x is not None for x in on):
                    rows.append([workload, n, str(t), fmt_rate(off)] + [fmt_ratio(ratio(x, off)) for x in on])
    if rows:
        text.append(f"### diagnostics switched on — {where}\n\nThe pool's throughput with hold "
                    "tracking or checked mode on, divided by the same pool's with both off "
                    "(M ops/s); below 1 the diagnostic costs that much.")
        text.append(table(["workload", "names", "threads", "off (M ops/s)", "tracked / off",
                           "checked / off"], rows))

    report = "\n\n".join(t for t in text if t) + "\n"
    print(report)
    with open(os.path.join(outdir, "results.md"), "w") as f:
        f.write(report)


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
