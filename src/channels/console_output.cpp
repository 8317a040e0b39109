// The printing calls over the console output channel, and its finish, the same on every platform.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "channels/console_output.h"
#include "channels/console_output_os.h"
#include "channels/end_request.h"
#include "channels/monotonic_clock.h"

namespace {

// How often an output wait with no bound looks for a request to end: one that came just before
// the wait began does not break it.
constexpr long END_LOOK_MS = 100;

// Standard error, written by console_error.
struct ErrorOutput {
    bool journal = false;   // the journal's stream: each line begins with its priority
    bool mid_line = false;  // the last text written stopped inside a line
};

ErrorOutput error_output;

// "<N>": how the journal reads a line's priority at its start.
constexpr std::size_t PREFIX_LENGTH = 3;

void put_formatted(ConsolePriority priority, const char* format, std::va_list arguments)
{
    char text[CONSOLE_TEXT_CAPACITY];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length > 0) {
        console_output_put(text, std::min(static_cast<std::size_t>(length), sizeof text - 1), priority);
    }
}

}  // namespace

void console_error_open(bool journal)
{
    error_output.journal = journal;
}

bool console_error_unwaited(ConsolePriority priority, const char* text)
{
    // One line, its priority first where standard error is the journal's.
    if (!error_output.journal) {
        return console_error_write_now(text, std::strlen(text));
    }
    char line[PREFIX_LENGTH + CONSOLE_TEXT_CAPACITY];
    const int length = std::snprintf(line, sizeof line, "<%d>%s", static_cast<int>(priority), text);
    return length > 0 && console_error_write_now(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

void console_error(ConsolePriority priority, const char* format, ...)  // NOLINT(cert-dcl50-cpp)
{
    char text[CONSOLE_ERROR_CAPACITY];
    std::va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (formatted <= 0) {
        return;
    }
    const std::size_t length = std::min(static_cast<std::size_t>(formatted), sizeof text - 1);
    if (!error_output.journal) {
        console_error_write(text, length);
        return;
    }
    for (std::size_t at = 0; at < length;) {
        const void* line_end = std::memchr(text + at, '\n', length - at);
        const std::size_t end =
            line_end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(line_end) - text) + 1 : length;
        if (!error_output.mid_line) {
            // An empty line has nothing to rank, as on standard output (console_buffer.h).
            const ConsolePriority line_priority = text[at] == '\n' ? ConsolePriority::INFO : priority;
            const char prefix[PREFIX_LENGTH] = {'<', static_cast<char>('0' + static_cast<int>(line_priority)), '>'};
            console_error_write(prefix, PREFIX_LENGTH);
        }
        console_error_write(text + at, end - at);
        error_output.mid_line = text[end - 1] != '\n';
        at = end;
    }
}

void console_print(const char* text, ConsolePriority priority)
{
    console_output_put(text, std::strlen(text), priority);
}

// C-style variadic functions: the entry program's printing is printf's, so that its messages
// keep their formats as they stand, checked by the compiler against their arguments.
void console_printf(const char* format, ...)  // NOLINT(cert-dcl50-cpp)
{
    std::va_list arguments;
    va_start(arguments, format);
    put_formatted(ConsolePriority::INFO, format, arguments);
    va_end(arguments);
}

void console_printf(ConsolePriority priority, const char* format, ...)  // NOLINT(cert-dcl50-cpp)
{
    std::va_list arguments;
    va_start(arguments, format);
    put_formatted(priority, format, arguments);
    va_end(arguments);
}

bool console_output_finish(long bound_ms)
{
    const std::uint64_t start = monotonic_ms();
    for (;;) {
        console_output_flush();
        if (!console_output_pending()) {
            return true;
        }
        long wait = END_LOOK_MS;
        if (bound_ms < 0 && end_requested() != 0) {
            return false;
        }
        if (bound_ms >= 0) {
            const std::uint64_t spent = monotonic_ms() - start;
            if (spent >= static_cast<std::uint64_t>(bound_ms)) {
                // Where a thread writes, it may still be in a write the console does not take: it
                // ends with the process.
                return false;
            }
            wait = static_cast<long>(static_cast<std::uint64_t>(bound_ms) - spent);
        }
        if (!console_output_wait_room(wait)) {
            // A signal asks the program to end, which it is doing: not kept by a console that
            // takes nothing.
            return false;
        }
    }
}
