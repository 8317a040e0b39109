// One poll over what the channels name, and the pipe that breaks it.

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "channels/input_wait.h"
#include "posix_fd.h"

namespace {

// A pipe that wait_interrupt writes a byte into (from a signal handler too: write is
// async-signal-safe), so that the poll ends even when the signal came just before it began.
// Made by the first wait and kept for the process's lifetime; -1 until then.
std::atomic<int> interrupt_read{-1};
std::atomic<int> interrupt_write{-1};

void open_interrupt_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    interrupt_read.store(keep_off_standard_fds(fds[0]));
    interrupt_write.store(keep_off_standard_fds(fds[1]));
}

void drain_interrupt_pipe(int fd)
{
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

WaitSlot wait_set_add(WaitSet& set, int fd, short events)
{
    if (set.count == WAIT_SET_CAPACITY) {
        // The capacity has a slot for every channel: one more is a fault to fix, not a channel to leave unserved.
        std::abort();
    }
    set.fds[set.count] = pollfd{fd, events, 0};
    return static_cast<WaitSlot>(set.count++);
}

short wait_set_revents(const WaitSet& set, WaitSlot slot)
{
    return slot >= 0 && static_cast<nfds_t>(slot) < set.count ? set.fds[slot].revents : short{0};
}

void wait_set_begin(WaitSet& set)
{
    set.count = 0;
    set.bound_ms = WAIT_IDLE_BOUND_MS;
    set.blocked = false;
}

bool wait_set_blocked(const WaitSet& set)
{
    return set.blocked;
}

void wait_interrupt()
{
    const int fd = interrupt_write.load();
    if (fd >= 0) {
        const int saved = errno;
        const char byte = 0;
        (void)!write(fd, &byte, 1);
        errno = saved;
    }
}

void wait_interrupt_ready()
{
    if (interrupt_read.load() < 0) {
        open_interrupt_pipe();
    }
}

void wait_set_run(WaitSet& set)
{
    wait_interrupt_ready();
    const int interrupt = interrupt_read.load();
    const WaitSlot interrupt_slot = interrupt >= 0 ? wait_set_add(set, interrupt, POLLIN) : NO_SLOT;
    // A look first: while inputs stream, something is ready at every turn and the look is the
    // only call; the wait that follows it otherwise is the one that blocks.
    int ready = poll(set.fds, set.count, 0);
    if (ready == 0 && set.bound_ms != 0) {
        set.blocked = true;
        ready = poll(set.fds, set.count, set.bound_ms < 0 ? -1 : static_cast<int>(set.bound_ms));
    }
    if (ready <= 0) {
        // Nothing is ready, or a signal broke the wait: every channel finds nothing this turn.
        for (nfds_t i = 0; i < set.count; ++i) {
            set.fds[i].revents = 0;
        }
        return;
    }
    if ((wait_set_revents(set, interrupt_slot) & POLLIN) != 0) {
        drain_interrupt_pipe(interrupt);
    }
}
