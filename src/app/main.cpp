// combridge: connects a device on a serial line, a controller on UDP 127.0.0.1 and an operator at
// the console. Start-up reads the command line, opens the endpoint, then the port, then the
// console, and hands the core what it talks to; the loop then turns forever on one thread: one
// wait over what every channel names, then console, device, controller, the line's own work, and
// the console's output written as far as it takes it (docs/design.md).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record/capture.h"
#include "app/notices.h"
#include "app/options.h"
#include "app/port_identity.h"
#include "app/port_list.h"
#include "app/texts.h"
#include "record/trace.h"
#include "channels/console_input.h"
#include "channels/console_output.h"
#include "channels/controller_endpoint.h"
#include "channels/device_port.h"
#include "channels/end_request.h"
#include "channels/input_wait.h"
#include "channels/monotonic_clock.h"
#include "channels/reopen_request.h"
#include "channels/serial_ports.h"
#include "channels/wall_clock.h"
#include "console/char_source.h"
#include "console/console_commands.h"
#include "console/message.h"
#include "link/device_link.h"
#include "link/link.h"
#include "link/turn_bounds.h"

#ifndef DEVICE_PORT_NAME
#error "DEVICE_PORT_NAME must name the default device port at build time"
#endif
#ifndef COMBRIDGE_VERSION
#error "COMBRIDGE_VERSION must give the program's version at build time"
#endif

// Everything the bridge prints on standard output goes through the console's buffer
// (console_printf here, console_print below): a direct write would overtake text waiting there.
#pragma GCC poison printf puts fflush

