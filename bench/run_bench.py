#!/usr/bin/env python3
"""Times quorvane against GNU sort and a durable copy of the same list.

usage: run_bench.py [--quorvane PATH] [--rounds N] [--sizes 10000,100000,1000000]

Every command runs on a fresh copy of the list (the copy is not timed). The
commands alternate round by round after a warm-up, so a busy moment on a shared
machine hits all of them alike; medians are reported, and ratios to the other
commands of the same invocation. Nothing here fails: it reports.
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


def run(argv, cwd):
    """Runs argv; returns (wall seconds, peak resident memory in bytes).

    Every command runs under GNU time when it is there: a child forked from
    Python counts Python's own memory as its peak until it execs, and GNU time
    is a small C program that does not distort the figure that way.
    """
    wrapped = [GNU_TIME, "-f", "maxrss=%M", *argv] if os.path.exists(GNU_TIME) else argv
    started = time.perf_counter()
    child = subprocess.run(wrapped, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {child.returncode}: {child.stderr.decode()}")
    peak = 0
    for line in child.stderr.decode(errors="replace").splitlines():
        if line.startswith("maxrss="):
            peak = int(line[len("maxrss="):]) * 1024
    return wall, peak


def alternate(commands, rounds, prepare):
    """commands: name -> (argv, cwd). Returns name -> list of (wall, rss)."""
    results = {name: [] for name in commands}
    for round_number in range(rounds + 1):
        for name, (argv, cwd) in commands.items():
            prepare(name)
            measured = run(argv, cwd)
            if round_number > 0:  # round 0 is the warm-up
                results[name].append(measured)
    return results


def median(values):
    return statistics.median(values)


def sort_benchmark(quorvane, size, rounds, work):
    source = os.path.join(work, f"list-{size}.bbs")
    subprocess.run([sys.executable, os.path.join(HERE, "make_list.py"), str(size), source], check=True)
    list_bytes = os.path.getsize(source)
    copies = {name: os.path.join(work, f"{name}-{size}.bbs") for name in ("quorvane", "sort", "copy")}

    def prepare(name):
        shutil.copyfile(source, copies[name])
        if name == "copy" and os.path.exists(copies["copy"] + ".out"):
            os.remove(copies["copy"] + ".out")
        os.sync()

    commands = {
        "quorvane": ([quorvane, copies["quorvane"]], work),
        "sort": (["env", "LC_ALL=C", "sort", "-s", "-t", " ", "-k1,1", "-o", copies["sort"], copies["sort"]], work),
        "copy": (["sh", "-c", 'cp "$1" "$1.out" && sync "$1.out"', "sh", copies["copy"]], work),
    }
    results = alternate(commands, rounds, prepare)
    return list_bytes, {name: (median([w for w, _ in r]), max(m for _, m in r)) for name, r in results.items()}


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

    commands = {
        "quorvane d": ([quorvane, listing, "d"], area),
        "ls -lt": (["ls", "-lt", area], area),
    }
    results = alternate(commands, rounds, prepare)
    return {name: median([w for w, _ in r]) for name, r in results.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvane", default=os.path.join(HERE, "..", "build", "quorvane"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--files", type=int, default=20000, help="files in the newest-first run")
    args = parser.parse_args()
    quorvane = os.path.abspath(args.quorvane)
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"machine: {os.cpu_count()} cores; {args.rounds} rounds after a warm-up; medians")
    with tempfile.TemporaryDirectory(prefix="quorvane-bench-", dir=os.environ.get("BENCH_DIR")) as work:
        rows = []
        for size in sizes:
            list_bytes, r = sort_benchmark(quorvane, size, args.rounds, work)
            rows.append((size, list_bytes, r))

        print()
        print("| entries | list MB | quorvane s | GNU sort s | durable copy s | quorvane / sort | quorvane / copy "
              "| peak MB | peak / (1.5 x list + 8 MB) |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size, list_bytes, r in rows:
            q, s, c = r["quorvane"][0], r["sort"][0], r["copy"][0]
            peak = r["quorvane"][1]
            budget = 1.5 * list_bytes + 8 * 2**20
            print(f"| {size:,} | {list_bytes / 2**20:.1f} | {q:.3f} | {s:.3f} | {c:.3f} | {q / s:.2f} | {q / c:.2f} "
                  f"| {peak / 2**20:.1f} | {peak / budget:.2f} |")
        for (small, _, a), (large, _, b) in zip(rows, rows[1:]):
            print(f"growth {small:,} -> {large:,} entries: time x {b['quorvane'][0] / a['quorvane'][0]:.1f} "
                  f"for entries x {large / small:.0f}")

        if args.files > 0:
            r = newest_first_benchmark(quorvane, args.files, args.rounds, work)
            print(f"newest-first over {args.files:,} files named in another case: quorvane d {r['quorvane d']:.3f} s, "
                  f"ls -lt {r['ls -lt']:.3f} s, ratio {r['quorvane d'] / r['ls -lt']:.2f}")


if __name__ == "__main__":
    main()
