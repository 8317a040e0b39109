// One wait over the handles the channels name, in one WaitForMultipleObjects, and the event
// that breaks it.

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

#include "channels/input_wait.h"
#include "link/turn_bounds.h"

namespace {

// Set by wait_interrupt from any thread (a console control handler runs on a thread of its own).
// Auto-reset: it ends one wait; whoever set it tells the loop why through state of its own.
// Kept for the process's lifetime.
HANDLE interrupt_event()
{
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

}  // namespace

WaitSlot wait_set_add(WaitSet& set, HANDLE handle)
{
    if (handle == nullptr) {
        return NO_SLOT;
    }
    if (set.count == WAIT_SET_CAPACITY) {
        // The capacity has a slot for every channel: one more is a fault to fix, not a channel to leave unserved.
        std::abort();
    }
    set.handles[set.count] = handle;
    return static_cast<WaitSlot>(set.count++);
}

bool wait_set_woke(const WaitSet& set, WaitSlot slot)
{
    return slot != NO_SLOT && set.waited &&
           (set.failed || set.woken == WAIT_OBJECT_0 + static_cast<DWORD>(slot));
}

void wait_set_begin(WaitSet& set)
{
    set.count = 0;
    set.bound_ms = WAIT_IDLE_BOUND_MS;
    set.waited = false;
    set.failed = false;
    set.woken = WAIT_TIMEOUT;
}

bool wait_set_blocked(const WaitSet& set)
{
    return set.waited && set.woken == WAIT_TIMEOUT;
}

void wait_interrupt()
{
    if (interrupt_event() != nullptr) {
        (void)SetEvent(interrupt_event());
    }
}

void wait_interrupt_ready()
{
    (void)interrupt_event();
}

void wait_set_run(WaitSet& set)
{
    if (set.bound_ms == 0) {
        // Something is ready already: the channels look for themselves.
        return;
    }
    (void)wait_set_add(set, interrupt_event());
    set.waited = true;
    set.woken = WaitForMultipleObjects(set.count, set.handles, FALSE,
                                       set.bound_ms < 0 ? INFINITE : static_cast<DWORD>(set.bound_ms));
    if (set.woken == WAIT_FAILED) {
        // A handle the wait cannot take would make every wait return at once: the loop is then
        // paced as a failing device paces it, and every channel is served each turn.
        Sleep(static_cast<DWORD>(FAILING_DEVICE_BOUND_MS));
        set.failed = true;
    }
}
