"""Shared by the benchmarks: alternating rounds inside one process, repeated in fresh processes.

One process cannot support a claim: memory layout and the hash seed move a ratio by several per cent
between processes, and repeat exactly within one. So each benchmark measures in `--processes` fresh
interpreters (each prints one JSON line) and reports every process and the median.

Inside a process every case has three contestants, timed in alternating rounds of one run each
(the order flips every round, so drift in machine load hits all alike): ours, the plain-Python
baseline, and the baseline again as a control, whose ratio to the baseline shows the noise.

Every benchmark takes `--quick`: one small run that shows the script works to its end (the test
suite runs them so); its figures mean nothing.
"""

import argparse
import json
import math
import statistics
import subprocess
import sys
import time


def rounds(runs, repeats):
    """Best time of each contestant: `runs` maps a name to a function doing one timed run."""
    best = {name: math.inf for name in runs}
    order = list(runs)
    for r in range(repeats):
        for name in order if r % 2 == 0 else reversed(order):
            best[name] = min(best[name], runs[name]())
    return best


def timed(function, *args):
    """A run: the seconds `function(*args)` takes."""

    def run():
        start = time.perf_counter()
        function(*args)
        return time.perf_counter() - start

    return run


def case_result(best, per_op):
    """Times per operation (ns) and the ratios of one case."""
    ours, python, control = best["ours"], best["python"], best["control"]
    return {
        "ours_ns": ours / per_op * 1e9,
        "python_ns": python / per_op * 1e9,
        "ratio": ours / python,
        "control": control / python,
    }


def parse(parser, quick):
    """The options on the command line; with `--quick`, those named in `quick` take its small values."""
    parser.add_argument("--quick", action="store_true", help="one small run to check that the benchmark works")
    args = parser.parse_args()
    if args.quick:
        for name, value in quick.items():
            setattr(args, name, value)
    return args


def skipped(reason):
    """Says why the benchmark cannot run here; it then ends without measuring, and without failing."""
    print(f"skipped: {reason}")


def main(script, description, measure, targets, quick, processes=8, add_arguments=None):
    """Runs `measure(args) -> {case: case_result}` in fresh processes and prints the table.

    `targets` maps a case to its target ratio (None: reported only); `quick` maps options to the
    small values of a `--quick` run, which measures in one process."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--processes", type=int, default=processes, help="fresh processes to measure in")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    if add_arguments:
        add_arguments(parser)
    args = parse(parser, {"processes": 1, **quick})
    if args.child:
        print(json.dumps(measure(args)))
        return
    results = []
    for i in range(args.processes):
        # The child parses the same command line (its `--processes` aside).
        out = subprocess.run([sys.executable, script, "--child", *sys.argv[1:]], check=True, capture_output=True,
                             text=True)
        results.append(json.loads(out.stdout.strip().splitlines()[-1]))
        print(f"process {i + 1}: " + "  ".join(f"{case} {r['ratio']:.3f}x" for case, r in results[-1].items()),
              flush=True)
    report(results, targets)


def report(results, targets):
    print()
    width = max(len(case) for case in results[0]) + 2
    print(f"{'case':<{width}}{'ours ns':>10}{'Python ns':>11}{'median':>9}{'range':>15}{'control':>9}  target")
    for case in results[0]:
        ratios = [r[case]["ratio"] for r in results]
        med = statistics.median(ratios)
        ours = statistics.median(r[case]["ours_ns"] for r in results)
        python = statistics.median(r[case]["python_ns"] for r in results)
        control = statistics.median(r[case]["control"] for r in results)
        target = targets.get(case)
        verdict = "" if target is None else f"<= {target} {'ok' if med <= target else 'MISSED'}"
        spread = f"{min(ratios):.3f}-{max(ratios):.3f}"
        print(f"{case:<{width}}{ours:>10.1f}{python:>11.1f}{med:>8.3f}x{spread:>15}{control:>8.3f}x  {verdict}")
    print("(ratio: ours / Python, median over processes; control: Python / Python)")
