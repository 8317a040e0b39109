#pragma once

// The loop's one wait on POSIX: a poll over the descriptors the channels name, each channel then
// served by the answer for its own slot.

#include <poll.h>

#include <cstddef>

// The controller's socket, the device's port, the console's input and output, and the wait's
// own interrupt: one slot each.
inline constexpr std::size_t WAIT_SET_CAPACITY = 5;

using WaitSlot = int;
inline constexpr WaitSlot NO_SLOT = -1;

struct WaitSet {
    pollfd fds[WAIT_SET_CAPACITY] = {};
    nfds_t count = 0;
    long bound_ms = 0;
};

// Adds `fd`, to be waited on for `events`; its slot, for wait_set_revents after the wait.
[[nodiscard]] WaitSlot wait_set_add(WaitSet& set, int fd, short events);

// What the wait found for the slot: poll's revents, 0 for none (or for NO_SLOT, or after a
// wait that failed).
[[nodiscard]] short wait_set_revents(const WaitSet& set, WaitSlot slot);
