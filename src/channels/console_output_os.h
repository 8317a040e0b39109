#pragma once

// The platform's part of the console output channel, below what both platforms do alike
// (console_output.cpp).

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
