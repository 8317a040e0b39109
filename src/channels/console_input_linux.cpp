// The console on POSIX: standard input, a terminal or a pipe, read as it comes.

#include <cerrno>
#include <csignal>

#include <signal.h>

#include <poll.h>
#include <unistd.h>

#include "channels/console_input.h"
#include "channels/end_request.h"
#include "channels/input_wait.h"

namespace {

// Set when the process is continued (brought to the foreground or the background by the shell,
// after a stop): whose the terminal is may have changed.
volatile std::sig_atomic_t continued = 0;

void note_continued(int)
{
    continued = 1;
    wait_interrupt();
}

}  // namespace

void console_open(ConsoleInput& console)
{
    wait_interrupt_ready();
    // The terminal keeps its mode: with line input, a command reaches the program when the
    // operator ends the line.
    console.terminal = isatty(STDIN_FILENO) == 1;
    console.foreground_known = false;
    if (console.terminal) {
        struct sigaction action{};
        action.sa_handler = note_continued;
        sigemptyset(&action.sa_mask);
        (void)sigaction(SIGCONT, &action, nullptr);
    }
}

namespace {

bool may_read(const ConsoleInput& console)
{
    if (!console.terminal) {
        return true;
    }
    // Fails (ENOTTY) for a terminal that is not this session's controlling terminal, which
    // stops no reader.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

}  // namespace

void console_input_arm(ConsoleInput& console, WaitSet& set, bool wanted)
{
    if (continued != 0) {
        continued = 0;
        console.foreground_known = false;
    }
    if (wanted && !console.foreground_known) {
        console.foreground = may_read(console);
        console.foreground_known = true;
    }
    console.slot = wanted && console.foreground ? wait_set_add(set, STDIN_FILENO, POLLIN) : NO_SLOT;
    if (wanted && !console.foreground) {
        // Handed the terminal without being continued (a program that sets the foreground
        // group by itself, where a shell would also send SIGCONT), the bridge finds out after
        // at most this long; in the foreground, or with no terminal, it does not wake for it.
        wait_set_within(set, BACKSTOP_BOUND_MS);
    }
}

bool console_input_ready(ConsoleInput& console, const WaitSet& set)
{
    if (wait_set_blocked(set)) {
        console.foreground_known = false;
    }
    // An ended pipe or a closed descriptor polls as ready too: the read that follows sees the end.
    return wait_set_revents(set, console.slot) != 0;
}

std::size_t console_read(ConsoleInput&, std::uint8_t* buffer, std::size_t capacity)
{
    // The wait has said input is there: the read does not wait. Should it have to after all (the
    // input taken by another reader of the terminal, or standard input left non-blocking by
    // whoever started the program: on a terminal it shares the flag with standard output), or a
    // signal break it, that is nothing now, not the end: the next wait sees what comes.
    const ssize_t count = read(STDIN_FILENO, buffer, capacity);
    if (count > 0) {
        return static_cast<std::size_t>(count);
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return CHAR_READ_NONE;
    }
    return 0;
}
