// Standard output on Win32, written by a thread of its own.
//
// Why a thread: a write to a console or a pipe cannot be made to return before the console or
// the pipe's reader has taken it. A write to a console handle has no overlapped form and waits
// while the display is frozen (a selection in QuickEdit mode, a scroll lock); a pipe opened
// without FILE_FLAG_OVERLAPPED, as a program's standard output is, waits while the pipe is full,
// and its handle is the parent's to open, not the bridge's. So one thread, the writer, owns every
// write to standard output: it takes text from the one bounded buffer the loop puts into and
// waits in the write in the loop's stead. The loop only ever waits for the buffer's lock, which
// the writer holds just long enough to look at the buffer, never across a write.
//
// The text put in is UTF-8 with "\n" line ends. It goes out as Windows' text does, converted in
// this one place (channels/unicode_text.h): every line ends in "\r\n"; a console is handed its
// characters in UTF-16 (WriteConsoleW), so that it shows them whatever its code page, and a file
// or a pipe gets the UTF-8 bytes. Standard error, written by console_error, goes the same way.

#include <windows.h>

#include "channels/console_buffer.h"
#include "channels/console_output.h"
#include "channels/console_output_os.h"
#include "channels/unicode_text.h"

namespace {

// The most bytes of the buffer one write takes: older consoles fail a large write to the
// console as a whole (not enough memory for it), and its text would be lost. A console gets at
// most twice as many UTF-16 units (a "\n" becomes two), a file or a pipe as many bytes.
constexpr std::size_t WRITE_MAX = 8192;
constexpr std::size_t WRITE_OUT_MAX = 2 * WRITE_MAX;

// Where one write's text goes and what it is turned into on the way, for standard output (the
// writer's, or the loop's while it writes itself) and for standard error (console_error).
struct TextSink {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;          // a console: UTF-16 through WriteConsoleW
    Utf8Decoder decoder{.crlf = true};
    wchar_t units[WRITE_OUT_MAX];  // a write's text for a console
    char bytes[WRITE_OUT_MAX];     // a write's text for a file or a pipe
};

void sink_open(TextSink& sink, DWORD which)
{
    sink.handle = GetStdHandle(which);
    DWORD mode = 0;
    sink.console = sink.handle != nullptr && sink.handle != INVALID_HANDLE_VALUE && GetConsoleMode(sink.handle, &mode) != 0;
}

// Writes the start of the `length` bytes at `text`, converted, whole: on and on until the
// console or the pipe has taken all of it, or a write fails. Returns how many bytes of `text`
// that was: all of them, or as many as one write takes; a failed write lets them go as well, for
// a console or pipe that fails a write (its reader gone, no such handle at all) takes nothing
// ever again.
std::size_t sink_write(TextSink& sink, const char* text, std::size_t length)
{
    std::size_t taken = 0;
    const std::size_t given = length < WRITE_MAX ? length : WRITE_MAX;
    if (sink.console) {
        const std::size_t made = utf8_to_utf16(sink.decoder, text, given, sink.units, WRITE_OUT_MAX, taken);
        for (std::size_t done = 0; done < made;) {
            DWORD written = 0;
            if (WriteConsoleW(sink.handle, sink.units + done, static_cast<DWORD>(made - done), &written, nullptr) == 0 ||
                written == 0) {
                break;
            }
            done += written;
        }
        return taken;
    }
    const std::size_t made = utf8_with_crlf(sink.decoder, text, given, sink.bytes, WRITE_OUT_MAX, taken);
    for (std::size_t done = 0; done < made;) {
        DWORD written = 0;
        if (WriteFile(sink.handle, sink.bytes + done, static_cast<DWORD>(made - done), &written, nullptr) == 0 ||
            written == 0) {
            break;
        }
        done += written;
    }
    return taken;
}

struct Output {
    TextSink sink;
    CRITICAL_SECTION lock;                 // guards buffer, and `writer` once it runs
    CONDITION_VARIABLE text_waits;         // the loop put text in
    CONDITION_VARIABLE all_written;        // the writer found the buffer empty
    bool writer = false;                   // the writer runs; else the loop writes itself
    ConsoleBuffer buffer;
    DropNoticeWords drop_words = nullptr;
};

Output output;
TextSink error_sink;

// Writes one run; called with the lock held, returns with it held, releases it meanwhile. The
// run stays where it is while the lock is let go: the loop only adds behind it.
void write_next(const ConsoleRun& run)
{
    LeaveCriticalSection(&output.lock);
    const std::size_t taken = sink_write(output.sink, run.bytes, run.length);
    EnterCriticalSection(&output.lock);
    console_buffer_written(output.buffer, taken);
}

}  // namespace

