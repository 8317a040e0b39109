#pragma once

// The record of the traffic that --trace FILE asks for: a header line, then one line per link
// event, then a last line with the counters at the end:
//
//   # combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00Z (SECONDS.MICROS TAG HEX [NOTE])
//   0.012345 ctl>dev 01 00 00 read L A
//   0.013011 dev>ctl 13 07 reply
//   # end at 9.500000: datagrams 1 received, ...
//
// and, when the device's line is lost or drops frames, lines of its own:
//
//   4.200000 port-lost - error 5
//   4.300000 ctl>dev 00 00 00 05 set L A 5
//   4.300000 dev-x 00 00 00 05 port away
//   5.000000 port-back -
//
// ("port-lost - error 5 on write" when a write found it gone), and, as the console is told of
// errors on the line's receiver, their counts since the last such line:
//
//   6.000000 line-x - overrun 3, queue overrun 0, framing 1, parity 0, break 0
//
// and, once a console that did not keep up takes text again, how much of its output was dropped:
//
//   7.100000 con-x - 5120 bytes dropped
//
// SECONDS.MICROS is the time since start on a monotonic clock, given by the caller. Lines are
// gathered in a buffer of the trace's own and written when the caller flushes, once a turn of the
// loop; the buffer is written early only when a line might not fit. Nothing is allocated after
// trace_open. The trace decides no message: a failed write is handed back for the caller to tell.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "link/link_event.h"

// The longest line: the time (20 digits, a point, 6 decimals), the longest tag, 16 bytes of hex
// and "...", and the longest note (an IPv4 address, a length, two checksums, an error number, a
// frame's age bound): 160 characters with room to spare. The end line is longer and is written
// on its own: about 460 characters of text and 27 counters of at most 20 digits each.
inline constexpr std::size_t TRACE_LINE_MAX = 160;
inline constexpr std::size_t TRACE_END_LINE_MAX = 1024;
// A turn of the loop records at most a line for each device byte it routes, two for each datagram
// (its frame and, should the line drop it, the drop), a few for the console's commands and the
// line: some 700 lines, of at most TRACE_LINE_MAX characters. This holds them, so the buffer is
// written once a turn and not in between.
inline constexpr std::size_t TRACE_BUFFER_SIZE = std::size_t{128} * 1024;
// A dropped datagram is shown by its first bytes only, then "...".
inline constexpr std::size_t TRACE_HEX_BYTES = 16;

inline constexpr std::size_t DROP_REASON_COUNT = 6;
inline constexpr std::size_t FRAME_DROP_COUNT = 4;

struct TraceCounts {
    unsigned long long datagrams = 0;  // received: forwarded plus dropped
    unsigned long long forwarded = 0;
    unsigned long long dropped[DROP_REASON_COUNT] = {};  // by DropReason
    unsigned long long controller_frames = 0;
    unsigned long long operator_frames = 0;
    unsigned long long replies = 0;
    unsigned long long alerts = 0;
    unsigned long long printed = 0;
    unsigned long long frames_dropped[FRAME_DROP_COUNT] = {};  // by FrameDrop
    unsigned long long port_lost = 0;
    unsigned long long port_back = 0;
    unsigned long long console_dropped = 0;  // bytes of console output
    unsigned long long datagrams_lost = 0;   // dropped by the system at the socket
    // Errors on the line's receiver, by kind, as told.
    unsigned long long overrun = 0;
    unsigned long long queue_overrun = 0;
    unsigned long long framing = 0;
    unsigned long long parity = 0;
    unsigned long long breaks = 0;
};

struct Trace {
    std::FILE* file = nullptr;  // null while not tracing: never asked for, or stopped by a failure
    char buffer[TRACE_BUFFER_SIZE] = {};
    std::size_t used = 0;
    TraceCounts counts;
    int error = 0;        // errno of the write that failed
    bool failed = false;  // a write failed and that has not been handed back yet
    // The last time written, as written: the records of one step of a turn share their time, and
    // it is formatted once for them.
    char stamp[32] = {};
    std::size_t stamp_length = 0;
    std::uint64_t stamp_micros = 0;
};

[[nodiscard]] inline bool trace_on(const Trace& trace)
{
    return trace.file != nullptr;
}

// Opens `path` for writing, emptied ("-": standard error) and writes the header. False when the
// file cannot be opened or the header cannot be written; `error` then holds errno and the trace
// stays off.
[[nodiscard]] bool trace_open(Trace& trace, const char* path, const char* version, const char* port_name,
                              std::time_t started, int& error);

// Uses an open stream instead (the tests' own file); writes nothing.
void trace_attach(Trace& trace, std::FILE* file);

// Appends the header line to the buffer.
void trace_header(Trace& trace, const char* version, const char* port_name, std::time_t started);

// Counts the event and appends its line. Nothing while the trace is off.
void trace_record(Trace& trace, std::uint64_t micros, const LinkEvent& event);

// Counts `bytes` of console output dropped and appends their line. Nothing while the trace is off.
void trace_console_dropped(Trace& trace, std::uint64_t micros, std::uint64_t bytes);

// Appends the last line: the time and every counter. Nothing while the trace is off.
void trace_end(Trace& trace, std::uint64_t micros);

enum class TraceFlush {
    DONE,    // everything buffered was written (or there was nothing to write)
    FAILED,  // a write failed, now or when the buffer filled up: `error` holds errno. The trace
             // is off from now on; this is returned once.
};

// Writes the buffered lines to the file.
[[nodiscard]] TraceFlush trace_flush(Trace& trace);
