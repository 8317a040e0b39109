#pragma once

// Text for the records: appended to a room of at most `end - at` characters, and what would not
// fit left out, so that a text can be cut short but never runs past its room. The trace's lines
// and the capture's comments and line events are written with it.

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
