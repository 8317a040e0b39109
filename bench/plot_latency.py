"""Draws the latency samples of combridge-bench --csv: for each direction, the distribution of
every relay as the share of samples at or below each latency (log scale), p50 and p99 marked.
With --turns, draws combridge-bench --turns-csv instead: each relay's CPU time per device byte
against how many bytes were ready at once (the median over the rounds).

    plot_latency.py CSV PNG
    plot_latency.py --turns CSV PNG
"""

import csv
import math
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
from matplotlib.ticker import FuncFormatter  # noqa: E402

DIRECTIONS = ("controller->device", "device->controller")
COLOURS = {"combridge": "tab:blue", "socat": "tab:orange", "floor": "tab:green",
           "combridge --trace": "tab:purple", "baseline": "tab:grey", "combridge.exe": "tab:blue"}


def percentile(values, q):
    """The nearest-rank percentile, as the benchmark's table takes it."""
    rank = max(1, min(len(values), math.ceil(q * len(values))))
    return values[rank - 1]


def minor_label(value, _):
    """Labels 2 and 5 of each decade, which leaves room for them."""
    mantissa = value / 10 ** math.floor(math.log10(value))
    return f"{value:g}" if round(mantissa) in (2, 5) else ""


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def plot_turns(source_path, png_path):
    """CPU time per byte against the run size, log-log, one line per relay."""
    per_run = defaultdict(list)
    with open(source_path, newline="") as source:
        for row in csv.DictReader(source):
            value = float(row["cpu_ns_per_byte"])
            if not math.isnan(value):
                per_run[(row["relay"], int(row["run"]))].append(value)
    if not per_run:
        print(f"{source_path}: no figures", file=sys.stderr)
        return 1
    figure, axis = plt.subplots(figsize=(8, 4.8))
    for relay in sorted({relay for relay, _ in per_run}):
        runs = sorted(run for r, run in per_run if r == relay)
        costs = [median(per_run[(relay, run)]) / 1000 for run in runs]
        axis.plot(runs, costs, marker="o", color=COLOURS.get(relay), label=relay)
    axis.set_xscale("log", base=2)
    axis.set_xticks(sorted({run for _, run in per_run}))
    axis.set_yscale("log")
    axis.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
    axis.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
    axis.set_xlabel("bytes ready at once on the line (one write to the pty)")
    axis.set_ylabel("relay CPU time per byte, us (log scale)")
    axis.set_title("What a turn costs against how much is ready (scripts/bench)")
    axis.grid(True, which="both", alpha=0.3)
    axis.legend()
    figure.tight_layout()
    figure.savefig(png_path, dpi=100)
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--turns":
        return plot_turns(argv[2], argv[3])
    if len(argv) != 3:
        print("usage: plot_latency.py [--turns] CSV PNG", file=sys.stderr)
        return 2
    samples = defaultdict(list)
    with open(argv[1], newline="") as source:
        for row in csv.DictReader(source):
            samples[(row["relay"], row["direction"])].append(float(row["us"]))
    if not samples:
        print(f"{argv[1]}: no samples", file=sys.stderr)
        return 1

    figure, axes = plt.subplots(1, len(DIRECTIONS), figsize=(11, 4.2), sharey=True)
    for axis, direction in zip(axes, DIRECTIONS):
        for relay in sorted({relay for relay, _ in samples}):
            values = sorted(samples.get((relay, direction), []))
            if not values:
                continue
            share = [(i + 1) / len(values) for i in range(len(values))]
            colour = COLOURS.get(relay)
            p50, p99 = percentile(values, 0.50), percentile(values, 0.99)
            axis.step(values, share, where="post", color=colour,
                      label=f"{relay}: p50 {p50:.1f} us, p99 {p99:.1f} us ({len(values)} samples)")
            for value in (p50, p99):
                axis.axvline(value, color=colour, linestyle=":", linewidth=1)
        axis.set_xscale("log")
        axis.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
        axis.xaxis.set_minor_formatter(FuncFormatter(minor_label))
        axis.tick_params(axis="x", which="minor", labelsize="x-small")
        axis.set_title(direction)
        axis.set_xlabel("latency, us (log scale)")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(loc="lower right", fontsize="small")
    axes[0].set_ylabel("share of samples at or below")
    figure.suptitle("Forwarding latency, combridge beside the floor relay and socat (scripts/bench)")
    figure.tight_layout()
    figure.savefig(argv[2], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
