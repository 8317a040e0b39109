#pragma once

// What each channel keeps on Win32: its handles, owned, and the slots the loop's wait gave them
// this turn (win32/wait_set.h).

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "channels/unicode_text.h"
#include "link/device_link.h"
#include "link/link.h"
#include "link/turn_bounds.h"
#include "wait_set.h"
#include "win32_handle.h"

// Bytes taken off the line by one read: more than a tenth of a second of the line at 115200 bits
// per second. The loop takes them in turns of DEVICE_BYTES_PER_TURN, so the driver's queue never
// builds up behind this.
inline constexpr std::size_t PORT_READ_CAPACITY = 2048;

// With no read time-outs a read waits for its byte, so a read that comes back empty is not a
// quiet line but a line that has hung up or a driver whose device has gone (some virtual and USB
// port drivers report a removal so). This many in a row, half a second at one rest of
// FAILING_DEVICE_BOUND_MS each, are taken as the port lost, with ERROR_DEVICE_NOT_CONNECTED.
inline constexpr unsigned EMPTY_READS_LOST = 50;

// The port is opened for overlapped I/O so that the loop's one wait can include it: while the
// loop waits, a read is always outstanding on the line, and its event is what the wait waits on.
// A read takes what the driver's queue holds (or, with the queue empty, one byte, as the
// wake-up); the loop takes them from here. A write is outstanding until
// the line has taken its bytes; the device line keeps the frames after them meanwhile.
struct DevicePort {
    Win32File handle;
    Win32Event read_done;   // set when the outstanding read completes
    Win32Event write_done;  // set when the outstanding write completes
    OVERLAPPED read{};      // the outstanding read; read.hEvent is read_done
    OVERLAPPED write{};     // the outstanding write; write.hEvent is write_done
    bool reading = false;   // `read` is outstanding
    bool writing = false;   // `write` is outstanding
    // A read or write cancelled at a close that had not ended within the close's bound: the
    // system may still write its OVERLAPPED and its bytes, so neither is reused (the port is not
    // opened again) before it has ended. The events stay with them.
    bool read_left = false;
    bool write_left = false;
    bool resting = false;   // the last read failed or came back empty at once: not again before the failing bound
    DWORD error = 0;        // a failed read the loop has not been told of yet (0: none)
    unsigned empty_reads = 0;  // reads in a row that came back empty
    LineErrors line_errors;    // the line status's errors not handed up yet
    std::size_t next = 0;   // bytes[next] to bytes[end - 1] are taken off the line and not yet served
    std::size_t end = 0;
    std::uint8_t bytes[PORT_READ_CAPACITY] = {};
    // The bytes of the outstanding write, which must stay put until it completes, and how many.
    std::uint8_t written[DRAIN_BATCH] = {};
    DWORD write_length = 0;
    // The line's settings as the port was found, given back when it is closed.
    DCB saved_line{};
    bool line_saved = false;
    COMMTIMEOUTS saved_timeouts{};
    bool timeouts_saved = false;
};

struct ControllerEndpoint {
    Win32Socket sock;
    // The event the socket sets when a datagram arrives (WSAEventSelect), which the loop's wait
    // waits on; none when it could not be had.
    Win32Event arrival;
    // Whether `arrival` was set when the loop last waited or looked: the receive asks the socket
    // only then.
    bool arrived = true;
    // The last receive found the socket empty and the event was left set for the next turn (see
    // controller_receive): that turn resets it and asks once, without asking first.
    bool drained_unreset = false;
    // When the endpoint last looked at `arrival` without waiting, in performance-counter ticks.
    LONGLONG arrival_looked_at = 0;
    // The system's count of UDP datagrams it could not deliver, as last read, and when (see
    // controller_endpoint_win32.cpp); the next turn is to compare it, after one with a backlog;
    // the count cannot be had here, and is not asked for.
    DWORD errors_seen = 0;
    LONGLONG errors_read_at = 0;
    bool drops_look_owed = false;
    bool errors_unasked = false;
    // The controller's port on 127.0.0.1, where every send goes.
    std::uint16_t reply_port = 0;
    WaitSlot slot = NO_SLOT;
    // A turn's datagrams, each in a buffer of its own.
    std::uint8_t buffers[DATAGRAMS_PER_TURN][LINK_BUFFER_SIZE] = {};
    // Datagrams the loop kept back for the next turn, in the first `kept` buffers.
    ReceivedDatagram held[DATAGRAMS_PER_TURN] = {};
    std::size_t kept = 0;
    // A turn's replies and alerts, sent together at its end.
    std::uint8_t outgoing[SENDS_PER_TURN][REPLY_DATAGRAM_SIZE] = {};
    std::size_t queued = 0;
};

