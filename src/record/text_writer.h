#pragma once

// Text for the records: appended to a room of at most `end - at` characters, and what would not
// fit left out, so that a text can be cut short but never runs past its room. The trace's lines
// and the capture's comments and line events are written with it.
//
// And the one escaping of what a device or the system says (USB strings, drivers' names, paths
// and port names), wherever the bridge prints it: on the console, in --list, in the trace.
// Such text is the device's or the system's, not the bridge's: a control character in it would
// drive the operator's terminal, a tab would shift --list's fields, and bytes that are not UTF-8
// would garble the line. Escaped, it is one line of printable text that can be undone exactly:
//   - a tab, a line feed, a carriage return: `\t`, `\n`, `\r`;
//   - every other control character (0x00 to 0x1f, 0x7f, and U+0080 to U+009F, which some
//     terminals take for escape sequences), each of its bytes, and every byte that is not part of
//     well-formed UTF-8: `\xNN`, two lower-case hex digits;
//   - a backslash followed by `t`, `n`, `r` or `x`: `\x5c`, so that it cannot read as an escape;
//   - everything else as it is: UTF-8 letters, and every other backslash (`\\.\COM10` and a
//     Windows path stay as they are given).
// Undone by reading `\t`, `\n`, `\r` and `\xNN` as what they stand for, and any other
// backslash as itself.

#include <cstddef>
#include <cstdint>
#include <cstring>

struct TextWriter {
    char* at;
    char* end;

    void put(char c)
    {
        if (at < end) {
            *at++ = c;
        }
    }

    // Inline, as the trace writes a few of these for every line, at the rate of the line.
    void text(const char* s)
    {
        while (s != nullptr && *s != '\0') {
            put(*s++);
        }
    }

    void chars(const char* s, std::size_t length)
    {
        const std::size_t room = static_cast<std::size_t>(end - at);
        const std::size_t taken = length < room ? length : room;
        std::memcpy(at, s, taken);
        at += taken;
    }

    // `s` escaped (see above), each escape or UTF-8 letter whole or not at all.
    void escaped(const char* s);

    void hex(std::uint8_t byte)
    {
        constexpr char DIGITS[] = "0123456789abcdef";
        put(DIGITS[byte >> 4]);
        put(DIGITS[byte & 0x0F]);
    }

    // At least `min_digits` digits, zeros in front.
    void number(unsigned long long value, int min_digits = 1);
    void signed_number(long long value);
    // "12.000345": seconds and microseconds.
    void seconds(std::uint64_t micros);
    // "2026-12-22T08:30:00.012345Z": the wall clock, microseconds since 1970-01-01 UTC.
    void utc(std::uint64_t wall_us);
    // "127.0.0.1": an IPv4 address in host byte order.
    void address(std::uint32_t a);

    [[nodiscard]] std::size_t length_from(const char* start) const { return static_cast<std::size_t>(at - start); }
};

// The length of what TextWriter::utc writes.
inline constexpr std::size_t UTC_TEXT_LENGTH = 27;

// The most characters one byte of text becomes, escaped: "\xNN".
inline constexpr std::size_t ESCAPED_BYTE_MAX = 4;

// The room that a text of a field of `size` bytes (its terminating zero among them) takes when
// escaped, with its terminating zero: no escaped text is ever cut.
constexpr std::size_t escaped_size(std::size_t size)
{
    return ESCAPED_BYTE_MAX * (size - 1) + 1;
}

// `text` escaped into `out`, at most `size` bytes with the terminating zero (cut at an escape or
// a letter, never within one); returns `out`, to be printed in its place.
const char* escape_text(const char* text, char* out, std::size_t size);
