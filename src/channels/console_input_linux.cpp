// The console on POSIX: standard input, a terminal or a pipe, read as it comes.

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "channels/console_input.h"
#include "channels/end_request.h"
#include "channels/input_wait.h"

void console_open(ConsoleInput& console)
{
    // The terminal keeps its mode: with line input, a command reaches the program when the
    // operator ends the line.
    console.terminal = isatty(STDIN_FILENO) == 1;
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
    console.slot = wanted && may_read(console) ? wait_set_add(set, STDIN_FILENO, POLLIN) : NO_SLOT;
}

bool console_input_ready(ConsoleInput& console, const WaitSet& set)
{
    // An ended pipe or a closed descriptor polls as ready too: the read that follows sees the end.
    return wait_set_revents(set, console.slot) != 0;
}

std::size_t console_read(ConsoleInput&, std::uint8_t* buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, capacity);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) {
            if (end_requested() != 0) {
                // The program is about to end: the command being typed is abandoned.
                return 0;
            }
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard input may have been left non-blocking by whoever started the program (on
            // a terminal it shares the flag with standard output): nothing yet is not the end.
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            (void)poll(&pfd, 1, -1);
            continue;
        }
        return 0;
    }
}
