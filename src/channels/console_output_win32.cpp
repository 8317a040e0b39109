// Standard output on Win32, written by a thread of its own.
//
// Why a thread: a write to a console or a pipe cannot be made to return before the console or
// the pipe's reader has taken it. WriteFile on a console handle has no overlapped form and waits
// while the display is frozen (a selection in QuickEdit mode, a scroll lock); a pipe opened
// without FILE_FLAG_OVERLAPPED, as a program's standard output is, waits while the pipe is full,
// and its handle is the parent's to open, not the bridge's. So one thread, the writer, owns every
// write to standard output: it takes text from the one bounded buffer the loop puts into and
// waits in WriteFile in the loop's stead. The loop only ever waits for the buffer's lock, which
// the writer holds just long enough to look at the buffer, never across a write.

#include <windows.h>

#include "channels/console_buffer.h"
#include "channels/console_output.h"
#include "channels/console_output_os.h"

namespace {

struct Output {
    HANDLE handle = INVALID_HANDLE_VALUE;
    CRITICAL_SECTION lock;                 // guards buffer, and `writer` once it runs
    CONDITION_VARIABLE text_waits;         // the loop put text in
    CONDITION_VARIABLE all_written;        // the writer found the buffer empty
    bool writer = false;                   // the writer runs; else the loop writes itself
    ConsoleBuffer buffer;
    DropNoticeWords drop_words = nullptr;
};

Output output;

// The most one WriteFile is given: older consoles fail a large write to the console as a whole
// (not enough memory for it), and its text would be lost.
constexpr std::size_t WRITE_MAX = 16384;

// Writes one run; called with the lock held, returns with it held, releases it meanwhile.
void write_next(const ConsoleRun& run)
{
    LeaveCriticalSection(&output.lock);
    DWORD written = 0;
    const std::size_t length = run.length < WRITE_MAX ? run.length : WRITE_MAX;
    const BOOL ok = WriteFile(output.handle, run.bytes, static_cast<DWORD>(length), &written, nullptr);
    EnterCriticalSection(&output.lock);
    // A console or pipe that fails a write (its reader gone, no standard output at all) takes
    // nothing ever again: what it was given is let go, as its later text will be.
    console_buffer_written(output.buffer, ok && written != 0 ? written : length);
}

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
    // WriteFile passes the bytes as they stand: no line-end translation, unlike the C runtime's
    // text mode, and nothing of the C runtime's stream is used for output.
    output.handle = GetStdHandle(STD_OUTPUT_HANDLE);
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
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A pipe is asked to take the line without waiting (PIPE_NOWAIT: a write to a full pipe takes
    // nothing and returns): the last write on it, as the program ends. A file or a console takes
    // it at once.
    if (GetFileType(error) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(error, &mode, nullptr, nullptr)) {
            return false;
        }
    }
    DWORD written = 0;
    return WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr) && written == length;
}
