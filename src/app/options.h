#pragma once

// The command line: combridge [OPTION]... [PORT]. The parser only reads; the entry program
// decides what each outcome prints and which exit code it ends with.

#include <cstdint>

#include "command_line/command_line.h"

struct Options {
    const char* port_name = nullptr;  // PORT as given, or the built-in default
    std::uint16_t listen_port = 0;    // where controller datagrams are received
    std::uint16_t reply_port = 0;     // where replies to the controller are sent
    const char* trace_path = nullptr; // --trace FILE ("-": standard error); null: no trace
    const char* capture_path = nullptr;  // --capture FILE; null: no capture
    const char* live_path = nullptr;  // --live PATH: the live view's socket; null: none
    bool rtscts = false;              // hardware flow control on the device line
    bool wait = false;                // a port missing at start-up is waited for
    bool port_named = false;          // PORT was given on the command line
};

enum class OptionsOutcome {
    RUN,             // `options` is complete
    HELP,            // --help or -h (and /? by the Windows rules)
    VERSION,         // --version or -V
    LIST,            // --list: `options` is complete, and port_named says whether PORT is listed too
    UNKNOWN_OPTION,  // `argument` is no option of this program
    SECOND_NAME,     // `argument` is a port name after the first
    MISSING_VALUE,   // the option `argument` needs a value and none follows
    REPEATED,        // the option `argument` (its name alone) takes a value and was given before
    BAD_VALUE,       // `value` is no UDP port number (1 to 65535) for the option `argument`,
                     // which is the option's name alone, whether the value came after '=' or not
    SAME_PORTS,      // --listen-port and --reply-port name one port: replies would come back in
    SAME_FILE,       // --trace and --capture name one file (or both standard error)
    CAPTURE_TO_CONSOLE,  // --capture names standard output, the console's own stream
};

struct OptionsResult {
    OptionsOutcome outcome = OptionsOutcome::RUN;
    const char* argument = nullptr;  // the argument the outcome is about, if any
    const char* value = nullptr;     // BAD_VALUE: the value that was refused
};

// Reads argv[1] to argv[argc - 1] into `options`, which comes in holding the defaults, by the
// programs' one convention (app/command_line.h): an option that takes a value takes the next
// argument or the text after '=', and is given once; "--" ends the options, so that a PORT may
// begin with '-'. Stops at the first argument that is not accepted; HELP and VERSION win over
// anything after them; --list over the rest (the UDP ports are not used then). `rules` says
// whether "/?" (before "--") is taken as -h. `options` keeps pointers into argv.
[[nodiscard]] OptionsResult parse_options(int argc, const char* const* argv, Options& options,
                                          CommandLineRules rules);
