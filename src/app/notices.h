#pragma once

// The words of what the core tells the operator (link/notice.h), and the two texts the start-up
// shares with it.

#include <cstddef>
#include <cstdint>

#include "channels/console_buffer.h"
#include "link/notice.h"

// The two lines that say how an opened port is set, at start-up and on every return.
void print_port_opened(const PortSettings& settings, const char* name);

// The line that says why a port could not be opened or set ("CreateFile failed with error N.",
// ...), into `text`.
void format_open_failure(const PortOpenResult& result, char* text, std::size_t capacity);

// The priority in the journal of what `notice` tells: ERR where a link fails (the port lost,
// refusing its settings, failing reads), WARNING where something is dropped or refused while the
// bridge serves on, INFO for the device's traffic and a port set up.
[[nodiscard]] ConsolePriority notice_priority(NoticeKind kind);

// Prints the words of `notice` on the console, at its priority.
void print_notice(const Notice& notice);

// The line that takes the place of console output dropped while the console did not keep up,
// as the console output channel takes it (channels/console_buffer.h).
std::size_t console_drop_notice(char* text, std::size_t capacity, std::uint64_t count);
