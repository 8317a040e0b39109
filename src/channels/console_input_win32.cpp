// The console on Win32: pending input is seen in the console's input queue; characters are read
// through the C runtime's standard input.

#include <windows.h>

#include <cstdio>

#include "channels/console_input.h"
#include "channels/input_wait.h"

namespace {

// The keys the console's line editor acts on besides those that type a character: moving in
// the line, deleting, and its history (the arrows, Page Up and Down, F1 to F9).
bool is_line_editing_key(WORD key)
{
    switch (key) {
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_INSERT:
    case VK_DELETE:
    case VK_F1:
    case VK_F2:
    case VK_F3:
    case VK_F4:
    case VK_F5:
    case VK_F6:
    case VK_F7:
    case VK_F8:
    case VK_F9:
        return true;
    default:
        return false;
    }
}

// Whether the line editor acts on the record: a key press that types a character or is one of
// its editing keys, or the release of Alt that ends a character typed on the numeric pad.
bool reaches_line_editor(const INPUT_RECORD& record)
{
    if (record.EventType != KEY_EVENT) {
        return false;
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (key.bKeyDown) {
        return key.uChar.UnicodeChar != 0 || is_line_editing_key(key.wVirtualKeyCode);
    }
    return key.wVirtualKeyCode == VK_MENU && key.uChar.UnicodeChar != 0;
}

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

namespace {

bool console_input_pending(ConsoleInput& console)
{
    if (console.line_unfinished) {
        return true;
    }
    // Where standard input is no console (a pipe, a file) the peek would fail, the count would
    // stay 0 and no command would ever be handled: it is not even asked.
    if (!console.is_console) {
        return false;
    }
    // The peek removes nothing.
    //
    // A record the line editor ignores (the release of a key, above all that of the Enter which
    // ended the last command; Shift, Ctrl or a key such as F12 alone; a focus, mouse or window
    // event) would otherwise count as pending too, and the interpreter would then wait, and the
    // whole bridge with it, until the operator typed another line. Such records are taken off
    // the queue here; the rest stay for the line editor, and the C runtime reads the line it
    // makes.
    const HANDLE handle = console.handle;
    for (;;) {
        INPUT_RECORD lpBuffer;
        DWORD bytesRead = 0;
        (void)PeekConsoleInputW(handle, &lpBuffer, 1, &bytesRead);
        if (bytesRead == 0) {
            return false;
        }
        if (reaches_line_editor(lpBuffer)) {
            return true;
        }
        DWORD taken = 0;
        if (!ReadConsoleInputW(handle, &lpBuffer, 1, &taken) || taken == 0) {
            return false;
        }
    }
}

}  // namespace

// A Windows console has no foreground and background: every program attached reads it.
void console_input_arm(ConsoleInput& console, WaitSet& set, bool wanted)
{
    if (!wanted || !console.is_console) {
        return;
    }
    // The console's handle is signalled while its input queue holds records; the rest of a line
    // the C runtime has already taken from it is not in the queue, and the pending test knows of
    // it.
    if (console_input_pending(console)) {
        wait_set_within(set, 0);
        return;
    }
    (void)wait_set_add(set, console.handle);
}

bool console_input_ready(ConsoleInput& console, const WaitSet&)
{
    return console_input_pending(console);
}

std::size_t console_read(ConsoleInput& console, std::uint8_t* buffer, std::size_t capacity)
{
    // The C runtime's stream gives no way to ask what it holds without waiting, so a read stops
    // at the end of a line: a console in line mode hands over a line at a time, and the rest of
    // the line it has read is then served without waiting for the operator.
    std::size_t count = 0;
    while (count < capacity) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            break;
        }
        buffer[count++] = static_cast<std::uint8_t>(c);
        if (c == '\n') {
            break;
        }
    }
    console.line_unfinished = count == capacity && buffer[count - 1] != '\n';
    return count;
}
