// combridge: connects a device on a serial line, a controller on UDP 127.0.0.1 and an operator at
// the console. The entry function reads the command line, takes the bridge (app/bridge.h)
// through its start-up, the records, the endpoint, the port, the console, saying what each
// failure means, then turns it on one thread until it ends, and maps the end to an exit code
// (docs/design.md).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/bridge.h"
#include "app/listing.h"
#include "app/notices.h"
#include "app/options.h"
#include "app/port_identity.h"
#include "app/texts.h"
#include "channels/console_output.h"
#include "channels/device_port.h"
#include "channels/end_request.h"
#include "channels/record_file.h"
#include "channels/serial_ports.h"
#include "channels/unicode_text.h"
#include "record/records.h"
#include "record/text_writer.h"

#ifndef DEVICE_PORT_NAME
#error "DEVICE_PORT_NAME must name the default device port at build time"
#endif
#ifndef COMBRIDGE_VERSION
#error "COMBRIDGE_VERSION must give the program's version at build time"
#endif

// Everything the bridge prints on standard output goes through the console's buffer
// (console_printf here, console_print below): a direct write would overtake text waiting there.
// Everything it says on standard error goes through console_error, which gives each line its
// priority where the journal reads it.
#pragma GCC poison printf puts fflush fprintf fputs

