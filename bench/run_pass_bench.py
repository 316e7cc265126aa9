#!/usr/bin/env python3
"""Times a pass over a tree of areas against one process per list.

usage: run_pass_bench.py [--quorvane PATH] [--rounds N] [--areas 2000] [--large 1000000]
                         [--two-cores 0,1]

The tree is made here, in a temporary directory, never kept: AREAS areas of 20
to 2,000 entries each (lists written as make_list.py writes them) and one area
of LARGE entries. The reference is the one way a user had before passes:

  find ROOT -iname files.bbs -exec quorvane {} \\;       (and with d: {} d \\;)

against quorvane -r ROOT (and -r ROOT -d), on the whole machine and held to two
cores (taskset -c). Every command runs on a fresh copy of the tree, flushed to
disk before the clock starts. After a warm-up round each round runs every
command once, the order rotated from round to round; reported are medians with
their spread and the ratios of runs in the same round. The pass's peak memory
is the largest sum, over the pass's processes, of their resident memory,
sampled every 5 ms (each page counted by its share among the processes that
map it, share among the processes that map it, Pss), against 1.25 x the
largest list + 64 MB, and against a run of the largest list alone + 64 MB. Standard
output (the Else: lines of newest-first) goes to /dev/null. Nothing here
fails: it reports.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_list  # noqa: E402

MB = 2**20


def write_list(path, count, rng):
    lines = []
    for _ in range(count):
        lines.append(make_list.make_name(rng).ljust(13) + " " + make_list.description(rng))
        if rng.random() < 0.15:
            for _ in range(rng.randint(1, 3)):
                lines.append(" " * 31 + "| " + make_list.description(rng))
    with open(path, "wb") as out:
        out.write(("\r\n".join(lines) + "\r\n").encode("latin-1"))


def make_tree(root, areas, large):
    rng = random.Random(26)
    for i in range(areas):
        area = os.path.join(root, f"area{i // 100:02d}", f"a{i:04d}")
        os.makedirs(area)
        write_list(os.path.join(area, "files.bbs" if i % 5 else "FILES.BBS"), rng.randint(20, 2000), rng)
    if large:
        area = os.path.join(root, "large")
        os.makedirs(area)
        write_list(os.path.join(area, "files.bbs"), large, rng)


def tree_bytes(root):
    sizes = [os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files]
    return sum(sizes), max(sizes)


def resident(pid):
    """The process's proportional share of resident memory (Pss): a page that n processes share
    counts 1/n in each, so the sum over the pass's processes is the memory the pass holds."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def own_run_peak(quorvane, pristine, work, order):
    """Peak resident memory of a run of the largest list alone (GNU time), for comparison."""
    sizes = [(os.path.getsize(os.path.join(d, f)), os.path.join(d, f)) for d, _, files in os.walk(pristine)
             for f in files]
    largest = max(sizes)[1]
    scratch = os.path.join(work, "alone")
    os.makedirs(scratch, exist_ok=True)
    shutil.copyfile(largest, os.path.join(scratch, "files.bbs"))
    child = subprocess.run(["/usr/bin/time", "-f", "maxrss=%M", quorvane, "files.bbs", *([order] if order else [])],
                           cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    shutil.rmtree(scratch)
    for line in child.stderr.decode(errors="replace").splitlines():
        if line.startswith("maxrss="):
            return int(line[len("maxrss="):]) * 1024
    return 0


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(c) for c in listed.read().split()]
    except OSError:
        pass
    return found


def run(argv, cwd, cpus, sample):
    """Runs argv; returns (wall seconds, peak summed resident memory of its process tree or 0)."""
    if cpus:
        argv = ["taskset", "-c", cpus, *argv]
    started = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    peak = 0
    if sample:
        while child.poll() is None:
            tree, total = [child.pid], 0
            while tree:
                pid = tree.pop()
                total += resident(pid)
                tree += children(pid)
            peak = max(peak, total)
            time.sleep(0.005)
    err = child.communicate()[1]
    wall = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit(f"{argv} failed with status {child.returncode}: {err.decode(errors='replace')[-2000:]}")
    return wall, peak


def spread(values, digits=3):
    v = sorted(values)
    return f"{statistics.median(v):.{digits}f} ({v[0]:.{digits}f} to {v[-1]:.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvane", default=os.path.join(HERE, "..", "build", "quorvane"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--areas", type=int, default=2000)
    parser.add_argument("--large", type=int, default=1000000, help="entries of the one large area; 0 for none")
    parser.add_argument("--two-cores", default="0,1", help="CPUs for the held-down run (taskset -c); empty for none")
    args = parser.parse_args()
    quorvane = os.path.abspath(args.quorvane)
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="quorvane-pass-bench-", dir=os.environ.get("BENCH_DIR")) as work:
        pristine = os.path.join(work, "pristine")
        make_tree(pristine, args.areas, args.large)
        total, largest = tree_bytes(pristine)
        print(f"machine: {os.cpu_count()} cores (nproc {nproc}); tree: {args.areas:,} areas of 20 to 2,000 entries"
              f" and one of {args.large:,}, {total / MB:.0f} MB, largest list {largest / MB:.1f} MB; "
              f"{args.rounds} rounds after a warm-up, order rotated each round; medians (lowest to highest)")
        root = os.path.join(work, "root")

        def prepare():
            shutil.rmtree(root, ignore_errors=True)
            shutil.copytree(pristine, root)
            os.sync()

        configs = [("all", None)] + ([(f"2 (taskset -c {args.two_cores})", args.two_cores)] if args.two_cores else [])
        rows = []
        for label, cpus in configs:
            for order in ("", "d"):
                if order and cpus:
                    continue  # newest-first on the whole machine only
                exec_words = ["{}", "d", ";"] if order else ["{}", ";"]
                commands = {
                    "find": (["find", "root", "-iname", "files.bbs", "-exec", quorvane, *exec_words], False),
                    "pass": ([quorvane, "-r", "root"] + (["-d"] if order else []), True),
                }
                results = {name: [] for name in commands}
                names = list(commands)
                for round_number in range(args.rounds + 1):
                    shift = round_number % len(names)
                    for name in names[shift:] + names[:shift]:
                        prepare()
                        argv, sample = commands[name]
                        measured = run(argv, work, cpus, sample)
                        if round_number > 0:
                            results[name].append(measured)
                ratios = [p[0] / f[0] for p, f in zip(results["pass"], results["find"])]
                peak = max(m for _, m in results["pass"])
                rows.append((label, "-d" if order else "", results, ratios, peak,
                             own_run_peak(quorvane, pristine, work, order)))
        shutil.rmtree(root, ignore_errors=True)

    bound = 1.25 * largest + 64 * MB
    print()
    print("| cores | order | find -exec quorvane {} \\; s | quorvane -r s | -r / find | target | "
          "peak MB | peak / (1.25 x largest + 64 MB) | largest alone MB | peak / (largest alone + 64 MB) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, order, results, ratios, peak, alone in rows:
        target = "0.5" if label != "all" else "0.25"
        print(f"| {label} | {order or 'name'} | {spread([w for w, _ in results['find']])} "
              f"| {spread([w for w, _ in results['pass']])} | {spread(ratios, digits=2)} | {target} "
              f"| {peak / MB:.0f} | {peak / bound:.2f} | {alone / MB:.0f} | {peak / (alone + 64 * MB):.2f} |")


if __name__ == "__main__":
    main()
