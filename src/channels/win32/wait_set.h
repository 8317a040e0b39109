#pragma once

// The loop's one wait on Win32: WaitForMultipleObjects over the handles the channels name. The
// wait names only the first handle that is set, so the controller's socket, armed first, always
// learns whether its event was; a channel armed later, woken or not, asks its own handle.

#include <winsock2.h>
#include <windows.h>

#include <cstddef>

#include "link/turn_bounds.h"

// The console's input queue and wine's completion of a port's read are signalled through calls
// the wait does not always see in time: a second at most, as a backstop, when nothing is due.
inline constexpr long WAIT_IDLE_BOUND_MS = BACKSTOP_BOUND_MS;

// The socket's arrival, the port's outstanding read and write, the console's input, the live
// view's pipe waiting for a reader and each reader's write under way (live_socket.h:
// 1 + LIVE_READERS_MAX), and the wait's own interrupt: one slot each.
inline constexpr std::size_t WAIT_SET_CAPACITY = 10;

using WaitSlot = int;
inline constexpr WaitSlot NO_SLOT = -1;

struct WaitSet {
    HANDLE handles[WAIT_SET_CAPACITY] = {};
    DWORD count = 0;
    long bound_ms = WAIT_IDLE_BOUND_MS;
    bool waited = false;  // the wait ran; with a bound of 0 it only looked, and did not run
    bool failed = false;  // the wait itself failed (a handle it cannot take): every slot counts as woken
    DWORD woken = WAIT_TIMEOUT;
};

// Adds `handle`; its slot, for wait_set_woke after the wait, or NO_SLOT for no handle (nothing to
// wait on). A set that is full already ends the program at once (std::abort): WAIT_SET_CAPACITY
// is too small.
[[nodiscard]] WaitSlot wait_set_add(WaitSet& set, HANDLE handle);

// Whether the wait ended for the slot's handle (or failed).
[[nodiscard]] bool wait_set_woke(const WaitSet& set, WaitSlot slot);
