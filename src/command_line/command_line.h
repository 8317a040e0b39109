#pragma once

// The command-line convention of every combridge program, the bridge and its tools alike:
//   - an option is "--name" or its short form "-x"; one that takes a value takes the next
//     argument or the text after '=' ("--trace FILE", "--trace=FILE");
//   - "--" ends the options, so that an operand may begin with '-'; a lone "-" is an operand;
//   - an option that takes a value may be given once: a second is refused, not taken over the
//     first; an option without a value may be repeated, to no further effect;
//   - each program takes -h/--help and -V/--version (and "/?" by the Windows rules).
// The scanner only reads: each program decides what an option means, what a refused command
// line prints (on standard error) and its exit code (the usage code, 4, for all of them).

#include <cstddef>
#include <cstdint>

// One option a program takes, in the table it hands the scanner.
struct CommandOption {
    const char* name;        // "--listen-port"
    const char* short_name;  // "-h", or null for none
    int id;                  // the program's own code for it
    bool takes_value;        // takes one value: the next argument, or the text after '='
};

// The most options one table may hold: the repeated check keeps one bit for each.
inline constexpr std::size_t COMMAND_LINE_OPTIONS_MAX = 32;

// What differs between the platforms' command lines. On Windows "/?" asks for help, as it does of
// every program there, and no path is named so; on Linux it is a path like any other.
enum class CommandLineRules { POSIX, WINDOWS };

enum class ArgumentKind {
    OPTION,          // `option`, with its `value` (null for one that takes none)
    OPERAND,         // `argument` is no option: a name, a word
    END,             // every argument has been read
    UNKNOWN_OPTION,  // `argument` is no option of the program, or one that takes no value given one
    MISSING_VALUE,   // `option` takes a value and no argument follows
    REPEATED,        // `option` takes a value and was given before
};

// The scan of one command line, argv[1] to argv[argc - 1], in order.
struct CommandLineScan {
    int argc = 0;
    const char* const* argv = nullptr;
    const CommandOption* options = nullptr;
    std::size_t option_count = 0;  // at most COMMAND_LINE_OPTIONS_MAX
    CommandLineRules rules = CommandLineRules::POSIX;
    // "/?" (before "--") stands for the option of this id by the Windows rules; -1: for none.
    int slash_help_id = -1;
    // An argument that begins with '-' and a digit is an operand ("-128" is a number): for a
    // program whose operands may be negative numbers.
    bool negative_numbers = false;

    int next = 1;                 // the argument read next
    bool options_ended = false;   // "--" has been read
    std::uint32_t given = 0;      // one bit for each option of the table that took a value
};

struct ScannedArgument {
    ArgumentKind kind = ArgumentKind::END;
    const CommandOption* option = nullptr;  // OPTION, MISSING_VALUE, REPEATED: the option
    const char* argument = nullptr;    // the argument as it was given
    const char* value = nullptr;       // OPTION: the value, from after '=' or the next argument
};

// Reads the next argument, with its value where its option takes one.
[[nodiscard]] ScannedArgument scan_argument(CommandLineScan& scan);

// A UDP port number, 1 to 65535, in plain decimal digits.
[[nodiscard]] bool parse_udp_port(const char* text, std::uint16_t& port);
