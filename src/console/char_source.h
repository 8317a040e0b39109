#pragma once

// Characters typed at the console, read through a small buffer of the program's own so that the
// loop can tell whether a command is still waiting in it. The source is made with the read that
// fills it (the console channel's, handed in). One character of push-back.

#include <cstddef>
#include <cstdint>

inline constexpr int CHAR_END = -1;   // end of input (or a failed read): no more characters, ever
inline constexpr int CHAR_NONE = -2;  // none buffered now: more may come with the next read
inline constexpr std::size_t CHAR_SOURCE_CAPACITY = 256;

// Stores up to `capacity` bytes of input at `buffer`, waiting for at least one where it must.
// Returns the count; 0 at the end of input or on a failure; any count above `capacity` when there
// is nothing now but input has not ended (a read that would have waited, or was broken by a
// signal: the channel names its own value for it).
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

// The next buffered character (0 to 255), CHAR_NONE when none is buffered, or CHAR_END; never
// reads.
[[nodiscard]] int source_take(CharSource& source);

// Reads once into the empty buffer (the caller knows input is there, so it does not wait); the
// end of input, or a failed read, closes the source. Nothing while characters are still buffered.
void source_fill(CharSource& source);

// Gives back `c`, the character source_get just returned; CHAR_END gives back nothing.
void source_unget(CharSource& source, int c);

// True while characters read from standard input are still waiting in the buffer.
[[nodiscard]] bool source_buffered(const CharSource& source);
