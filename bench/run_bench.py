#!/usr/bin/env python3
"""Times quorvane against GNU sort and a durable rewrite of the same list.

usage: run_bench.py [--quorvane PATH] [--rounds N] [--sizes 100000,1000000,5000000]
                    [--two-cores 0,1] [--two-core-sizes 1000000] [--files 200000]
                    [--ordered 1000000]

The references:
  GNU sort          LC_ALL=C sort -s -t' ' -k1,1 -o L L     (does not flush to disk)
  durable rewrite   cp L L.tmp && sync L.tmp && mv L.tmp L && sync .
The durable rewrite is what a user could script for any rewrite of L that must
survive a power cut: quorvane does that much and sorts too.

A list already in order (--ordered entries) is timed too: a run over it, which
writes nothing, against the durable rewrite of it; quorvane -c against
  sort -c           LC_ALL=C sort -c -s -t' ' -k1,1 L
over a list that both take for ordered (no continuation lines, no name byte
that orders differently in 8.3 form); and their peak memory against a sort's.
Beside newest-first, quorvane --missing over the same area.

Every command runs on a fresh copy of the list, flushed to disk before the
clock starts (the copy is not timed). After a warm-up round, every round runs
each command once, the order rotated from round to round, so a busy moment on
a shared machine hits all of them alike. Reported are medians with their
spread (lowest to highest), and ratios to the references: the median of the
ratios of runs in the same round, with their spread. Peak memory comes from
GNU time (/usr/bin/time) where it is installed. Nothing here fails: it
reports.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"
MB = 2**20


def run(argv, cwd, cpus):
    """Runs argv; returns (wall seconds, peak resident memory in bytes or 0).

    GNU time is a small C program, so the peak is the command's own, not that
    of the Python process that forked it.
    """
    wrapped = list(argv)
    if os.path.exists(GNU_TIME):
        wrapped = [GNU_TIME, "-f", "maxrss=%M", *wrapped]
    if cpus:
        wrapped = ["taskset", "-c", cpus, *wrapped]
    started = time.perf_counter()
    child = subprocess.run(wrapped, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit(f"{argv} failed with status {child.returncode}: {child.stderr.decode(errors='replace')}")
    peak = 0
    for line in child.stderr.decode(errors="replace").splitlines():
        if line.startswith("maxrss="):
            peak = int(line[len("maxrss="):]) * 1024
    return wall, peak


def rotate(commands, rounds, prepare, cpus):
    """commands: name -> (argv, cwd). Returns name -> list of (wall, peak), one per round."""
    names = list(commands)
    results = {name: [] for name in names}
    for round_number in range(rounds + 1):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            prepare(name)
            argv, cwd = commands[name]
            measured = run(argv, cwd, cpus)
            if round_number > 0:  # round 0 is the warm-up
                results[name].append(measured)
    return results


def spread(values, scale=1.0, digits=3):
    v = sorted(values)
    return f"{statistics.median(v) * scale:.{digits}f} ({v[0] * scale:.{digits}f} to {v[-1] * scale:.{digits}f})"


def ratio(results, a, b):
    """The ratios a/b of the runs of each round, which ran close together in time."""
    per_round = [x[0] / y[0] for x, y in zip(results[a], results[b])]
    return per_round


def sort_benchmark(quorvane, size, rounds, work, cpus):
    source = os.path.join(work, f"list-{size}.bbs")
    if not os.path.exists(source):
        subprocess.run([sys.executable, os.path.join(HERE, "make_list.py"), str(size), source], check=True)
    list_bytes = os.path.getsize(source)
    dirs = {name: os.path.join(work, name) for name in ("quorvane", "sort", "durable")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    def prepare(name):
        shutil.copyfile(source, os.path.join(dirs[name], "L"))
        os.sync()

    commands = {
        "quorvane": ([quorvane, "L"], dirs["quorvane"]),
        "sort": (["env", "LC_ALL=C", "sort", "-s", "-t", " ", "-k1,1", "-o", "L", "L"], dirs["sort"]),
        "durable": (["sh", "-c", "cp L L.tmp && sync L.tmp && mv L.tmp L && sync ."], dirs["durable"]),
    }
    results = rotate(commands, rounds, prepare, cpus)
    for d in dirs.values():
        shutil.rmtree(d)
    return list_bytes, results


def ordered_benchmark(quorvane, size, rounds, work):
    """A run over a list in order, -c on one, and their memory, against the references."""
    def made(name, *flags):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, "make_list.py"), str(size), path, *flags], check=True)
        return path
    unsorted = made(f"list-{size}.bbs")
    ordered, plain = os.path.join(work, f"ordered-{size}.bbs"), os.path.join(work, f"plain-{size}.bbs")
    for source, target in ((unsorted, ordered), (made(f"plain-unsorted-{size}.bbs", "--plain"), plain)):
        shutil.copyfile(source, target)
        subprocess.run([quorvane, target], check=True, stdout=subprocess.DEVNULL)
    checked = subprocess.run(["env", "LC_ALL=C", "sort", "-c", "-s", "-t", " ", "-k1,1", plain],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not checked:
        sys.exit("sort -c does not take the plain list for ordered: its timing would stop short")
    names = ("unchanged", "durable", "check", "sort -c", "sort")
    dirs = {name: os.path.join(work, name.replace(" ", "_")) for name in names}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    sources = {"unchanged": ordered, "durable": ordered, "check": plain, "sort -c": plain, "sort": unsorted}

    def prepare(name):
        shutil.copyfile(sources[name], os.path.join(dirs[name], "L"))
        os.sync()

    commands = {
        "unchanged": ([quorvane, "L"], dirs["unchanged"]),
        "durable": (["sh", "-c", "cp L L.tmp && sync L.tmp && mv L.tmp L && sync ."], dirs["durable"]),
        "check": ([quorvane, "-c", "L"], dirs["check"]),
        "sort -c": (["env", "LC_ALL=C", "sort", "-c", "-s", "-t", " ", "-k1,1", "L"], dirs["sort -c"]),
        "sort": ([quorvane, "L"], dirs["sort"]),
    }
    results = rotate(commands, rounds, prepare, None)
    for d in dirs.values():
        shutil.rmtree(d)
    return os.path.getsize(ordered), results


def newest_first_benchmark(quorvane, files, rounds, work):
    area = os.path.join(work, "area")
    os.makedirs(area, exist_ok=True)
    lines = []
    for i in range(files):
        name = f"f{i:07d}.zip"
        path = os.path.join(area, name)
        with open(path, "wb"):
            pass
        stamp = 700_000_000 + (i * 7919) % 500_000_000
        os.utime(path, (stamp, stamp))
        lines.append(f"{name.upper():<13} file number {i}\r\n")
    source = os.path.join(work, "newest.bbs")
    with open(source, "w", newline="") as out:
        out.writelines(lines)
    listing = os.path.join(area, "files.bbs")

    def prepare(name):
        shutil.copyfile(source, listing)
        os.sync()

    commands = {
        "quorvane d": ([quorvane, listing, "d"], area),
        "quorvane --missing": ([quorvane, "--missing", listing], area),
        "ls -lt": (["ls", "-lt", area], area),
        "find": (["find", area, "-printf", "%T@ %f\\n"], area),
    }
    results = rotate(commands, rounds, prepare, None)
    shutil.rmtree(area)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvane", default=os.path.join(HERE, "..", "build", "quorvane"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="100000,1000000,5000000", help="entries of the lists timed on all cores")
    parser.add_argument("--two-cores", default="0,1", help="CPUs for the held-down run (taskset -c); empty for none")
    parser.add_argument("--two-core-sizes", default="1000000")
    parser.add_argument("--files", type=int, default=200000, help="files in the newest-first run; 0 for none")
    parser.add_argument("--ordered", type=int, default=1000000, help="entries of the list in order; 0 for none")
    args = parser.parse_args()
    quorvane = os.path.abspath(args.quorvane)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    two_core_sizes = [int(s) for s in args.two_core_sizes.split(",") if s] if args.two_cores else []

    print(f"machine: {os.cpu_count()} cores (nproc {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()}); "
          f"{args.rounds} rounds after a warm-up, order rotated each round; medians (lowest to highest)")
    with tempfile.TemporaryDirectory(prefix="quorvane-bench-", dir=os.environ.get("BENCH_DIR")) as work:
        rows = []
        for cpus, row_sizes in ((None, sizes), (args.two_cores, two_core_sizes)):
            for size in row_sizes:
                list_bytes, r = sort_benchmark(quorvane, size, args.rounds, work, cpus)
                rows.append((cpus, size, list_bytes, r))

        print()
        print("| cores | entries | list MB | quorvane s | GNU sort s | durable rewrite s | quorvane / GNU sort "
              "| quorvane / durable rewrite | peak MB | peak / (1.25 x list + 8 MB) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for cpus, size, list_bytes, r in rows:
            peak = max(m for _, m in r["quorvane"])
            budget = 1.25 * list_bytes + 8 * MB
            print(f"| {'taskset ' + cpus if cpus else 'all'} | {size:,} | {list_bytes / MB:.1f} "
                  f"| {spread([w for w, _ in r['quorvane']])} | {spread([w for w, _ in r['sort']])} "
                  f"| {spread([w for w, _ in r['durable']])} "
                  f"| {spread(ratio(r, 'quorvane', 'sort'), digits=2)} "
                  f"| {spread(ratio(r, 'quorvane', 'durable'), digits=2)} "
                  f"| {peak / MB:.1f} | {peak / budget:.2f} |")
        whole = [(size, r) for cpus, size, _, r in rows if not cpus]
        for (small, a), (large, b) in zip(whole, whole[1:]):
            qa = statistics.median(w for w, _ in a["quorvane"])
            qb = statistics.median(w for w, _ in b["quorvane"])
            da = statistics.median(w for w, _ in a["durable"])
            db = statistics.median(w for w, _ in b["durable"])
            print(f"growth {small:,} -> {large:,} entries (x {large / small:.0f}): quorvane time x {qb / qa:.1f}, "
                  f"durable rewrite x {db / da:.1f}")

        if args.ordered > 0:
            list_bytes, r = ordered_benchmark(quorvane, args.ordered, args.rounds, work)
            peak = {name: max(m for _, m in r[name]) for name in r}
            print()
            print(f"a list in order, {args.ordered:,} entries, {list_bytes / MB:.1f} MB: "
                  f"quorvane (writes nothing) {spread([w for w, _ in r['unchanged']])} s, "
                  f"durable rewrite {spread([w for w, _ in r['durable']])} s, "
                  f"quorvane / durable rewrite {spread(ratio(r, 'unchanged', 'durable'), digits=2)}; "
                  f"quorvane -c {spread([w for w, _ in r['check']])} s, sort -c {spread([w for w, _ in r['sort -c']])} s, "
                  f"quorvane -c / sort -c {spread(ratio(r, 'check', 'sort -c'), digits=2)}; "
                  f"peak MB: in order {peak['unchanged'] / MB:.1f}, -c {peak['check'] / MB:.1f}, "
                  f"a sort of the list out of order {peak['sort'] / MB:.1f} "
                  f"(in order / sort {peak['unchanged'] / max(1, peak['sort']):.2f}, "
                  f"-c / sort {peak['check'] / max(1, peak['sort']):.2f})")

        if args.files > 0:
            r = newest_first_benchmark(quorvane, args.files, args.rounds, work)
            print(f"newest-first over {args.files:,} files named in another case than on disk: "
                  f"quorvane d {spread([w for w, _ in r['quorvane d']])} s, "
                  f"ls -lt {spread([w for w, _ in r['ls -lt']])} s, find -printf {spread([w for w, _ in r['find']])} s; "
                  f"quorvane d / ls -lt {spread(ratio(r, 'quorvane d', 'ls -lt'), digits=2)}, "
                  f"quorvane d / find {spread(ratio(r, 'quorvane d', 'find'), digits=2)}")
            print(f"--missing over the same area: {spread([w for w, _ in r['quorvane --missing']])} s, "
                  f"quorvane --missing / quorvane d {spread(ratio(r, 'quorvane --missing', 'quorvane d'), digits=2)}")


if __name__ == "__main__":
    main()