namespace {

// Before an end the program takes by itself, the console gets everything that waits for it, for
// as long as it takes (as a blocking write would have waited): the last lines say why the
// program ended.
constexpr long OUTPUT_UNBOUNDED = -1;
// On a request to end, what waits for the console is written for at most this long: a console
// that keeps up takes what waits (64 KiB at most) in milliseconds, and one that takes nothing must
// not keep the program from ending. Less than the 2 s that, on Win32, the console event's
// handler leaves the loop before the system ends the process itself.
constexpr long END_OUTPUT_BOUND_MS = 1000;

// The typed commands one turn serves from what the console's last read brought: a line holds
// one, a pasted block a few; each is served at once, and a longer paste goes on next turn, after
// the device and the controller.
constexpr std::size_t COMMANDS_PER_TURN = 16;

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

// Says what is wrong with the command line, then how it goes, on standard error.
int usage_failure(const OptionsResult& result)
{
    switch (result.outcome) {
    case OptionsOutcome::UNKNOWN_OPTION:
        std::fprintf(stderr, TEXT_UNKNOWN_OPTION, result.argument);
        break;
    case OptionsOutcome::SECOND_NAME:
        std::fprintf(stderr, TEXT_SECOND_NAME, result.argument);
        break;
    case OptionsOutcome::MISSING_VALUE:
        std::fprintf(stderr, TEXT_MISSING_VALUE, result.argument);
        break;
    case OptionsOutcome::REPEATED:
        std::fprintf(stderr, TEXT_REPEATED, result.argument);
        break;
    case OptionsOutcome::BAD_VALUE:
        std::fprintf(stderr, TEXT_BAD_PORT_VALUE, result.argument, result.value);
        break;
    case OptionsOutcome::SAME_PORTS:
        std::fputs(TEXT_SAME_PORTS, stderr);
        break;
    case OptionsOutcome::SAME_FILE:
        std::fputs(TEXT_SAME_FILE, stderr);
        break;
    case OptionsOutcome::RUN:
    case OptionsOutcome::HELP:
    case OptionsOutcome::VERSION:
    case OptionsOutcome::LIST:
        break;
    }
    std::fputs(TEXT_USAGE, stderr);
    return EXIT_USAGE;
}

// --list: what the PORT named resolves to, and whether the machine's listing has shown it.
struct PortListing {
    const SerialPortInfo* named = nullptr;
    bool named_listed = false;
};

void print_port_line(const SerialPortInfo& port)
{
    // Off the stack: two paths and four texts.
    static char text[PORT_LINE_MAX];
    (void)format_port_line(port, text, sizeof text);
    console_print(text);
    // Each line out before the next goes in: a long listing is never dropped for a slow reader.
    console_output_finish(OUTPUT_UNBOUNDED);
}

void print_listed_port(void* context, const SerialPortInfo& port)
{
    PortListing& listing = *static_cast<PortListing*>(context);
    if (listing.named != nullptr && std::strcmp(listing.named->name, port.name) == 0) {
        listing.named_listed = true;
    }
    print_port_line(port);
}

// Prints the machine's serial ports, then PORT if it was named and is not among them; binds and
// opens nothing.
int list_ports(const Options& options)
{
    const SerialPortRoots roots;
    static SerialPortInfo named;
    PortListing listing;
    bool named_missing = false;
    if (options.port_named && names_port_identity(options.port_name)) {
        // A device's identity: its ports are among the machine's, listed with them.
        PortIdentity wanted;
        static char first[SERIAL_PORT_PATH_MAX];
        named_missing = !parse_port_identity(options.port_name, wanted) ||
                        serial_ports_find(roots, wanted, first, sizeof first) == 0;
    } else if (options.port_named) {
        if (serial_port_describe(roots, options.port_name, named)) {
            listing.named = &named;
        } else {
            named_missing = true;
        }
    }
    (void)serial_ports_list(roots, SerialPortVisitor{print_listed_port, &listing});
    if (listing.named != nullptr && !listing.named_listed) {
        print_port_line(named);
    }
    if (named_missing) {
        std::fprintf(stderr, TEXT_NO_SUCH_PORT, options.port_name);
        return EXIT_BIND_OR_OPEN;
    }
    return EXIT_DONE;
}

// PORT named a device by its identity, and not one port is it: the candidates, on standard error.
struct Candidates {
    const PortIdentity* wanted = nullptr;  // only the ports that are it; null: every USB port
    std::size_t printed = 0;
};

void print_candidate(void* context, const SerialPortInfo& port)
{
    Candidates& candidates = *static_cast<Candidates*>(context);
    static PortIdentity identity;
    copy_port_text(identity.usb_id, sizeof identity.usb_id, port.usb_id);
    copy_port_text(identity.serial, sizeof identity.serial, port.serial);
    if (identity.usb_id[0] == '\0' ||
        (candidates.wanted != nullptr && !port_identity_matches(*candidates.wanted, identity))) {
        return;
    }
    char text[PORT_IDENTITY_TEXT_MAX];
    format_port_identity(identity, TEXT_NO_IDENTITY, text, sizeof text);
    std::fprintf(stderr, TEXT_CANDIDATE, port.name, text);
    ++candidates.printed;
}

// Says that PORT, a device's identity `wanted`, is no one port, and which ports there are: those
// that are the device when several are, else every USB serial port.
int identity_failure(const PortOpenResult& failed, const PortIdentity& wanted, const char* port_name)
{
    const SerialPortRoots roots;
    Candidates candidates;
    if (failed.unavailable == PortUnavailable::SEVERAL_DEVICES) {
        candidates.wanted = &wanted;
        static char first[SERIAL_PORT_PATH_MAX];
        std::fprintf(stderr, TEXT_SEVERAL_DEVICES, serial_ports_find(roots, wanted, first, sizeof first), port_name);
    } else {
        std::fprintf(stderr, TEXT_NO_SUCH_DEVICE, port_name);
    }
    (void)serial_ports_list(roots, SerialPortVisitor{print_candidate, &candidates});
    if (candidates.printed == 0) {
        std::fputs(TEXT_NO_CANDIDATE, stderr);
    }
    return EXIT_BIND_OR_OPEN;
}

// The record of the traffic, while --trace keeps one: one for the program, which the core reaches
// through the sink it is handed (record_event) and the entry program's own ends write out.
Trace trace;
// The capture, while --capture writes one: told each event as the trace is, at the same time.
Capture capture;
std::uint64_t trace_started = 0;  // monotonic_micros() when the records began

// Both clocks, now: the time since the records began and the wall clock.
RecordTime record_time()
{
    RecordTime now;
    now.since_start_us = monotonic_micros() - trace_started;
    now.wall_us = wall_clock_micros();
    return now;
}

// The time the records give what happens now: asked of the clocks once for each step of a turn
// (after the wait, the device's bytes, the datagrams, the line), not once a record: a step's
// records came together (512 device bytes of one read, say), and asking the clocks for each cost
// more than writing the records. Every record file of the program takes its times from here, so
// that the records of one event carry the same time in each.
RecordTime trace_now;

void mark_trace_time()
{
    if (trace_on(trace) || capture_on(capture)) {
        trace_now = record_time();
    }
}

// Bytes of console output the trace has told of as dropped.
std::uint64_t console_drops_traced = 0;

// Console output dropped since the trace last told of it: a line once the console has told of
// it; at the end (`untold_too`) also what it has not told of yet, and may never.
void trace_console_drops(bool untold_too)
{
    const ConsoleDrops drops = console_output_drops();
    const std::uint64_t now = drops.told + (untold_too ? drops.untold : 0);
    if (now > console_drops_traced) {
        const RecordTime at = record_time();
        trace_console_dropped(trace, at, now - console_drops_traced);
        capture_console_dropped(capture, at, now - console_drops_traced);
        console_drops_traced = now;
    }
}

// Tells the operator, once, that the trace has stopped and why; the bridge goes on.
void tell_trace_failure(TraceFlush flushed)
{
    switch (flushed) {
    case TraceFlush::DONE:
        break;
    case TraceFlush::FAILED:
        console_printf(ConsolePriority::ERR, TEXT_TRACE_WRITE_FAILED, trace.error, std::strerror(trace.error));
        break;
    case TraceFlush::REOPEN_FAILED:
        console_printf(ConsolePriority::ERR, TEXT_TRACE_REOPEN_FAILED, trace.file.path, std::strerror(trace.error),
                       trace.error);
        break;
    }
}

// The same for the capture, which stops on its own: the trace goes on, and the links.
void tell_capture_failure(CaptureFlush flushed)
{
    switch (flushed) {
    case CaptureFlush::DONE:
        break;
    case CaptureFlush::FAILED:
        console_printf(ConsolePriority::ERR, TEXT_CAPTURE_WRITE_FAILED, capture.error, std::strerror(capture.error));
        break;
    case CaptureFlush::REOPEN_FAILED:
        console_printf(ConsolePriority::ERR, TEXT_CAPTURE_REOPEN_FAILED, capture.file.path, std::strerror(capture.error),
                       capture.error);
        break;
    }
}

// Writes what this turn recorded, and follows the files' names (a rotation). A failed write stops
// the trace or the capture, and the operator is told once; the bridge goes on.
void flush_trace()
{
    if (trace_on(trace) || capture_on(capture)) {
        trace_console_drops(false);
    }
    if (trace_on(trace) || trace.failed) {
        tell_trace_failure(trace_flush(trace, trace_now));
    }
    if (capture_on(capture) || capture.failed) {
        tell_capture_failure(capture_flush(capture, trace_now));
    }
}

// A rotation asked for the trace and the capture to be opened again by their names (SIGUSR1).
void reopen_trace()
{
    const RecordTime now = record_time();
    if (trace_on(trace)) {
        tell_trace_failure(trace_reopen(trace, now));
    }
    if (capture_on(capture)) {
        tell_capture_failure(capture_reopen(capture, now));
    }
}

// The trace's last line, with its counters, when the bridge ends; what waits for a reader of
// it gets as long as the console's last lines do.
void end_trace(long bound_ms)
{
    if (trace_on(trace) || capture_on(capture)) {
        trace_console_drops(true);
        trace_now = record_time();
    }
    trace_end(trace, trace_now);
    capture_end(capture, trace_now);
    flush_trace();
    trace_close(trace, bound_ms);
    capture_close(capture, bound_ms);
}

// The one end the program takes on a request from outside (a signal, a console event): the
// console gets what waits for it, the device's line is given back as it was found, then the
// process ends as the request would have ended it.
[[noreturn]] void end_on_request(DevicePort& port, int request)
{
    end_trace(END_OUTPUT_BOUND_MS);
    console_output_finish(END_OUTPUT_BOUND_MS);
    device_port_close(port);
    end_as_requested(request);
}

// Does what the operator's command asked for: prints the help, or hands the frame to the line
// as the operator's.
void do_console_command(const ConsoleCommand& command, DeviceLink& line)
{
    switch (command.ask) {
    case ConsoleAsk::NOTHING:
    case ConsoleAsk::PENDING:
        break;
    case ConsoleAsk::HELP:
        console_print(TEXT_HELP_MENU);
        break;
    case ConsoleAsk::FRAME:
        device_link_send(line, LinkEventKind::OPERATOR_FRAME, command.frame, command.length, monotonic_ms());
        break;
    }
}

// The program's links and channels, for its lifetime. Off the stack (the receive buffer, the
// device line's queue, the console's character source), and at namespace scope rather than
// static in main: the owners among them close what they hold when the program ends, and a
// static of main's with a destructor needs a guard taken at run time, which only the C++ runtime
// library provides.
LinkState link_state;
ControllerEndpoint endpoint;
DevicePort port;
// The port as the device line opens it: by its name or its device's identity, checked to be the
// same device at each return. Its roots, where what the system knows of the ports is read, are
// the platform's own ("/sys", "/dev") and nothing else: no option or environment variable moves
// them, so that whoever can set a bridge's environment (a unit's drop-in, a profile, a parent
// program) cannot make it take a device it would refuse, or refuse its own. The end-to-end tests
// give the bridge a sysfs tree of their own by mounting one over /sys for its process alone, in
// a mount namespace of its own, which takes the privileges that could change its device anyway.
CheckedPort checked_port;
DeviceLink line;
ConsoleInput console;
constinit CharSource input(console_read_into, &console);

// The sinks the core tells through: the trace, and the operator's console.
void record_event(void*, const LinkEvent& event)
{
    if (trace_on(trace)) {
        trace_record(trace, trace_now, event);
    }
    if (capture_on(capture)) {
        capture_record(capture, trace_now, event);
    }
}

void tell_operator(void*, const Notice& notice)
{
    print_notice(notice);
}

}  // namespace

