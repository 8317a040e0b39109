#pragma once

// The operator's console, output side: standard output, fed from one bounded buffer
// (channels/console_buffer.h) so that a console that does not keep up (a pipe nobody reads, a
// terminal paused with Ctrl-S, a console window frozen by a selection) never holds the loop.
// Text put in goes out in order and as fast as the console takes it; what does not fit is
// dropped and told of in one line, in the words the entry program hands in at the opening.
//
// console_print and console_printf put text in; nothing else may write to standard output, or it
// would overtake text still waiting. What the entry program says on standard error (a command
// line it does not take, a start it cannot make) goes through console_error alone, so that the
// journal files it at its priority too.

#include <cstddef>
#include <cstdint>

#include "channels/console_buffer.h"
#include "channels/input_wait.h"

// Makes standard output ready: it passes the program's text as it stands on POSIX, and on Win32
// as Windows' text (every line ending in "\r\n", once; a console's characters in UTF-16), and a
// reader of it that goes away does not end the program (what is printed then is lost). `words` writes the line that tells of
// dropped output (console_buffer.h), at `words_priority`; it is called from the channel's writing
// thread where it has one. `journal_stream` is what the environment's JOURNAL_STREAM holds (null
// for nothing): the device and inode of the journal's stream ("DEV:INO", in decimal) that the
// service manager connected the program's output to. Where standard output is still that stream
// (POSIX), each line goes out with its priority first (console_buffer.h), and so does each line
// of console_error where standard error is; the Win32 build has no journal. Called once, before
// anything is printed.
void console_output_open(DropNoticeWords words, ConsolePriority words_priority, const char* journal_stream);

// Puts the `length` bytes at `text` in, whole or not at all, at `priority`; never waits.
void console_output_put(const char* text, std::size_t length, ConsolePriority priority);

// Puts text on the console (standard output), as it stands, at `priority` (INFO unless told).
// Only the entry program prints, and it decides each text's priority; the core says what the
// operator is to be told (link/notice.h). Each call is one text: while the console does not keep
// up, a text is dropped whole or not at all.
void console_print(const char* text, ConsolePriority priority = ConsolePriority::INFO);

// Formats as printf does and puts the text in as console_print does, at INFO, or at the
// priority given first. A text is cut at CONSOLE_TEXT_CAPACITY - 1 bytes.
inline constexpr std::size_t CONSOLE_TEXT_CAPACITY = 4096 + 256;  // a path (PATH_MAX) and its sentence
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_printf(ConsolePriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats as printf does and writes the text to standard error at once (on Win32 as standard
// output's text goes out there), waiting as long as standard error takes: only before the loop runs and after it has ended.
// Where standard error is the journal's stream, each line begins with `priority` ("<3>"; a line
// that goes on from the text before keeps the priority it began with); elsewhere the text goes
// out as it stands. A text is cut at CONSOLE_ERROR_CAPACITY - 1 bytes.
inline constexpr std::size_t CONSOLE_ERROR_CAPACITY = 4 * 4096 + 256;  // a path escaped, every byte as \xNN
void console_error(ConsolePriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes what the console takes now, without waiting. Where a thread of the channel's own does
// the writing, this returns at once.
void console_output_flush();

// While text waits for the console to take more, names what the wait must wait on for that (a
// descriptor on POSIX). Where a thread of the channel's own writes, nothing.
void console_output_arm(WaitSet& set);

// Writes out everything put in so far, waiting as long as the console takes: before the
// program ends, and before it waits for the operator. With `bound_ms` of 0 or more it waits no
// longer than that in all, and what the console has not taken by then is lost; -1 waits as long
// as it takes. A signal that breaks the wait (POSIX) ends it too. False when something was left
// unwritten.
bool console_output_finish(long bound_ms);

// Writes `text` to standard error only if it takes it now, whole, without waiting (a pipe nobody
// reads, a FIFO held by a reader that does not read, is left alone): the last word of a program
// ending within a bound. False when it was not written.
bool console_error_unwaited(ConsolePriority priority, const char* text);

// The bytes of output dropped so far: those the notices have told of, and those dropped since
// the last notice, which the console has not taken enough text again to be told of (and may
// never: a bridge ends without waiting for it).
struct ConsoleDrops {
    std::uint64_t told = 0;
    std::uint64_t untold = 0;
};
[[nodiscard]] ConsoleDrops console_output_drops();
