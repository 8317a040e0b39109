#pragma once

#include <cstdint>

#include "console/char_source.h"
#include "console/message.h"

struct DevicePort;

// Exactly as printed by the H command, with no line break at its end.
inline constexpr const char* HELP_TEXT = "\n\n-------------------------------------------------------\n"
                                         "Help menu\n\n"
                                         "H - Help menu\n"
                                         "S - Set parameter\n"
                                         "R - Read parameter\n\n"
                                         "-------------------------------------------------------";

// Reads a decimal integer as scanf("%d") does: white space (line breaks included) skipped, an
// optional sign, decimal digits. The first character that is not part of the number stays unread.
// False when no digit follows, or when the number does not fit 32 bits (its digits are consumed).
[[nodiscard]] bool read_decimal(CharSource& input, std::int32_t& value);

// Reads one command (H, A, R t p, S t p n; letters in either case) and writes its frame to the
// device. `msg` is the command's own copy of the record. A command that cannot be completed
// writes nothing; the character that ended it stays read, as the characters before it.
void handle_console_command(Message msg, CharSource& input, DevicePort& port);
