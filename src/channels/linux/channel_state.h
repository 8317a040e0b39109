#pragma once

// What each channel keeps on POSIX: its descriptor, owned, and the slot the loop's poll gave it
// this turn (linux/wait_set.h), where the poll's answer for it is found.

#include <termios.h>

#include <cstdint>

#include "posix_fd.h"
#include "wait_set.h"

struct DevicePort {
    PosixFd fd;
    // The line's settings as the port was found, given back when it is closed.
    termios saved_line{};
    bool line_saved = false;
    // The last read failed: the port is left out of the next wait, and read after the failing
    // bound instead (a port that fails once mostly fails again at once).
    bool resting = false;
    WaitSlot slot = NO_SLOT;
};

struct ControllerEndpoint {
    PosixFd sock;
    // The controller's port on 127.0.0.1, where every send goes.
    std::uint16_t reply_port = 0;
    WaitSlot slot = NO_SLOT;
};

struct ConsoleInput {
    bool terminal = false;  // standard input is a terminal
    WaitSlot slot = NO_SLOT;
};
