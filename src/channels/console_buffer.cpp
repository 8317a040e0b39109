#include "channels/console_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies `length` bytes (which fit) in behind the bytes that wait, across the ring's end if
// need be.
void append(ConsoleBuffer& buffer, const char* text, std::size_t length)
{
    const std::size_t end = (buffer.start + buffer.used) % CONSOLE_BUFFER_CAPACITY;
    const std::size_t first = std::min(length, CONSOLE_BUFFER_CAPACITY - end);
    std::memcpy(buffer.bytes + end, text, first);
    std::memcpy(buffer.bytes, text + first, length - first);
    buffer.used += length;
    buffer.mid_line = text[length - 1] != '\n';
}

}  // namespace

bool console_buffer_put(ConsoleBuffer& buffer, const char* text, std::size_t length)
{
    if (length == 0) {
        return true;
    }
    if (buffer.dropped != 0 || length > CONSOLE_BUFFER_CAPACITY - buffer.used) {
        buffer.dropped += length;
        return false;
    }
    append(buffer, text, length);
    return true;
}

ConsoleRun console_buffer_next(const ConsoleBuffer& buffer)
{
    ConsoleRun run;
    run.bytes = buffer.bytes + buffer.start;
    run.length = std::min(buffer.used, CONSOLE_BUFFER_CAPACITY - buffer.start);
    return run;
}

void console_buffer_written(ConsoleBuffer& buffer, std::size_t count)
{
    count = std::min(count, console_buffer_next(buffer).length);
    buffer.used -= count;
    buffer.start = buffer.used == 0 ? 0 : (buffer.start + count) % CONSOLE_BUFFER_CAPACITY;
}

std::uint64_t console_buffer_notice_due(const ConsoleBuffer& buffer)
{
    return buffer.used <= CONSOLE_RESUME_LEVEL ? buffer.dropped : 0;
}

void console_buffer_put_notice(ConsoleBuffer& buffer, const char* notice, std::size_t length)
{
    length = std::min(length, CONSOLE_NOTICE_CAPACITY);
    const std::size_t line_end = buffer.mid_line ? 1 : 0;
    if (line_end + length > CONSOLE_BUFFER_CAPACITY - buffer.used) {
        // Not due yet: with at most CONSOLE_RESUME_LEVEL bytes waiting, it always fits.
        return;
    }
    if (line_end != 0) {
        append(buffer, "\n", 1);
    }
    if (length > 0) {
        append(buffer, notice, length);
    }
    buffer.told += buffer.dropped;
    buffer.dropped = 0;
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
