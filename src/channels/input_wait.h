#pragma once

// One wait over all inputs before each turn of the loop. The wait knows no channel: each channel
// names what it waits on (its arm call: a descriptor and its events on POSIX, a handle on Win32)
// and is handed back, in its read, what the wait found for it. The platform's set and slots are
// in its folder's wait_set.h.

#include "wait_set.h"

// Starts the set of a turn: nothing in it yet, and a wait with no bound but the platform's own
// (WAIT_IDLE_BOUND_MS, in its wait_set.h).
void wait_set_begin(WaitSet& set);

// The wait lasts no longer than `bound_ms` (NO_BOUND: no change); 0: it only looks, and does not
// wait at all.
void wait_set_within(WaitSet& set, long bound_ms);

// Whether the last wait had to wait: nothing was ready when it began.
[[nodiscard]] bool wait_set_blocked(const WaitSet& set);

// Waits until anything in the set is ready, the bound has passed, or wait_interrupt was called.
void wait_set_run(WaitSet& set);

// Ends the current or the next wait at once. Safe from a signal handler and from any thread.
void wait_interrupt();

// Makes wait_interrupt ready: called before anything that may call it is set up (a signal's
// handler, a thread of the system's), so that a request that comes before the first wait still
// ends that wait.
void wait_interrupt_ready();
