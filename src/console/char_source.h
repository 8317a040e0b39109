#pragma once

// Characters typed at the console, read through a small buffer of the program's own so that the
// loop can tell whether a command is still waiting in it. The source is made with the read that
// fills it (the console channel's, handed in). One character of push-back.

#include <cstddef>
#include <cstdint>

inline constexpr int CHAR_END = -1;  // end of input (or a failed read): no more characters, ever
inline constexpr std::size_t CHAR_SOURCE_CAPACITY = 256;

// Blocks until at least one byte of input is there and stores up to `capacity` bytes at
// `buffer`. Returns the count, or 0 at the end of input or on a failure.
using CharRead = std::size_t (*)(void* context, std::uint8_t* buffer, std::size_t capacity);

struct CharSource {
    constexpr CharSource(CharRead read_with, void* read_context) : read(read_with), context(read_context) {}

    CharRead read;
    void* context;  // handed to `read`; the interpreter never looks inside
    std::uint8_t buffer[CHAR_SOURCE_CAPACITY] = {};
    std::size_t next = 0;
    std::size_t end = 0;
    bool closed = false;  // standard input has ended; set once, never cleared
};

// The next character (0 to 255), waiting for input if none is buffered, or CHAR_END.
[[nodiscard]] int source_get(CharSource& source);

// Gives back `c`, the character source_get just returned; CHAR_END gives back nothing.
void source_unget(CharSource& source, int c);

// True while characters read from standard input are still waiting in the buffer.
[[nodiscard]] bool source_buffered(const CharSource& source);
