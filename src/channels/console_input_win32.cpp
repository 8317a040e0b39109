// The console on Win32: pending input is seen in the console's input queue; characters are read
// through the C runtime's standard input.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "channels/console_input.h"
#include "console/char_source.h"

namespace {

HANDLE handle_of(const ConsoleInput& console)
{
    return reinterpret_cast<HANDLE>(console.handle);
}

}  // namespace

void console_open(ConsoleInput& console)
{
    const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    console.handle = reinterpret_cast<std::intptr_t>(handle);
    // The console keeps its mode: with line input, a command reaches the program when the
    // operator ends the line. Where standard input is no console both calls fail, harmlessly.
    DWORD mode = 0;
    (void)GetConsoleMode(handle, &mode);
    console.mode = mode;
    (void)SetConsoleMode(handle, mode);
}

void console_output_open()
{
    // The messages carry their own line ends ("\r\n" in one of them): in text mode each "\n"
    // would gain a "\r". The console shows a bare "\n" as a new line all the same.
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

bool console_input_pending(ConsoleInput& console)
{
    // The peek removes nothing. Where standard input is no console (a pipe, a file) it fails,
    // the count stays 0 and no command is ever handled.
    //
    // A record that carries no character (the release of a key, above all that of the Enter
    // which ended the last command; a focus, mouse or window event) would otherwise count as
    // pending too, and the interpreter would then wait, and the whole bridge with it, until the
    // operator typed another line. The line editor ignores such records, so they are taken off
    // the queue here; a key press that types a character stays for the C runtime to read.
    const HANDLE handle = handle_of(console);
    for (;;) {
        INPUT_RECORD lpBuffer;
        DWORD bytesRead = 0;
        (void)PeekConsoleInputW(handle, &lpBuffer, 1, &bytesRead);
        if (bytesRead == 0) {
            return false;
        }
        const bool types_a_character = lpBuffer.EventType == KEY_EVENT && lpBuffer.Event.KeyEvent.bKeyDown &&
                                       lpBuffer.Event.KeyEvent.uChar.UnicodeChar != 0;
        if (types_a_character) {
            return true;
        }
        DWORD taken = 0;
        if (!ReadConsoleInputW(handle, &lpBuffer, 1, &taken) || taken == 0) {
            return false;
        }
    }
}

std::size_t console_read(std::uint8_t* buffer, std::size_t capacity)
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
    return count;
}
