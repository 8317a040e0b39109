#pragma once

#include <cstddef>
#include <cstdint>

#include "console/char_source.h"
#include "console/message.h"
#include "link/device_link.h"

// What one typed command asks for. The interpreter only reads; the entry program prints the help
// or writes the frame.
enum class ConsoleAsk : std::uint8_t {
    NOTHING,  // the command could not be completed (or was no command): nothing to do
    HELP,     // H: the help text
    FRAME,    // S, R or A: the first `length` bytes (4, 3 or 1) of `frame`, for the device
    PENDING,  // the characters there are end inside a command: it waits for more
};

struct ConsoleCommand {
    ConsoleAsk ask = ConsoleAsk::NOTHING;
    std::uint8_t frame[DEVICE_FRAME_MAX] = {};
    std::size_t length = 0;
};

// Reads a decimal integer as scanf("%d") does: white space (line breaks included) skipped, an
// optional sign, decimal digits. The first character that is not part of the number stays unread.
// False when no digit follows, or when the number does not fit 32 bits (its digits are consumed).
[[nodiscard]] bool read_decimal(CharSource& input, std::int32_t& value);

// Where a command that has come in part has got to: the interpreter's state between the reads
// that bring the rest of it.
enum class CommandStep : std::uint8_t { START, TARGET, PARAMETER, NUMBER_SPACE, NUMBER_SIGN, NUMBER_DIGITS };

struct CommandParse {
    CommandStep step = CommandStep::START;
    Message msg;  // the command's own copy of the record, taken at its first character
    bool negative = false;
    std::int64_t magnitude = 0;
    bool overflow = false;
};

// Takes one command (H, A, R t p, S t p n; letters in either case) from what `input` holds and
// returns what it asks for. `record` is the record each command starts from. Without `wait`, it
// reads nothing: where the buffered characters end inside a command, it returns PENDING, with
// the command's progress kept in `parse`, and the next call goes on from there once more has
// been read (source_fill). With `wait`, it reads as it needs (a blocking read) and never returns
// PENDING. A command that cannot be completed asks for nothing; the character that ended it stays
// read, as the characters before it. Either way a command reads exactly the characters it would
// have read had they all been there at once.
[[nodiscard]] ConsoleCommand take_console_command(CommandParse& parse, const Message& record, CharSource& input,
                                                  bool wait);

// One command, read as take_console_command with `wait` reads it.
[[nodiscard]] ConsoleCommand read_console_command(Message msg, CharSource& input);
