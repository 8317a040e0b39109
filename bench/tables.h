#pragma once

// What the benchmark prints of its rounds: the tables of medians (losses: totals) and of ratios
// between the relays, with the goals they are held to, and the CSV files of every latency sample
// and of what a turn costs.

#include <cstdio>
#include <vector>

#include "figures.h"
#include "options.h"
#include "relays.h"

namespace bench {

// The bridge beside the floor relay and socat, one figure a row, with the ratios to each and the
// goals (none under wine, whose figures are not those of Windows).
void print_table(const Options& options, const std::vector<Figures>& bridge, const std::vector<Figures>& floor,
                 const std::vector<Figures>& socat, bool benchmark_pinned);

// What keeping a trace costs: the figures that could move, plain beside traced (and beside the
// baseline build, when one was given). Two goals: the latency towards the device within 5 %,
// the printed burst within 5 %.
void print_cost_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                      const std::vector<Figures>& baseline);

// What capturing costs on top of the trace: the same figures, traced beside traced and captured.
// The goal: within 10 % of the trace's own on the two figures the trace has goals for.
// The live view's cost: the bridge plain, with --live and no reader, and with one reader, as
// ratios to plain, each oriented so that 1 is as good as plain and less is worse.
void print_live_table(const std::vector<Figures>& plain, const std::vector<Figures>& live,
                      const std::vector<Figures>& watched);

void print_capture_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                         const std::vector<Figures>& captured);

// The latency samples, one line each: relay,round,direction,us.
void write_samples_header(std::FILE* csv);
void write_samples(std::FILE* csv, Relay relay, int round, const Figures& f);

// What a turn costs against how much is ready, per run size of TURN_RUNS:
// relay,round,run,cpu_ns_per_byte,stat_ticks_per_kib.
void write_turns_header(std::FILE* csv);
void write_turns(std::FILE* csv, Relay relay, int round, const Figures& f);

}  // namespace bench
