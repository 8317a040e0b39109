#include "channels/console_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies `length` bytes (which fit) in behind the bytes that wait, across the ring's end if
// need be.
void append(ConsoleBuffer& buffer, const char* text, std::size_t length)
{
    byte_ring_append(buffer.ring, text, length);
    buffer.mid_line = text[length - 1] != '\n';
}

// "<N>": how the journal reads a line's priority at its start.
constexpr std::size_t PREFIX_LENGTH = 3;

void append_prefix(ConsoleBuffer& buffer, ConsolePriority priority)
{
    const char prefix[PREFIX_LENGTH] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    append(buffer, prefix, PREFIX_LENGTH);
}

// The text as the journal is to take it (console_buffer_put): its length, and, with `write`, the
// text itself taken in.
std::size_t for_the_journal(ConsoleBuffer& buffer, const char* text, std::size_t length, ConsolePriority priority,
                            bool write)
{
    std::size_t total = 0;
    bool mid_line = buffer.mid_line;
    if (mid_line && priority < buffer.line_priority && text[0] != '\n') {
        total += 1;
        mid_line = false;
        if (write) {
            append(buffer, "\n", 1);
        }
    }
    for (std::size_t at = 0; at < length;) {
        const void* line_end = std::memchr(text + at, '\n', length - at);
        const std::size_t end =
            line_end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(line_end) - text) + 1 : length;
        if (!mid_line) {
            const ConsolePriority line_priority = text[at] == '\n' ? ConsolePriority::INFO : priority;
            total += PREFIX_LENGTH;
            if (write) {
                append_prefix(buffer, line_priority);
                buffer.line_priority = line_priority;
            }
        }
        total += end - at;
        if (write) {
            append(buffer, text + at, end - at);
        }
        mid_line = text[end - 1] != '\n';
        at = end;
    }
    return total;
}

// The text taken in as the journal is to read it, if all of it fits. Kept out of line: the
// plain text, one put a printed device byte, is not made to pay for its frame.
[[gnu::noinline]] bool put_for_the_journal(ConsoleBuffer& buffer, const char* text, std::size_t length,
                                           ConsolePriority priority)
{
    if (!byte_ring_admit(buffer.ring, for_the_journal(buffer, text, length, priority, false), length)) {
        return false;
    }
    (void)for_the_journal(buffer, text, length, priority, true);
    return true;
}

}  // namespace

bool console_buffer_put(ConsoleBuffer& buffer, const char* text, std::size_t length, ConsolePriority priority)
{
    if (length == 0) {
        return true;
    }
    if (!buffer.journal) {
        if (!byte_ring_admit(buffer.ring, length, length)) {
            return false;
        }
        append(buffer, text, length);
        return true;
    }
    return put_for_the_journal(buffer, text, length, priority);
}

ConsoleRun console_buffer_next(const ConsoleBuffer& buffer)
{
    return byte_ring_next(buffer.ring);
}

void console_buffer_written(ConsoleBuffer& buffer, std::size_t count)
{
    byte_ring_consume(buffer.ring, std::min(count, console_buffer_next(buffer).length));
}

std::uint64_t console_buffer_notice_due(const ConsoleBuffer& buffer)
{
    return byte_ring_notice_due(buffer.ring, CONSOLE_RESUME_LEVEL);
}

void console_buffer_put_notice(ConsoleBuffer& buffer, const char* notice, std::size_t length)
{
    length = std::min(length, CONSOLE_NOTICE_CAPACITY);
    const std::size_t line_end = buffer.mid_line ? 1 : 0;
    const std::size_t prefix = buffer.journal && length > 0 ? PREFIX_LENGTH : 0;
    if (line_end + prefix + length > CONSOLE_BUFFER_CAPACITY - buffer.ring.used) {
        // Not due yet: with at most CONSOLE_RESUME_LEVEL bytes waiting, it always fits.
        return;
    }
    if (line_end != 0) {
        append(buffer, "\n", 1);
    }
    if (prefix != 0) {
        append_prefix(buffer, buffer.notice_priority);
        buffer.line_priority = buffer.notice_priority;
    }
    if (length > 0) {
        append(buffer, notice, length);
    }
    byte_ring_told(buffer.ring);
}

void console_buffer_put_notice_if_due(ConsoleBuffer& buffer, DropNoticeWords words)
{
    const std::uint64_t dropped = console_buffer_notice_due(buffer);
    if (dropped != 0 && words != nullptr) {
        char notice[CONSOLE_NOTICE_CAPACITY];
        const std::size_t length = words(notice, sizeof notice, dropped);
        console_buffer_put_notice(buffer, notice, length);
    }
}
