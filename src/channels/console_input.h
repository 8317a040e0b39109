#pragma once

// The operator's console, input side: its opening, what it waits on, whether input is there,
// and its read (for the console interpreter's character source, console/char_source.h). Its
// print is the console output channel's (channels/console_output.h). The console's own state is
// the platform's (its folder's channel_state.h).

#include <cstddef>
#include <cstdint>

#include "channel_state.h"

// Takes the console's input handle. Its input mode is left as it was, but for what keeps a
// console's display from moving while the bridge runs (QuickEdit, on Win32), which the console
// gets back as it was when the ConsoleInput goes, and on an end by Ctrl-C or the like.
void console_open(ConsoleInput& console);

// Names what the console waits on this turn, while input is `wanted` (it has not ended). A
// console that may not be read now is not waited on: on POSIX, standard input as the
// controlling terminal while another process group has it in the foreground (a bridge started
// with `&` at a shell), which stops a process of the background that reads it (SIGTTIN); what is
// typed meanwhile is the foreground's. Where input is already there, the wait only looks.
void console_input_arm(ConsoleInput& console, WaitSet& set, bool wanted);

// True when input is waiting on the console, as the wait (`set`) found it; consumes nothing.
[[nodiscard]] bool console_input_ready(ConsoleInput& console, const WaitSet& set);

// What console_read returns when there is nothing now but input has not ended (a read that would
// have waited, or was broken by a signal): more than any capacity, which the character source
// takes as no characters now (console/char_source.h).
inline constexpr std::size_t CHAR_READ_NONE = SIZE_MAX;

// Blocks until at least one byte of standard input is there and stores up to `capacity` bytes.
// Returns the count, 0 at the end of input or on a failure, or CHAR_READ_NONE.
[[nodiscard]] std::size_t console_read(ConsoleInput& console, std::uint8_t* buffer, std::size_t capacity);

// console_read as the character source takes it, with the console as its context.
[[nodiscard]] inline std::size_t console_read_into(void* console, std::uint8_t* buffer, std::size_t capacity)
{
    return console_read(*static_cast<ConsoleInput*>(console), buffer, capacity);
}
