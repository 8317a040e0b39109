#pragma once

// The platform's part of the console output channel, below what both platforms do alike
// (console_output.cpp).

#include <cstddef>

// Whether text still waits for the console, after what it takes now was written.
[[nodiscard]] bool console_output_pending();

// Waits at most `bound_ms` for the console to take more (or, where a thread writes, for it to
// have written everything). False when a signal broke the wait: the program is ending.
[[nodiscard]] bool console_output_wait_room(long bound_ms);

// Writes the `length` bytes at `text` to standard error only if it takes them whole now, without
// waiting; false when it was not written (console_error_unwaited).
[[nodiscard]] bool console_error_write_now(const char* text, std::size_t length);

// Whether standard error is the journal's stream, as the platform's console_output_open found;
// before console_error writes anything.
void console_error_open(bool journal);

// Writes the `length` bytes at `text` to standard error at once, waiting as long as it takes (a
// failed write lets them go): as they stand on POSIX; on Win32 as standard output's text goes
// out there, "\r\n" line ends and a console's text in UTF-16.
void console_error_write(const char* text, std::size_t length);
