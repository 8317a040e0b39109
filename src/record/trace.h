#pragma once

// The record of the traffic that --trace FILE asks for: a header line, then one line per link
// event, then a last line with the counters at the end:
//
//   # combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00.000000Z (UTC SECONDS.MICROS TAG HEX [NOTE])
//   2026-12-22T08:30:00.012345Z 0.012345 ctl>dev 01 00 00 read L A
//   2026-12-22T08:30:00.013011Z 0.013011 dev>ctl 13 07 reply
//   2026-12-22T08:30:00.014200Z 0.014200 dev>op 4f 4b 0d 0a
//   # end at 2026-12-22T08:30:09.500000Z 9.500000: datagrams 1 received, ...
//
// and, when the device's line is lost or drops frames, lines of its own:
//
//   ... 4.200000 port-lost - error 5
//   ... 4.300000 ctl>dev 00 00 00 05 set L A 5
//   ... 4.300000 dev-x 00 00 00 05 port away
//   ... 5.000000 port-back -
//
// ("port-lost - error 5 on write" when a write found it gone), and, as the console is told of
// errors on the line's receiver, their counts since the last such line:
//
//   ... 6.000000 line-x - overrun 3, queue overrun 0, framing 1, parity 0, break 0
//
// and, when a controller read had no answer within its bound, its end:
//
//   6.500000 read-x 01 00 00 read L A, no answer in 1001 ms
//
// and, once a console that did not keep up takes text again, how much of its output was dropped:
//
//   ... 7.100000 con-x - 5120 bytes dropped
//
// and, once a reader of the trace itself (standard error, a FIFO) that did not keep up takes
// lines again, how many of them were dropped:
//
//   ... 7.200000 trace-x - 812 lines dropped (40960 bytes)
//
// A dev>op line holds the printed bytes of one step of a turn (a device read), every one of
// them, in the order they came: they are gathered as they are recorded and written as one line
// before any other line (a reply, an alert, the end), and at the latest when the turn's records
// are written (the format's settle). Traces before this wrote a dev>op line for each byte; the
// replay tools read both.
//
// Each line's first field is the wall clock (UTC, ISO 8601, to the microsecond), its second the
// time since start on the monotonic clock: the two as the caller read them once for the step of
// the turn the line belongs to (RecordTime). A file opened again by its name (after a rotation,
// or when a trace stopped by a failure resumes) begins with a header line of its own that says
// so ("..., reopened at WALL SECONDS"). The trace is a record format (record/record_writer.h):
// its lines are gathered in its buffer and written by the record writer, once a turn. Nothing is
// allocated after trace_open.

#include <cstddef>
#include <cstdint>
#include "link/link_event.h"
#include "link/turn_bounds.h"
#include "record/record_time.h"
#include "record/record_writer.h"
#include "record/text_writer.h"

// The longest line: the wall clock (27 characters), the time since start (20 digits, a point, 6
// decimals), the longest tag, and either 16 bytes of hex and "..." with the longest note of a
// datagram (an IPv4 address, a length, two checksums, an error number, a frame's age bound) or
// no bytes and the line errors' note (five counts of up to 20 digits): 256 characters with room to
// spare. The end line is longer and is written on its own: some 660 characters of text and 31
// counters of at most 20 digits each, 1 280 in all.
inline constexpr std::size_t TRACE_LINE_MAX = 256;
inline constexpr std::size_t TRACE_END_LINE_MAX = 2048;
// The printed bytes one dev>op line holds: at most a turn's device read, as the bytes of one
// step are never more than that read.
inline constexpr std::size_t TRACE_RUN_MAX = DEVICE_BYTES_PER_TURN;
// The two times of a line and the space between them: the wall clock and the time since start
// (20 digits, a point, 6 decimals).
inline constexpr std::size_t TRACE_STAMP_MAX = UTC_TEXT_LENGTH + 1 + 27;
// The longest dev>op line, its line end included: the times, " dev>op ", and every byte of the
// run as two hex digits and a space (the last one's space is the line end): 1 599 characters. It
// is written whole, never cut, and the replay tools read lines up to TRACE_END_LINE_MAX.
inline constexpr std::size_t TRACE_RUN_LINE_MAX = TRACE_STAMP_MAX + sizeof " dev>op " - 1 + 3 * TRACE_RUN_MAX;
static_assert(TRACE_RUN_LINE_MAX <= TRACE_END_LINE_MAX, "a replay reads the longest dev>op line whole");
// A turn of the loop records at most a line for each device reply or alert it routes, a line for
// each run of printed bytes between them, two for each datagram (its frame and, should the line
// drop it, the drop), a few for the console's commands and the line: some 700 lines, of at most
// TRACE_LINE_MAX characters and mostly under 100, and the runs' hex, three characters a byte of
// the read, 1 536 in all: some 72 KiB at the most. This holds them, so the buffer is written once
// a turn and not in between (the assert counts each line at half of TRACE_LINE_MAX).
inline constexpr std::size_t TRACE_BUFFER_SIZE = std::size_t{128} * 1024;
static_assert(TRACE_BUFFER_SIZE >= TRACE_RUN_LINE_MAX + 700 * TRACE_LINE_MAX / 2, "a turn's lines fit in the buffer");
// A dropped datagram is shown by its first bytes only, then "...".
inline constexpr std::size_t TRACE_HEX_BYTES = 16;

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
    // Lines of the trace its reader did not take (standard error, a FIFO), told of so far; those
    // not told of yet are the writer's (records_untold).
    unsigned long long lines_dropped = 0;
    unsigned long long reads_expired = 0;  // controller reads ended with no answer in time
};

