// The console on Win32: a reader thread waits in the console's line read and hands whole lines
// to the loop (see ConsoleInput, win32/channel_state.h).

#include <windows.h>

#include <atomic>

#include "channels/console_input.h"
#include "channels/input_wait.h"
#include "channels/unicode_text.h"

namespace {

// The console's mode when the bridge started, for the console control handler, which runs on a
// thread of the system's and has no other way to it.
DWORD mode_at_start = 0;
HANDLE input_handle = INVALID_HANDLE_VALUE;

// Ctrl-C, Ctrl-Break, the window closing: the mode goes back, then the system's own handler
// ends the process (FALSE: not handled here).
BOOL WINAPI restore_at_end(DWORD)
{
    (void)SetConsoleMode(input_handle, mode_at_start);
    return FALSE;
}

// A line read at a time: a console hands over no more than a line, whatever it is asked for.
// The console is read in UTF-16 (ReadConsoleW), whatever its code page, and the loop is handed
// UTF-8: at most 3 bytes a unit, and 1 more for a surrogate pair begun in the read before (its
// low surrogate makes 4).
constexpr DWORD READ_CHUNK = 512;
constexpr std::size_t READ_BYTES = READ_CHUNK * UTF8_BYTES_PER_UNIT + 1;

// The C runtime's reading of a console took Ctrl-Z as the end of input: so does the reader.
constexpr wchar_t END_OF_INPUT_KEY = 0x1A;

// A read that hands back no characters is not the end of input: a console does so when Ctrl-C
// or Ctrl-Break breaks the line being typed, and an older console for a line it could not
// convert. It is read again; after this many in a row, only after a pause each time, so that a
// console that keeps handing back nothing does not keep a processor busy.
constexpr unsigned EMPTY_READS_BEFORE_PAUSE = 4;
constexpr DWORD EMPTY_READ_PAUSE_MS = 50;

void hand_over(ConsoleInput& console, const char* bytes, std::size_t count, bool ended)
{
    EnterCriticalSection(&console.lock);
    std::size_t copied = 0;
    while (copied < count) {
        while (console.used == CONSOLE_QUEUE_BYTES) {
            (void)SleepConditionVariableCS(&console.room, &console.lock, INFINITE);
        }
        const std::size_t at = (console.start + console.used) % CONSOLE_QUEUE_BYTES;
        console.queue[at] = static_cast<std::uint8_t>(bytes[copied++]);
        ++console.used;
    }
    console.ended = console.ended || ended;
    if (console.used > 0 || console.ended) {
        console.pending.store(true, std::memory_order_release);
        (void)SetEvent(console.ready.get());
    }
    LeaveCriticalSection(&console.lock);
}

DWORD WINAPI read_lines(void* context)
{
    ConsoleInput& console = *static_cast<ConsoleInput*>(context);
    wchar_t chunk[READ_CHUNK];
    char bytes[READ_BYTES];
    Utf16Decoder decoder;
    unsigned empty_reads = 0;
    for (;;) {
        DWORD count = 0;
        if (ReadConsoleW(console.handle, chunk, READ_CHUNK, &count, nullptr) == 0) {
            // The console is gone, or is no console: nothing more will come.
            hand_over(console, bytes, utf16_finish(decoder, bytes), true);
            return 0;
        }
        if (count == 0) {
            if (++empty_reads > EMPTY_READS_BEFORE_PAUSE) {
                Sleep(EMPTY_READ_PAUSE_MS);
            }
            continue;
        }
        empty_reads = 0;
        std::size_t units = 0;
        while (units < count && chunk[units] != END_OF_INPUT_KEY) {
            ++units;
        }
        std::size_t taken = 0;
        std::size_t made = utf16_to_utf8(decoder, chunk, units, bytes, sizeof bytes, taken);
        const bool ended = units < count;
        if (ended) {
            made += utf16_finish(decoder, bytes + made);
        }
        hand_over(console, bytes, made, ended);
        if (ended) {
            return 0;
        }
    }
}

void start_reader(ConsoleInput& console)
{
    InitializeCriticalSection(&console.lock);
    InitializeConditionVariable(&console.room);
    console.lock_made = true;
    console.ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!console.ready.valid()) {
        return;
    }
    console.reader.reset(CreateThread(nullptr, 0, read_lines, &console, 0, nullptr));
}

}  // namespace

void console_open(ConsoleInput& console)
{
    const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    console.handle = handle;
    DWORD mode = 0;
    console.is_console = GetConsoleMode(handle, &mode) != 0;
    console.mode = mode;
    // The console keeps its mode (with line input, a command reaches the program when the
    // operator ends the line) but for QuickEdit, which freezes the display at a mouse click
    // until the selection ends: off while the bridge runs, back on when it ends, by Ctrl-C,
    // Ctrl-Break or the window's closing too. A console shows its QuickEdit and Insert settings
    // only with ENABLE_EXTENDED_FLAGS in its mode, and a mode set with that flag sets both as
    // given; one that does not show them cannot have them put back, and is left as it is.
    if (console.is_console) {
        start_reader(console);
    }
    const DWORD shown = ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE;
    if (!console.is_console || (mode & shown) != shown) {
        return;
    }
    mode_at_start = mode;
    input_handle = handle;
    if (SetConsoleMode(handle, mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))) {
        console.mode_changed = true;
        (void)SetConsoleCtrlHandler(restore_at_end, TRUE);
    }
}

ConsoleInput::~ConsoleInput()
{
    if (mode_changed) {
        (void)SetConsoleMode(handle, mode);
    }
}

// A Windows console has no foreground and background: every program attached reads it.
void console_input_arm(ConsoleInput& console, WaitSet& set, bool wanted)
{
    if (!wanted || !console.is_console || !console.reader.valid()) {
        return;
    }
    (void)wait_set_add(set, console.ready.get());
}

bool console_input_ready(ConsoleInput& console, const WaitSet&)
{
    if (!console.reader.valid()) {
        return false;
    }
    return console.pending.load(std::memory_order_acquire);
}

std::size_t console_read(ConsoleInput& console, std::uint8_t* buffer, std::size_t capacity)
{
    if (!console.reader.valid()) {
        return CHAR_READ_NONE;
    }
    EnterCriticalSection(&console.lock);
    std::size_t count = 0;
    while (count < capacity && console.used > 0) {
        buffer[count++] = console.queue[console.start];
        console.start = (console.start + 1) % CONSOLE_QUEUE_BYTES;
        --console.used;
    }
    const bool ended = console.ended && console.used == 0;
    if (console.used == 0 && !console.ended) {
        console.pending.store(false, std::memory_order_relaxed);
        (void)ResetEvent(console.ready.get());
    }
    WakeConditionVariable(&console.room);
    LeaveCriticalSection(&console.lock);
    if (count > 0) {
        return count;
    }
    return ended ? 0 : CHAR_READ_NONE;
}