// Bytes of typed lines the console's reader holds for the loop: many lines of commands, far
// more than an operator types between two turns; a paste longer than this waits in the console.
inline constexpr std::size_t CONSOLE_QUEUE_BYTES = 4096;

// Why a thread: the console's line read (ReadFile on a console in line mode) gives the operator
// the console's own editing (echo, backspace, history), and returns only when a whole line has
// been typed; it has no form that does not wait, and the console has no other way to a line.
// So one thread, the reader, owns that read: it waits in it in the loop's stead and hands each
// line over through `queue`, a bounded queue guarded by `lock`, and `ready`, the event the loop's
// wait waits on. The loop only ever waits for the lock, which the reader holds just long enough
// to copy a line in, never across the read.
struct ConsoleInput {
    // The console's input handle: the process's standard input, not the console's to close.
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Standard input is a console (its mode can be read), read by the reader. A pipe or a file is
    // not, nor is the NUL device, though it calls itself a character device.
    bool is_console = false;
    bool mode_changed = false;  // console_open changed the mode, which goes back with the ConsoleInput
    DWORD mode = 0;             // the console's input mode as console_open found it

    Win32Event ready;    // manual-reset: set while `queue` holds bytes or the input has ended
    // What `ready` says, for the loop to ask each turn without a call on the event's handle (under
    // wine each such call is a round trip to its server); set and cleared with `ready`, under `lock`.
    std::atomic<bool> pending{false};
    Win32Thread reader;  // the reader, for the process's lifetime
    CRITICAL_SECTION lock{};
    CONDITION_VARIABLE room{};  // the loop took bytes: the reader may copy in a line that waited
    bool lock_made = false;
    std::uint8_t queue[CONSOLE_QUEUE_BYTES] = {};
    std::size_t start = 0;  // guarded by `lock`, as are `used` and `ended`
    std::size_t used = 0;
    bool ended = false;  // the console's input has ended (or its read failed)

    ConsoleInput() = default;
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;
    ~ConsoleInput();
};

// The most one WriteFile to a record file's reader is given: older consoles fail a large write to
// the console as a whole (not enough memory for it), and what it held would be lost.
inline constexpr std::size_t RECORD_WRITE_MAX = 16384;

// A record file's stream (record_file.h), through the C runtime, so that its errors are errno
// values: over a handle opened for appending and shared for deletion, so that the open file can
// be moved or deleted by a rotation. Standard error is the runtime's own and is never closed.
// A reader (a pipe, a console) is written by a writer thread of the file's own instead
// (record_file_win32.cpp), which shares the file's ring with the loop under `lock`.
struct RecordHandle {
    std::FILE* stream = nullptr;
    bool borrowed = false;  // stream is stderr

    HANDLE reader = INVALID_HANDLE_VALUE;  // a reader's end: standard error's, or the name's own
    bool reader_owned = false;             // `reader` is the name's, to be closed with the file
    bool text_lines = false;               // "\n" goes out as "\r\n" (standard error's text lines)
    bool console = false;                  // text lines to a console: in UTF-16, WriteConsoleW
    CRITICAL_SECTION lock{};               // guards the ring and what follows, once made
    bool lock_made = false;                // made at the first reader's opening, never deleted
    CONDITION_VARIABLE bytes_wait{};       // the loop put bytes in the ring
    CONDITION_VARIABLE written{};          // the writer wrote, or found nothing to write
    bool writer = false;                   // the writer runs for this file
    bool writing = false;                  // the writer is in a write, outside the lock
    bool stop = false;                     // the file is closed: the writer ends
    int write_error = 0;                   // errno of the writer's failed write, for the loop
    char crlf_lines[RECORD_WRITE_MAX] = {};  // the writer's copy of text lines, "\r\n" ended
    // The same for a console, in UTF-16 (channels/unicode_text.h), and the character a write
    // left begun.
    wchar_t console_lines[RECORD_WRITE_MAX] = {};
    Utf8Decoder decoder{.crlf = true};
};

// The live view's pipe (live_socket.h): the instance that waits for the next reader, its
// connection under way (overlapped, its event in the loop's wait), and the security descriptor
// every instance is made with (LocalFree'd at the end). Zero is none throughout: the readers'
// rings sit beside these in static storage.
struct LiveListenHandle {
    HANDLE pipe = nullptr;
    HANDLE connected = nullptr;  // the connection's event
    OVERLAPPED connecting{};
    bool pending = false;        // a ConnectNamedPipe is under way on `pipe`
    void* security = nullptr;
};

// A reader's instance of the pipe, and its one write under way (overlapped, from the ring, whose
// bytes stay where they are until it completes).
struct LiveReaderHandle {
    HANDLE pipe = nullptr;
    HANDLE written = nullptr;  // the write's event
    OVERLAPPED writing{};
    DWORD in_flight = 0;       // bytes of the write under way; 0: none
};
