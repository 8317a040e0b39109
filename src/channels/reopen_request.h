#pragma once

// A request from outside to open the record files again by their names, once a rotation has
// moved them away: SIGUSR1 on POSIX (as a logrotate postrotate script sends it). The request is
// only noted where it arrives and breaks the loop's wait; the entry program does the reopening.
// Win32 has no such request: there a record file is rotated in place (record_file_win32.cpp).

// From now on a request is noted and breaks the loop's wait (wait_interrupt, which must be
// ready: wait_interrupt_ready). Before it, the signal has its default action.
void reopen_request_catch();

// Whether a request came since the last call; it is taken.
[[nodiscard]] bool reopen_request_take();
