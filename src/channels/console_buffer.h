#pragma once

// The text on its way to the console: a ring of fixed size between the loop, which puts text in
// and never waits, and whatever writes it out as fast as the console takes it. When the console
// falls so far behind that a text does not fit, texts are dropped, each one whole, and counted;
// once the console has taken half the ring again, one notice line tells how much was dropped,
// in the place of what was lost, and texts are taken again. So what reaches the console is in
// the order it was put in, never a text in part, and a console that keeps up sees every byte.
//
// Where standard output is the journal's stream, each line begins with its priority in the
// journal ("<3>"), as the texts that make it are handed in, so that the journal files the faults
// apart from the rest; elsewhere the text goes out as it stands.
//
// No locking here: a platform that writes from a thread of its own guards every call.

#include <cstddef>
#include <cstdint>

#include "channels/byte_ring.h"

// How far the console may fall behind before text is dropped. At the line rate every device
// byte is printed as a text of about 45 bytes: some 500 000 bytes a second. 64 KiB is a tenth of
// a second of that, and as much again as a Linux pipe holds, so a console that pauses for a
// moment (a terminal busy scrolling, a pager between screens) loses nothing, and one that stops
// altogether costs this much memory and no more.
inline constexpr std::size_t CONSOLE_BUFFER_CAPACITY = std::size_t{64} * 1024;

// Texts are taken again once at most this much waits: half the ring free again, so that a
// console that keeps falling behind gets one notice for every half ring it took, not one a text.
inline constexpr std::size_t CONSOLE_RESUME_LEVEL = CONSOLE_BUFFER_CAPACITY / 2;

// Room for the notice line (see console_buffer_put_notice); a longer one is cut to it.
inline constexpr std::size_t CONSOLE_NOTICE_CAPACITY = 128;

// A text's priority in the journal, as syslog numbers them: what the entry program hands in with
// each text; the channel only writes it where the journal reads it.
enum class ConsolePriority : std::uint8_t {
    ERR = 3,      // a fault: the program ends, or a link or the trace stops working as it should
    WARNING = 4,  // something dropped or refused, the bridge serving on
    INFO = 6,     // the rest
};

struct ConsoleBuffer {
    ByteRing<CONSOLE_BUFFER_CAPACITY> ring;  // `dropped` and `told` count the texts' own bytes
    bool mid_line = false;         // the last byte taken in was not a line end
    // Standard output is the journal's stream: each line is taken in with its priority first.
    bool journal = false;
    ConsolePriority line_priority = ConsolePriority::INFO;  // of the line begun (mid_line)
    ConsolePriority notice_priority = ConsolePriority::WARNING;  // of the notice line
};

// Takes in the `length` bytes at `text` whole, or drops them whole: when they do not fit, or
// while bytes dropped before are still to be told of. True when taken.
//
// For the journal, each line that the text begins gets "<N>" first, N its `priority` (an empty
// line: INFO, having nothing to rank); a text more severe than the line it would go on with
// begins a line of its own instead (a line end goes first), since the journal files a line at
// the priority it begins with. Elsewhere `priority` is not used.
bool console_buffer_put(ConsoleBuffer& buffer, const char* text, std::size_t length,
                        ConsolePriority priority = ConsolePriority::INFO);

// The oldest bytes not yet written that lie together in the ring: all of them, or those up to
// the ring's end. Empty (length 0) when nothing waits. They stay where they are, and the ring's
// other bytes may change meanwhile, until console_buffer_written gives them up.
using ConsoleRun = ByteRun;
[[nodiscard]] ConsoleRun console_buffer_next(const ConsoleBuffer& buffer);

// The first `count` bytes of the run console_buffer_next gave have been written (or are lost
// with a console that is gone): their room is free again.
void console_buffer_written(ConsoleBuffer& buffer, std::size_t count);

// How many bytes the notice must now tell of: 0 while nothing was dropped, or while more than
// CONSOLE_RESUME_LEVEL bytes still wait.
[[nodiscard]] std::uint64_t console_buffer_notice_due(const ConsoleBuffer& buffer);

// Puts in the notice line, `length` bytes at `notice` (its own line end included), on a line of
// its own (for the journal, at notice_priority): a line end goes first when the text before
// stopped inside a line. Texts are taken again from then on.
void console_buffer_put_notice(ConsoleBuffer& buffer, const char* notice, std::size_t length);

// Writes the line that tells the operator `count` bytes of output were dropped (its line end
// included) into `text`, at most `capacity` bytes with the terminating NUL, and returns its
// length. The entry program's words.
using DropNoticeWords = std::size_t (*)(char* text, std::size_t capacity, std::uint64_t count);

// Puts in the notice, in `words`, when one is due (console_buffer_notice_due).
void console_buffer_put_notice_if_due(ConsoleBuffer& buffer, DropNoticeWords words);