void console_error_write(const char* text, std::size_t length)
{
    if (error_sink.handle == INVALID_HANDLE_VALUE) {
        sink_open(error_sink, STD_ERROR_HANDLE);
    }
    for (std::size_t done = 0; done < length;) {
        done += sink_write(error_sink, text + done, length - done);
    }
}

namespace {

DWORD WINAPI write_out(void*)
{
    EnterCriticalSection(&output.lock);
    for (;;) {
        console_buffer_put_notice_if_due(output.buffer, output.drop_words);
        const ConsoleRun run = console_buffer_next(output.buffer);
        if (run.length == 0) {
            WakeAllConditionVariable(&output.all_written);
            (void)SleepConditionVariableCS(&output.text_waits, &output.lock, INFINITE);
            continue;
        }
        write_next(run);
    }
}

}  // namespace

// Windows has no journal: `journal_stream` is not looked at, and the text goes out as it stands.
void console_output_open(DropNoticeWords words, ConsolePriority words_priority, const char*)
{
    output.drop_words = words;
    output.buffer.notice_priority = words_priority;
    // Nothing of the C runtime's stream is used for output: the line ends are made here.
    sink_open(output.sink, STD_OUTPUT_HANDLE);
    InitializeCriticalSection(&output.lock);
    InitializeConditionVariable(&output.text_waits);
    InitializeConditionVariable(&output.all_written);
    // The writer lives as long as the process; the end of the process ends it. Should it not
    // start, the loop writes, and waits, itself.
    const HANDLE thread = CreateThread(nullptr, 0, write_out, nullptr, 0, nullptr);
    if (thread != nullptr) {
        output.writer = true;
        (void)CloseHandle(thread);
    }
}

void console_output_put(const char* text, std::size_t length, ConsolePriority priority)
{
    EnterCriticalSection(&output.lock);
    if (console_buffer_put(output.buffer, text, length, priority)) {
        WakeConditionVariable(&output.text_waits);
    }
    LeaveCriticalSection(&output.lock);
}

void console_output_flush()
{
    if (output.writer) {
        return;
    }
    EnterCriticalSection(&output.lock);
    for (;;) {
        console_buffer_put_notice_if_due(output.buffer, output.drop_words);
        const ConsoleRun run = console_buffer_next(output.buffer);
        if (run.length == 0) {
            break;
        }
        write_next(run);
    }
    LeaveCriticalSection(&output.lock);
}

ConsoleDrops console_output_drops()
{
    EnterCriticalSection(&output.lock);
    const ConsoleDrops drops{output.buffer.ring.told, output.buffer.ring.dropped};
    LeaveCriticalSection(&output.lock);
    return drops;
}

void console_output_arm(WaitSet&)
{
    // The writer waits for the console in the loop's stead: nothing for the loop to wait on.
}

bool console_output_pending()
{
    EnterCriticalSection(&output.lock);
    const bool pending = console_buffer_next(output.buffer).length != 0;
    LeaveCriticalSection(&output.lock);
    return pending;
}

bool console_output_wait_room(long bound_ms)
{
    EnterCriticalSection(&output.lock);
    // Looked at again under the lock: the writer may have emptied the buffer since, and its
    // wake-up would then be missed.
    if (output.writer && console_buffer_next(output.buffer).length != 0) {
        (void)SleepConditionVariableCS(&output.all_written, &output.lock, static_cast<DWORD>(bound_ms));
    }
    LeaveCriticalSection(&output.lock);
    return true;
}

bool console_error_write_now(const char* text, std::size_t length)
{
    if (error_sink.handle == INVALID_HANDLE_VALUE) {
        sink_open(error_sink, STD_ERROR_HANDLE);
    }
    const HANDLE error = error_sink.handle;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || length > WRITE_MAX) {
        return false;
    }
    // A console takes the line at once, as a file does.
    if (error_sink.console) {
        return sink_write(error_sink, text, length) == length;
    }
    // A pipe is asked to take it without waiting (PIPE_NOWAIT: a write to a full pipe takes
    // nothing and returns): the last write on it, as the program ends.
    if (GetFileType(error) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(error, &mode, nullptr, nullptr)) {
            return false;
        }
    }
    std::size_t taken = 0;
    const std::size_t made = utf8_with_crlf(error_sink.decoder, text, length, error_sink.bytes, WRITE_OUT_MAX, taken);
    DWORD written = 0;
    return taken == length && WriteFile(error, error_sink.bytes, static_cast<DWORD>(made), &written, nullptr) != 0 &&
           written == made;
}