int main(int argc, char** argv)
{
    // Under a service manager, the journal files each line at the priority given it here.
    console_output_open(console_drop_notice, ConsolePriority::WARNING, std::getenv("JOURNAL_STREAM"));
    Options options;
    options.port_name = DEVICE_PORT_NAME;
    options.listen_port = CONTROLLER_LISTEN_PORT;
    options.reply_port = CONTROLLER_REPLY_PORT;
    const OptionsResult parsed = parse_options(argc, argv, options, COMMAND_LINE_RULES);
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
    checked_port.port = &port;
    if (names_port_identity(options.port_name)) {
        if (!parse_port_identity(options.port_name, checked_port.identity)) {
            std::fprintf(stderr, TEXT_BAD_IDENTITY, options.port_name);
            std::fputs(TEXT_USAGE, stderr);
            return EXIT_USAGE;
        }
        checked_port.by_identity = true;
    }

    // A rotation's request to reopen the trace is taken from the start: SIGUSR1 would end the
    // bridge otherwise, traced or not (a postrotate script signals every instance).
    reopen_request_catch();
    // The records' start, the trace's and the capture's alike.
    trace_started = monotonic_micros();
    trace_now = record_time();
    if (options.trace_path != nullptr) {
        int trace_error = 0;
        if (!trace_open(trace, options.trace_path, COMBRIDGE_VERSION, options.port_name, trace_now, trace_error)) {
            std::fprintf(stderr, TEXT_TRACE_OPEN_FAILED, options.trace_path, std::strerror(trace_error), trace_error);
            return EXIT_TRACE;
        }
    }
    if (options.capture_path != nullptr) {
        CaptureSetup setup;
        setup.version = COMBRIDGE_VERSION;
        setup.port_name = options.port_name;
        setup.listen_port = options.listen_port;
        setup.reply_port = options.reply_port;
        setup.started = trace_now;
        int capture_error = 0;
        if (!capture_open(capture, options.capture_path, setup, capture_error)) {
            std::fprintf(stderr, TEXT_CAPTURE_OPEN_FAILED, options.capture_path, std::strerror(capture_error),
                         capture_error);
            return EXIT_TRACE;
        }
    }

    EventSink events;
    events.record = record_event;
    NoticeSink notices;
    notices.tell = tell_operator;

    if (!controller_endpoint_open(endpoint, options.listen_port, options.reply_port)) {
        console_print(TEXT_BINDING_ERROR, ConsolePriority::ERR);
        console_output_finish(OUTPUT_UNBOUNDED);
        (void)std::getchar();
        return EXIT_BIND_OR_OPEN;
    }
    console_print(TEXT_BOUND);
    console_output_flush();

    link_state.out.controller = controller_out(endpoint);
    link_state.out.events = events;
    link_state.out.notices = notices;

    LineOptions line_options;
    line_options.rtscts = options.rtscts;
    const PortOpenResult opened = checked_port_open(checked_port, options.port_name, line_options);
    device_link_start(line, options.port_name, line_options, checked_port_ops(checked_port), events, notices);
    // From here on, a request to end gives the line back first (end_on_request). Before the
    // start-up lines, so that whoever waits for them may end the bridge at once.
    end_request_catch();
    if (opened.step == PortOpenStep::OPENED) {
        print_port_opened(opened.settings, opened.found_name != nullptr ? opened.found_name : options.port_name);
    } else if (opened.step == PortOpenStep::OPEN_FAILED && options.wait &&
               opened.unavailable != PortUnavailable::SEVERAL_DEVICES) {
        // Several ports that are the device is a PORT to be made precise, not a port to wait for.
        device_port_close(port);
        mark_trace_time();
        device_link_wait(line, monotonic_ms(), opened);
    } else if (opened.step == PortOpenStep::OPEN_FAILED && checked_port.by_identity) {
        console_output_finish(OUTPUT_UNBOUNDED);
        device_port_close(port);
        return identity_failure(opened, checked_port.identity, options.port_name);
    } else {
        char text[64];
        format_open_failure(opened, text, sizeof text);
        console_print(text, ConsolePriority::ERR);
        console_output_finish(OUTPUT_UNBOUNDED);
        device_port_close(port);
        return opened.step == PortOpenStep::SET_FAILED   ? EXIT_SET_STATE
               : opened.step == PortOpenStep::GET_FAILED ? EXIT_GET_STATE
                                                         : EXIT_BIND_OR_OPEN;
    }
    console_output_flush();

    console_open(console);
    if (opened.step == PortOpenStep::OPENED && opened.timeouts_error != 0) {
        // Not fatal: no read waits on the driver's time-outs, so the line still works; a write
        // may then wait longer than its bound.
        console_printf(ConsolePriority::WARNING, TEXT_TIMEOUTS_FAILED, opened.timeouts_error);
    }
    const Message msg;
    CommandParse parse;
    // What start-up recorded (a port waited for), before the first wait.
    flush_trace();

    // Static: a turn's device bytes and datagrams stay off the stack.
    static std::uint8_t device_bytes[DEVICE_BYTES_PER_TURN];
    static ReceiveBatch received;
    ReadHold read_hold;
    WaitSet wait;
    for (;;) {
        if (end_requested() != 0) {
            end_on_request(port, end_requested());
        }
        // Each channel names what it waits on; the line and the controller's drops say when they
        // have something to do of their own. A command still buffered from the last line makes
        // the wait only look, so that the rest of a line is served at once rather than when the
        // operator next types.
        const std::uint64_t before = monotonic_ms();
        wait_set_begin(wait);
        wait_set_within(wait, device_link_due_ms(line, before));
        wait_set_within(wait, controller_link_due_ms(link_state, before));
        controller_endpoint_arm(endpoint, wait);
        device_port_arm(port, wait, line.state == LineState::OPEN, device_link_writing(line));
        console_input_arm(console, wait, !input.closed);
        if (source_buffered(input)) {
            wait_set_within(wait, 0);
        }
        console_output_arm(wait);
        record_file_arm(trace.file, wait);
        record_file_arm(capture.file, wait);
        wait_set_run(wait);
        if (end_requested() != 0) {
            end_on_request(port, end_requested());
        }
        if (reopen_request_take()) {
            reopen_trace();
        }
        mark_trace_time();

        // Console: what it has brought, read once when the last read's characters are all taken,
        // then every command they hold, up to the turn's bound. A command that has come only in
        // part waits in the interpreter for the rest, and the links are served meanwhile.
        if (!source_buffered(input) && !input.closed && console_input_ready(console, wait)) {
            source_fill(input);
        }
        for (std::size_t commands = 0; commands < COMMANDS_PER_TURN; ++commands) {
            // Once the input has ended, what it left is finished (a number ends with the input,
            // as before), and then there is nothing more to take.
            if (input.closed && !source_buffered(input) && parse.step == CommandStep::START) {
                break;
            }
            const ConsoleCommand command = take_console_command(parse, msg, input, false);
            if (command.ask == ConsoleAsk::PENDING) {
                break;
            }
            do_console_command(command, line);
        }
        // A request that came while the operator was typing has abandoned the command.
        if (end_requested() != 0) {
            end_on_request(port, end_requested());
        }

        // Device: all it has brought, up to the turn's bound, each byte in the order it came. A
        // port that is away is not read: the device line looks for it.
        std::size_t count = 0;
        int read_error = 0;
        const PortRead read = line.state == LineState::OPEN
                                  ? device_port_read(port, wait, device_bytes, sizeof device_bytes, count, read_error)
                                  : PortRead::NONE;
        mark_trace_time();
        // What the port's receiver found wrong on the line meanwhile, said by the line at its pace.
        if (line.state == LineState::OPEN) {
            device_link_line_errors(line, monotonic_ms(), device_port_line_errors(port));
        }
        handle_device_read(link_state, line, read, device_bytes, count, read_error, monotonic_ms());

        // Controller: every datagram that waits, up to the turn's bound, after the device's bytes,
        // which came before them and so cannot answer a read among them.
        controller_receive(endpoint, wait, received);
        if (received.failed) {
            console_printf(ConsolePriority::ERR, TEXT_SOCKET_ERROR, received.error);
            end_trace(END_OUTPUT_BOUND_MS);
            console_output_finish(OUTPUT_UNBOUNDED);
            // The line is given back as it was found, as on a request to end.
            device_port_close(port);
            return EXIT_SOCKET;
        }
        const std::uint64_t now = monotonic_ms();
        mark_trace_time();
        controller_link_lost(link_state, received.dropped, now);
        const bool device_behind = read == PortRead::BYTES && count == sizeof device_bytes;
        const std::size_t handled =
            handle_datagrams(link_state, line, read_hold, received.datagrams, received.count, device_behind, now);
        controller_keep(endpoint, received, handled);
        controller_link_service(link_state, received.drained && handled == received.count, now);

        // The turn's frames to the line, its replies and alerts to the controller; a port to look
        // for.
        mark_trace_time();
        (void)device_link_service(line, monotonic_ms());
        controller_flush(endpoint);

        // The console first: a notice of dropped output that goes out now is in this turn's trace.
        console_output_flush();
        flush_trace();
    }
}
