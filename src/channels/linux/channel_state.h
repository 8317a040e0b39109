#pragma once

// What each channel keeps on POSIX: its descriptor, owned, and the slot the loop's poll gave it
// this turn (linux/wait_set.h), where the poll's answer for it is found.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "link/link.h"
#include "link/turn_bounds.h"
#include "posix_fd.h"
#include "wait_set.h"

// Room for what the system says of each datagram received: when it arrived (SCM_TIMESTAMPNS)
// and how many the socket had dropped by then (SO_RXQ_OVFL).
inline constexpr std::size_t RECEIVE_CONTROL_BYTES = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t));

struct DevicePort {
    PosixFd fd;
    // The line's settings as the port was found, given back when it is closed.
    termios saved_line{};
    bool line_saved = false;
    // The last read failed: the port is left out of the next wait, and read after the failing
    // bound instead (a port that fails once mostly fails again at once).
    bool resting = false;
    WaitSlot slot = NO_SLOT;
    // The driver's counters of receive errors (TIOCGICOUNT) as last asked, when, and whether it
    // keeps them at all; only what they grew by since the port was opened is handed up.
    struct ReceiveCounts {
        long long overrun = 0;
        long long queue_overrun = 0;
        long long framing = 0;
        long long parity = 0;
        long long breaks = 0;
    };
    ReceiveCounts counted{};
    bool counts_known = false;
    bool counts_unsupported = false;
    std::uint64_t counts_asked_at = 0;
};

// The endpoint receives a turn's datagrams in one recvmmsg and sends a turn's replies and alerts
// in one sendmmsg, each into or from buffers of its own.
struct ControllerEndpoint {
    PosixFd sock;
    // The controller's address, 127.0.0.1 at its port, where every send goes.
    sockaddr_in destination{};
    WaitSlot slot = NO_SLOT;

    std::uint8_t buffers[DATAGRAMS_PER_TURN][LINK_BUFFER_SIZE] = {};
    mmsghdr messages[DATAGRAMS_PER_TURN] = {};
    iovec vectors[DATAGRAMS_PER_TURN] = {};
    sockaddr_in senders[DATAGRAMS_PER_TURN] = {};
    alignas(cmsghdr) unsigned char controls[DATAGRAMS_PER_TURN][RECEIVE_CONTROL_BYTES] = {};
    // The socket's count of dropped datagrams as last told: by a datagram received
    // (SO_RXQ_OVFL) or by the socket itself when asked (SO_MEMINFO).
    std::uint32_t drops_seen = 0;
    // The socket has had a backlog: its count is asked once more, at the next turn, even if
    // nothing arrives by then (controller_endpoint_arm bounds the wait for it).
    bool drops_look_owed = false;
    // The system cannot be asked for the count (a kernel before SO_MEMINFO): drops are told only
    // by the datagrams after them.
    bool drops_unasked = false;
    // Datagrams the loop kept back for the next turn, in the first `kept` buffers.
    ReceivedDatagram held[DATAGRAMS_PER_TURN] = {};
    std::size_t kept = 0;

    std::uint8_t outgoing[SENDS_PER_TURN][REPLY_DATAGRAM_SIZE] = {};
    mmsghdr sends[SENDS_PER_TURN] = {};
    iovec send_vectors[SENDS_PER_TURN] = {};
    std::size_t queued = 0;  // of `outgoing`, not sent yet
};

struct ConsoleInput {
    bool terminal = false;  // standard input is a terminal
    // Whether this process group has the terminal in the foreground, as last asked; asked again
    // only when it can have changed: after a wait that blocked, and on SIGCONT.
    bool foreground = true;
    bool foreground_known = false;
    WaitSlot slot = NO_SLOT;
};

// A record file's descriptor (record_file.h): one of the file's own, or standard error itself,
// which is shared with the shell and every program started from it and is never closed.
// Descriptors of its own are always above the standard ones (keep_off_standard_fds), so 0 means
// none here: a record file sits in static storage beside its ring, and a default other than zero
// (PosixFd's -1) would put all of it, ring and all, in the program's initialized data, resident
// from the start whether a record is kept or not. record_file_linux.cpp closes what it owns.
struct RecordHandle {
    int own = 0;            // the file's own descriptor, closed with the file; 0: none
    int fd = 0;             // the one written: `own`, or STDERR_FILENO; 0: none
    bool send = false;      // a socket: each write a send() that does not wait
    bool polled = false;    // standard error itself, blocking: written only as far as a poll says it takes
    bool terminal = false;  // polled and a terminal: O_NONBLOCK set for the moment of each write
    dev_t device = 0;
    ino_t inode = 0;
};

// The live view's listening socket (live_socket.h), and the name it was made at as it was found
// right after (its device and inode), so that the end removes the name only while it still leads
// to it. 0 is none, as for the record files: the readers' rings sit beside these in static
// storage.
struct LiveListenHandle {
    int fd = 0;
    dev_t device = 0;
    ino_t inode = 0;
    WaitSlot slot = 0;
    bool armed = false;  // `slot` is this turn's
};

// A reader's connection to the live view.
struct LiveReaderHandle {
    int fd = 0;
    WaitSlot slot = 0;
    bool armed = false;        // `slot` is this turn's
    bool reads_closed = false;  // the reader has shut its sending side: its end is seen by a hang-up
};