struct Trace {
    RecordWriter writer;  // off while not tracing: never asked for, or closed
    std::uint8_t buffer[TRACE_BUFFER_SIZE] = {};
    TraceCounts counts;
    // The header's parts, for the header of a file opened again by its name.
    const char* version = nullptr;    // null reads as ""
    const char* port_name = nullptr;
    RecordTime started;
    // The last time written, as written: the records of one step of a turn share their time, and
    // it is formatted once for them.
    char stamp[64] = {};
    std::size_t stamp_length = 0;
    RecordTime stamp_time;
    // Printed bytes of one step not yet in a line: written as one before anything else is.
    std::uint8_t run[TRACE_RUN_MAX] = {};
    std::size_t run_length = 0;
    RecordTime run_time;
};

// The trace's table of operations, for the record writer and the records.
extern const RecordFormat TRACE_FORMAT;

[[nodiscard]] inline bool trace_on(const Trace& trace)
{
    return record_writer_on(trace.writer);
}

// Writes the wall clock as the trace does, "2026-12-22T08:30:00.012345Z", into `text` (at least
// TRACE_UTC_LENGTH + 1 bytes, NUL included); returns its length.
inline constexpr std::size_t TRACE_UTC_LENGTH = UTC_TEXT_LENGTH;
std::size_t trace_format_utc(char* text, std::uint64_t wall_us);

// Opens `path` as a record file for appending ("-": standard error) and writes the header. False
// when the file cannot be opened or the header cannot be written; `error` then holds errno and
// the trace stays off. Flushes, reopens and the rest are the record writer's (trace.writer).
[[nodiscard]] bool trace_open(Trace& trace, const char* path, const char* version, const char* port_name,
                              const RecordTime& started, int& error);

// Opens `path` as trace_open does, and writes nothing (the tests' own file).
[[nodiscard]] bool trace_attach(Trace& trace, const char* path, int& error);

// Appends the header line to the buffer; `reopened_at`, when not null, says the file was opened
// again by its name then.
void trace_header(Trace& trace, const RecordTime* reopened_at);

// Counts the event and appends its line (while the trace is off, it only counts); a printed byte
// is gathered into the step's run, whose line is appended before the next other line.
void trace_record(Trace& trace, const RecordTime& at, const LinkEvent& event);

// Counts `bytes` of console output dropped and appends their line (off: it only counts).
void trace_console_dropped(Trace& trace, const RecordTime& at, std::uint64_t bytes);

// Appends the line of the printed bytes gathered so far, if any (the format's settle).
void trace_settle(Trace& trace);

// Appends the last line: the time and every counter. Nothing while the trace is off.
void trace_end(Trace& trace, const RecordTime& at);

// Writes out what waits for a reader for at most `bound_ms`, and closes the file.
void trace_close(Trace& trace, long bound_ms);
