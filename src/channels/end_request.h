#pragma once

// A request from outside to end the program: on POSIX a signal that would end it (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT and the others that end_request_linux.cpp lists); on Win32 the console's Ctrl-C,
// Ctrl-Break and close events. The request is only noted where it arrives (a signal handler, a
// console control thread) and breaks the loop's wait; the loop then ends the program itself, so
// that it can leave the device's line as it found it first.

// From now on a request is noted and breaks the loop's wait (wait_interrupt, which must be
// ready: wait_interrupt_ready).
void end_request_catch();

// How long the program has, from a request to its end, before the platform ends it anyway: on
// Win32 the console handler's grace, after which the default handler ends the process. Every
// bound of the end fits well inside it, the line given back first.
inline constexpr long END_REQUEST_GRACE_MS = 2000;

// The request noted so far (its platform code, not 0), or 0 for none.
[[nodiscard]] int end_requested();

// Ends the process as the request would have, had it not been caught.
[[noreturn]] void end_as_requested(int request);
