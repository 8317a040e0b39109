#pragma once

// What the benchmark does to a relay once it runs: idle, latency samples, bursts each way, both
// directions at the line rate, and what a turn costs; and, in this process, the checksum's cost.

#include "figures.h"
#include "options.h"
#include "relays.h"

namespace bench {

// Starts `relay` with its console at `console`, runs the steps that console is measured by, and
// adds their figures to `f`. False, once said on standard error, when the relay could not be
// started or ended during the run.
bool run_session(Relay relay, ConsoleKind console, int round, const Options& options, Figures& f);

// The check of one received datagram as the datagram rule makes it: the checksum over the 1023
// bytes after the checksum byte, for a read frame and for a datagram of 1024 bytes with no zero
// tail, with the engine the links use and with the bit-at-a-time reference.
void print_checksum_cost();

}  // namespace bench