namespace {

// Before an end the program takes by itself, the console gets everything that waits for it, for
// as long as it takes (as a blocking write would have waited): the last lines say why the
// program ended.
constexpr long OUTPUT_UNBOUNDED = -1;
// On a request to end, what waits for the records' readers and the console is written for at most
// this long in all, after the line was given back: a reader that keeps up takes what waits (64
// KiB at most for the console) in milliseconds, and one that takes nothing must not keep the
// program from ending. The line's close and this end well inside the time that, on Win32, the
// console event's handler leaves the loop before the system ends the process itself.
constexpr long END_OUTPUT_BOUND_MS = 1000;
static_assert(DEVICE_PORT_CLOSE_BOUND_MS + END_OUTPUT_BOUND_MS + 500 <= END_REQUEST_GRACE_MS,
              "the end fits in the grace of a request, with room to spare for a loaded machine");

// How this platform's command line reads, decided here alone: on Windows "/?" asks for the help,
// on Linux it is a path.
#ifdef _WIN32
constexpr CommandLineRules COMMAND_LINE_RULES = CommandLineRules::WINDOWS;
#else
constexpr CommandLineRules COMMAND_LINE_RULES = CommandLineRules::POSIX;
#endif

void print_help()
{
    console_print(TEXT_USAGE);
    console_printf(TEXT_HELP_BODY, DEVICE_PORT_NAME, static_cast<unsigned>(CONTROLLER_LISTEN_PORT),
                   static_cast<unsigned>(CONTROLLER_REPLY_PORT),
                   COMMAND_LINE_RULES == CommandLineRules::WINDOWS ? TEXT_HELP_SLASH : "");
}

// Says what is wrong with the command line, then how it goes, on standard error: a fault that
// ends the program, both lines at ERR. A port's name is printed escaped, as everywhere
// (record/text_writer.h); an option's words are the operator's own, as typed.
int usage_failure(const OptionsResult& result)
{
    switch (result.outcome) {
    case OptionsOutcome::UNKNOWN_OPTION:
        console_error(ConsolePriority::ERR, TEXT_UNKNOWN_OPTION, result.argument);
        break;
    case OptionsOutcome::SECOND_NAME: {
        static char name[escaped_size(SERIAL_PORT_PATH_MAX)];
        console_error(ConsolePriority::ERR, TEXT_SECOND_NAME, escape_text(result.argument, name, sizeof name));
        break;
    }
    case OptionsOutcome::MISSING_VALUE:
        console_error(ConsolePriority::ERR, TEXT_MISSING_VALUE, result.argument);
        break;
    case OptionsOutcome::REPEATED:
        console_error(ConsolePriority::ERR, TEXT_REPEATED, result.argument);
        break;
    case OptionsOutcome::BAD_VALUE:
        console_error(ConsolePriority::ERR, TEXT_BAD_PORT_VALUE, result.argument, result.value);
        break;
    case OptionsOutcome::SAME_PORTS:
        console_error(ConsolePriority::ERR, "%s", TEXT_SAME_PORTS);
        break;
    case OptionsOutcome::SAME_FILE:
        console_error(ConsolePriority::ERR, "%s", TEXT_SAME_FILE);
        break;
    case OptionsOutcome::CAPTURE_TO_CONSOLE:
        console_error(ConsolePriority::ERR, "%s", TEXT_CAPTURE_TO_CONSOLE);
        break;
    case OptionsOutcome::RUN:
    case OptionsOutcome::HELP:
    case OptionsOutcome::VERSION:
    case OptionsOutcome::LIST:
        break;
    }
    console_error(ConsolePriority::ERR, "%s", TEXT_USAGE);
    return EXIT_USAGE;
}

// What the command line names for the records is checked against what the names lead to: the
// trace's lines and the capture's blocks in one file would make neither readable, whatever names
// lead there (a "./", a link, standard error by two names), and a capture into the console's own
// stream would put its blocks among the console's text.
OptionsResult check_record_names(const Options& options)
{
    if (options.trace_path != nullptr && options.capture_path != nullptr &&
        record_names_one_file(options.trace_path, options.capture_path)) {
        return OptionsResult{OptionsOutcome::SAME_FILE, nullptr, nullptr};
    }
    if (options.capture_path != nullptr && record_name_is_standard_output(options.capture_path)) {
        return OptionsResult{OptionsOutcome::CAPTURE_TO_CONSOLE, nullptr, nullptr};
    }
    return OptionsResult{};
}

// The texts of a record that cannot be opened at start-up, by RecordId.
constexpr const char* RECORD_OPEN_FAILED[] = {TEXT_TRACE_OPEN_FAILED, TEXT_CAPTURE_OPEN_FAILED};
static_assert(sizeof RECORD_OPEN_FAILED / sizeof RECORD_OPEN_FAILED[0] == RECORD_COUNT, "a text for every record");

// Opens the records the command line asks for; a failure ends the program with its exit code, said
// at ERR. The file's name is the operator's own, printed as given.
bool open_records(Bridge& bridge, const Options& options)
{
    RecordsSetup setup;
    setup.paths[static_cast<std::size_t>(RecordId::TRACE)] = options.trace_path;
    setup.paths[static_cast<std::size_t>(RecordId::CAPTURE)] = options.capture_path;
    setup.version = COMBRIDGE_VERSION;
    setup.port_name = options.port_name;
    setup.listen_port = options.listen_port;
    setup.reply_port = options.reply_port;
    setup.live_path = options.live_path;
    RecordId failed = RecordId::TRACE;
    int error = 0;
    if (!bridge_open_records(bridge, setup, failed, error)) {
        console_error(ConsolePriority::ERR, RECORD_OPEN_FAILED[static_cast<std::size_t>(failed)],
                      setup.paths[static_cast<std::size_t>(failed)], std::strerror(error), error);
        return false;
    }
    if (!records_open_live(bridge.records, setup, error)) {
        console_error(ConsolePriority::ERR, TEXT_LIVE_OPEN_FAILED, setup.live_path, std::strerror(error), error);
        bridge_close_records(bridge, END_OUTPUT_BOUND_MS);
        return false;
    }
    return true;
}

// The device's port, opened at start-up: serving, waited for, or the program's end (its exit
// code; -1 while it goes on).
int open_port(Bridge& bridge, const Options& options)
{
    LineOptions line_options;
    line_options.rtscts = options.rtscts;
    const PortOpenResult opened = bridge_open_port(bridge, options.port_name, line_options);
    if (opened.step == PortOpenStep::OPENED) {
        print_port_opened(opened.settings, opened.found_name != nullptr ? opened.found_name : options.port_name);
        console_output_flush();
        if (opened.timeouts_error != 0) {
            // Not fatal: no read waits on the driver's time-outs, so the line still works; a
            // write may then wait longer than its bound.
            console_printf(ConsolePriority::WARNING, TEXT_TIMEOUTS_FAILED, opened.timeouts_error);
        }
        return -1;
    }
    if (opened.step == PortOpenStep::OPEN_FAILED && options.wait &&
        opened.unavailable != PortUnavailable::SEVERAL_DEVICES) {
        // Several ports that are the device is a PORT to be made precise, not a port to wait for.
        bridge_wait_for_port(bridge, opened);
        console_output_flush();
        return -1;
    }
    if (opened.step == PortOpenStep::OPEN_FAILED && bridge.checked_port.by_identity) {
        console_output_finish(OUTPUT_UNBOUNDED);
        bridge_close_port(bridge);
        bridge_close_records(bridge, END_OUTPUT_BOUND_MS);
        return identity_failure(opened, bridge.checked_port.identity, options.port_name);
    }
    char text[64];
    format_open_failure(opened, text, sizeof text);
    console_print(text, ConsolePriority::ERR);
    console_output_finish(OUTPUT_UNBOUNDED);
    bridge_close_port(bridge);
    bridge_close_records(bridge, END_OUTPUT_BOUND_MS);
    return opened.step == PortOpenStep::SET_FAILED   ? EXIT_SET_STATE
           : opened.step == PortOpenStep::GET_FAILED ? EXIT_GET_STATE
                                                     : EXIT_BIND_OR_OPEN;
}

// The bridge, for the program's lifetime. Off the stack (its buffers, the device line's queue),
// and at namespace scope rather than static in main: the owners in it close what they hold when
// the program ends, and a static of main's with a destructor needs a guard taken at run time,
// which only the C++ runtime library provides.
//
// The port's roots, where what the system knows of the ports is read, are the platform's own
// ("/sys", "/dev") and nothing else: no option or environment variable moves them, so that
// whoever can set a bridge's environment (a unit's drop-in, a profile, a parent program) cannot
// make it take a device it would refuse, or refuse its own. The end-to-end tests give the bridge
// a sysfs tree of their own by mounting one over /sys for its process alone, in a mount namespace
// of its own, which takes the privileges that could change its device anyway.
Bridge bridge;

int run(int argc, char** argv)
{
    // Under a service manager, the journal files each line at the priority given it here.
    console_output_open(console_drop_notice, ConsolePriority::WARNING, std::getenv("JOURNAL_STREAM"));
    Options options;
    options.port_name = DEVICE_PORT_NAME;
    options.listen_port = CONTROLLER_LISTEN_PORT;
    options.reply_port = CONTROLLER_REPLY_PORT;
    OptionsResult parsed = parse_options(argc, argv, options, COMMAND_LINE_RULES);
    if (parsed.outcome == OptionsOutcome::RUN) {
        parsed = check_record_names(options);
    }
    switch (parsed.outcome) {
    case OptionsOutcome::RUN:
        break;
    case OptionsOutcome::HELP:
        print_help();
        console_output_finish(OUTPUT_UNBOUNDED);
        return EXIT_DONE;
    case OptionsOutcome::VERSION:
        console_printf(TEXT_VERSION, COMBRIDGE_VERSION);
        console_output_finish(OUTPUT_UNBOUNDED);
        return EXIT_DONE;
    case OptionsOutcome::LIST:
        return list_ports(options);
    default:
        return usage_failure(parsed);
    }
    if (names_port_identity(options.port_name)) {
        if (!parse_port_identity(options.port_name, bridge.checked_port.identity)) {
            static char name[escaped_size(SERIAL_PORT_PATH_MAX)];
            console_error(ConsolePriority::ERR, TEXT_BAD_IDENTITY, escape_text(options.port_name, name, sizeof name));
            console_error(ConsolePriority::ERR, "%s", TEXT_USAGE);
            return EXIT_USAGE;
        }
        bridge.checked_port.by_identity = true;
    }

    if (!open_records(bridge, options)) {
        return EXIT_TRACE;
    }
    if (!bridge_bind(bridge, options.listen_port, options.reply_port)) {
        console_print(TEXT_BINDING_ERROR, ConsolePriority::ERR);
        console_output_finish(OUTPUT_UNBOUNDED);
        (void)std::getchar();
        bridge_close_records(bridge, END_OUTPUT_BOUND_MS);
        return EXIT_BIND_OR_OPEN;
    }
    console_print(TEXT_BOUND);
    console_output_flush();
    const int port_failure = open_port(bridge, options);
    if (port_failure >= 0) {
        return port_failure;
    }
    bridge_serve(bridge);

    for (;;) {
        switch (bridge_turn(bridge)) {
        case TurnEnd::RUNNING:
            break;
        case TurnEnd::END_REQUESTED: {
            // The one end the program takes on a request from outside (a signal, a console
            // event): the console gets what waits for it, the device's line is given back as it
            // was found, then the process ends as the request would have ended it.
            const int request = end_requested();
            bridge_end(bridge, END_OUTPUT_BOUND_MS, false);
            end_as_requested(request);
        }
        case TurnEnd::SOCKET_FAILED:
            // The line is given back as it was found, as on a request to end.
            bridge_end(bridge, END_OUTPUT_BOUND_MS, true);
            return EXIT_SOCKET;
        }
    }
}

#ifdef _WIN32
// The command line as the user typed it: Windows hands it over in UTF-16, and the program takes
// it in UTF-8, every letter kept (a name's letters outside the ANSI code page too, which the
// narrow argv would map to others or to "?"). A command line holds at most 32 767 units, each of
// which becomes at most 3 bytes, and each of its words a terminating zero.
constexpr std::size_t COMMAND_LINE_UNITS = 32768;
char argument_text[COMMAND_LINE_UNITS * UTF8_BYTES_PER_UNIT + COMMAND_LINE_UNITS];
char* arguments[COMMAND_LINE_UNITS + 1];
#endif

}  // namespace

#ifdef _WIN32
// The wide entry function (the link option -municode, cmake/bridge.cmake).
int wmain(int argc, wchar_t** wide_argv)
{
    std::size_t used = 0;
    int count = 0;
    for (; count < argc && count < static_cast<int>(COMMAND_LINE_UNITS); ++count) {
        char* const word = argument_text + used;
        if (!utf16_to_utf8_text(wide_argv[count], word, sizeof argument_text - used)) {
            break;
        }
        arguments[count] = word;
        used += std::strlen(word) + 1;
    }
    arguments[count] = nullptr;
    return run(count, arguments);
}
#else
int main(int argc, char** argv)
{
    return run(argc, argv);
}
#endif
