#pragma once

// The loop's one wait on POSIX: a poll over the descriptors the channels name, each channel then
// served by the answer for its own slot.

#include <poll.h>

#include <cstddef>

#include "link/turn_bounds.h"

// Every input and every deadline the loop knows of ends a poll: with nothing to do, it waits for
// ever, and an idle bridge does not wake.
inline constexpr long WAIT_IDLE_BOUND_MS = NO_BOUND;

// The controller's socket, the device's port, the console's input and output, two record files
// waiting for their readers (record_file.h: the trace, the capture), the live view's socket and
// its readers (live_socket.h: 1 + LIVE_READERS_MAX), and the wait's own interrupt: one slot each.
inline constexpr std::size_t WAIT_SET_CAPACITY = 12;

using WaitSlot = int;
inline constexpr WaitSlot NO_SLOT = -1;

struct WaitSet {
    pollfd fds[WAIT_SET_CAPACITY] = {};
    nfds_t count = 0;
    long bound_ms = WAIT_IDLE_BOUND_MS;  // NO_BOUND: none
    bool blocked = false;
};

// Adds `fd`, to be waited on for `events`; its slot, for wait_set_revents after the wait. A set
// that is full already ends the program at once (std::abort): WAIT_SET_CAPACITY is too small.
[[nodiscard]] WaitSlot wait_set_add(WaitSet& set, int fd, short events);

// What the wait found for the slot: poll's revents, 0 for none (or for NO_SLOT, or after a
// wait that failed).
[[nodiscard]] short wait_set_revents(const WaitSet& set, WaitSlot slot);
