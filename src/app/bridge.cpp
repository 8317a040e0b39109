#include "app/bridge.h"

#include <cstring>

#include "app/notices.h"
#include "app/texts.h"
#include "channels/console_output.h"
#include "channels/end_request.h"
#include "channels/monotonic_clock.h"
#include "channels/reopen_request.h"
#include "console/message.h"

namespace {

// What waits for the console at an end the program takes by itself: as long as it takes.
constexpr long OUTPUT_UNBOUNDED = -1;
// At an end within a bound, the console has this part of it (a quarter) to itself, after the
// records: a console that keeps up takes its 64 KiB in a few milliseconds.
constexpr long CONSOLE_END_SHARE = 4;

// The typed commands one turn serves from what the console's last read brought: a line holds
// one, a pasted block a few; each is served at once, and a longer paste goes on next turn, after
// the device and the controller.
constexpr std::size_t COMMANDS_PER_TURN = 16;

// What the operator is told of each record file, by RecordId: the failures, the resume, a link
// not followed.
struct RecordTexts {
    const char* write_failed;         // the error number, its reason
    const char* reopen_failed;        // the file, the reason, the error number
    const char* resumed;              // the file
    const char* not_followed;         // the file
    const char* resume_not_followed;  // the file
    const char* left_at_end;          // (none)
};
constexpr RecordTexts RECORD_TEXTS[] = {
    {TEXT_TRACE_WRITE_FAILED, TEXT_TRACE_REOPEN_FAILED, TEXT_TRACE_RESUMED, TEXT_TRACE_NOT_FOLLOWED,
     TEXT_TRACE_RESUME_NOT_FOLLOWED, TEXT_TRACE_LEFT_AT_END},
    {TEXT_CAPTURE_WRITE_FAILED, TEXT_CAPTURE_REOPEN_FAILED, TEXT_CAPTURE_RESUMED, TEXT_CAPTURE_NOT_FOLLOWED,
     TEXT_CAPTURE_RESUME_NOT_FOLLOWED, TEXT_CAPTURE_LEFT_AT_END},
};
static_assert(sizeof RECORD_TEXTS / sizeof RECORD_TEXTS[0] == RECORD_COUNT, "the texts of every record");

// Tells the operator, once, what happened to each record file; the bridge goes on.
void tell_records(const Records& records, const RecordsReport& report)
{
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        const RecordId id = static_cast<RecordId>(i);
        const int error = records_error(records, id);
        switch (report.outcomes[i]) {
        case RecordOutcome::DONE:
            break;
        case RecordOutcome::FAILED:
            console_printf(ConsolePriority::ERR, RECORD_TEXTS[i].write_failed, error, std::strerror(error));
            break;
        case RecordOutcome::REOPEN_FAILED:
            console_printf(ConsolePriority::ERR, RECORD_TEXTS[i].reopen_failed, records_path(records, id),
                           std::strerror(error), error);
            break;
        case RecordOutcome::RESUMED:
            console_printf(ConsolePriority::WARNING, RECORD_TEXTS[i].resumed, records_path(records, id));
            break;
        case RecordOutcome::NOT_FOLLOWED:
            console_printf(ConsolePriority::WARNING, RECORD_TEXTS[i].not_followed, records_path(records, id));
            break;
        case RecordOutcome::RESUME_NOT_FOLLOWED:
            console_printf(ConsolePriority::WARNING, RECORD_TEXTS[i].resume_not_followed, records_path(records, id));
            break;
        }
    }
}

// Tells the operator of each reader of the live view that joined or was refused; one that went
// goes without a word.
void tell_arrivals(const Records& records, const RecordsArrivals& arrivals)
{
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        if ((arrivals.joined & (std::uint32_t{1} << i)) != 0) {
            console_printf(ConsolePriority::INFO, TEXT_LIVE_JOINED, arrivals.joined_process[i],
                           static_cast<unsigned long>(records.live.socket.watching),
                           static_cast<unsigned long>(LIVE_READERS_MAX));
        }
    }
    for (std::size_t i = 0; i < arrivals.refused && i < LIVE_READERS_MAX; ++i) {
        console_printf(ConsolePriority::WARNING, TEXT_LIVE_REFUSED, arrivals.refused_process[i],
                       static_cast<unsigned long>(LIVE_READERS_MAX));
    }
}

void tell_operator(void*, const Notice& notice)
{
    print_notice(notice);
}

// Each channel names what it waits on; the line and the controller's drops say when they have
// something to do of their own. A command still buffered from the last line makes the wait only
// look, so that the rest of a line is served at once rather than when the operator next types.
void arm(Bridge& bridge)
{
    const std::uint64_t now = monotonic_ms();
    WaitSet& wait = bridge.wait;
    wait_set_begin(wait);
    wait_set_within(wait, device_link_due_ms(bridge.line, now));
    wait_set_within(wait, controller_link_due_ms(bridge.link, now));
    wait_set_within(wait, records_due_ms(bridge.records));
    controller_endpoint_arm(bridge.endpoint, wait);
    device_port_arm(bridge.port, wait, bridge.line.state == LineState::OPEN, device_link_writing(bridge.line));
    console_input_arm(bridge.console, wait, !bridge.input.closed);
    if (source_buffered(bridge.input)) {
        wait_set_within(wait, 0);
    }
    console_output_arm(wait);
    records_arm(bridge.records, wait);
}

// Does what the operator's command asked for: prints the help, or hands the frame to the line
// as the operator's.
void do_console_command(Bridge& bridge, const ConsoleCommand& command)
{
    switch (command.ask) {
    case ConsoleAsk::NOTHING:
    case ConsoleAsk::PENDING:
        break;
    case ConsoleAsk::HELP:
        console_print(TEXT_HELP_MENU);
        break;
    case ConsoleAsk::FRAME:
        device_link_send(bridge.line, LinkEventKind::OPERATOR_FRAME, command.frame, command.length, monotonic_ms());
        break;
    }
}

// Console: what it has brought, read once when the last read's characters are all taken, then
// every command they hold, up to the turn's bound. A command that has come only in part waits in
// the interpreter for the rest, and the links are served meanwhile.
void serve_console(Bridge& bridge)
{
    static const Message msg;
    CharSource& input = bridge.input;
    if (!source_buffered(input) && !input.closed && console_input_ready(bridge.console, bridge.wait)) {
        source_fill(input);
    }
    for (std::size_t commands = 0; commands < COMMANDS_PER_TURN; ++commands) {
        // Once the input has ended, what it left is finished (a number ends with the input, as
        // before), and then there is nothing more to take.
        if (input.closed && !source_buffered(input) && bridge.parse.step == CommandStep::START) {
            break;
        }
        const ConsoleCommand command = take_console_command(bridge.parse, msg, input, false);
        if (command.ask == ConsoleAsk::PENDING) {
            break;
        }
        do_console_command(bridge, command);
    }
}

// The device bytes this turn routes before the controller is served (turn_bounds.h): its whole
// bound, but while the controller is behind too, and the datagrams kept back are none of them
// waiting for the device's backlog, the share of the line the controller's batch takes.
std::size_t device_bound(const Bridge& bridge)
{
    const bool controller_behind = !bridge.received.drained && bridge.read_hold.turns == 0;
    return controller_behind ? DEVICE_BYTES_BESIDE_BACKLOG : DEVICE_BYTES_PER_TURN;
}

// Device: all it has brought, up to the turn's bound, each byte in the order it came. A port that
// is away is not read: the device line looks for it. True when the read stopped at its bound, so
// that more of the device's bytes may wait in the driver.
bool serve_device(Bridge& bridge)
{
    DeviceLink& line = bridge.line;
    std::size_t count = 0;
    int read_error = 0;
    const std::size_t bound = device_bound(bridge);
    const PortRead read =
        line.state == LineState::OPEN
            ? device_port_read(bridge.port, bridge.wait, bridge.device_bytes, bound, count, read_error)
            : PortRead::NONE;
    records_mark_time(bridge.records);
    // What the port's receiver found wrong on the line meanwhile, said by the line at its pace.
    if (line.state == LineState::OPEN) {
        device_link_line_errors(line, monotonic_ms(), device_port_line_errors(bridge.port));
    }
    handle_device_read(bridge.link, line, read, bridge.device_bytes, count, read_error, monotonic_ms());
    return read == PortRead::BYTES && count == bound;
}

// Controller: every datagram that waits, up to the turn's bound, after the device's bytes, which
// came before them and so cannot answer a read among them. False when the socket failed.
bool serve_controller(Bridge& bridge, bool device_behind)
{
    ReceiveBatch& received = bridge.received;
    controller_receive(bridge.endpoint, bridge.wait, received);
    if (received.failed) {
        return false;
    }
    const std::uint64_t now = monotonic_ms();
    records_mark_time(bridge.records);
    controller_link_lost(bridge.link, received.dropped, received.dropped_by_system ? LossCount::SYSTEM : LossCount::SOCKET,
                         now);
    const std::size_t handled =
        handle_datagrams(bridge.link, bridge.line, bridge.read_hold, received.datagrams, received.count, device_behind, now);
    controller_keep(bridge.endpoint, received, handled);
    controller_link_service(bridge.link, received.drained && handled == received.count, now);
    return true;
}

// What waits for the console first, so that a notice of dropped output that goes out now is in
// this turn's records; then the records, which a turn `behind` its links may keep for later.
void flush(Bridge& bridge, bool behind = false)
{
    console_output_flush();
    tell_records(bridge.records, records_flush(bridge.records, behind));
}

}  // namespace

bool bridge_open_records(Bridge& bridge, const RecordsSetup& setup, RecordId& failed, int& error)
{
    // SIGUSR1 would end the bridge otherwise, recorded or not (a postrotate script signals every
    // instance).
    reopen_request_catch();
    return records_open(bridge.records, setup, failed, error);
}

bool bridge_bind(Bridge& bridge, std::uint16_t listen_port, std::uint16_t reply_port)
{
    if (!controller_endpoint_open(bridge.endpoint, listen_port, reply_port)) {
        return false;
    }
    NoticeSink notices;
    notices.tell = tell_operator;
    bridge.link.out.controller = controller_out(bridge.endpoint);
    bridge.link.out.events = records_sink(bridge.records);
    bridge.link.out.notices = notices;
    return true;
}

PortOpenResult bridge_open_port(Bridge& bridge, const char* port_name, const LineOptions& options)
{
    bridge.checked_port.port = &bridge.port;
    const PortOpenResult opened = checked_port_open(bridge.checked_port, port_name, options);
    device_link_start(bridge.line, port_name, options, checked_port_ops(bridge.checked_port), bridge.link.out.events,
                      bridge.link.out.notices);
    // From here on, a request to end gives the line back first. Before the start-up lines, so
    // that whoever waits for them may end the bridge at once.
    end_request_catch();
    return opened;
}

void bridge_wait_for_port(Bridge& bridge, const PortOpenResult& opened)
{
    device_port_close(bridge.port);
    records_mark_time(bridge.records);
    device_link_wait(bridge.line, monotonic_ms(), opened);
}

void bridge_serve(Bridge& bridge)
{
    bridge.input = CharSource(console_read_into, &bridge.console);
    console_open(bridge.console);
    // What start-up recorded (a port waited for), before the first wait.
    flush(bridge);
}

TurnEnd bridge_turn(Bridge& bridge)
{
    if (end_requested() != 0) {
        return TurnEnd::END_REQUESTED;
    }
    arm(bridge);
    wait_set_run(bridge.wait);
    if (end_requested() != 0) {
        return TurnEnd::END_REQUESTED;
    }
    if (reopen_request_take()) {
        tell_records(bridge.records, records_reopen(bridge.records));
    }
    tell_arrivals(bridge.records, records_serve(bridge.records, bridge.wait));
    records_mark_time(bridge.records);
    serve_console(bridge);
    // A request that came while the operator was typing has abandoned the command.
    if (end_requested() != 0) {
        return TurnEnd::END_REQUESTED;
    }
    const bool device_behind = serve_device(bridge);
    if (!serve_controller(bridge, device_behind)) {
        console_printf(ConsolePriority::ERR, TEXT_SOCKET_ERROR, bridge.received.error);
        return TurnEnd::SOCKET_FAILED;
    }
    // The turn's frames to the line, its replies and alerts to the controller; a port to look for.
    records_mark_time(bridge.records);
    (void)device_link_service(bridge.line, monotonic_ms());
    controller_flush(bridge.endpoint);
    flush(bridge, device_behind || !bridge.received.drained);
    return TurnEnd::RUNNING;
}

void bridge_end(Bridge& bridge, long bound_ms, bool console_unbounded)
{
    // The line first, whatever the records and the console do next.
    device_port_close(bridge.port);
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms);
    // The records wait first, leaving the console its share at least: a reader that takes
    // nothing does not cost the operator the last lines.
    const RecordsReport report = records_end(bridge.records, bound_ms - bound_ms / CONSOLE_END_SHARE);
    tell_records(bridge.records, report);
    const std::uint64_t now = monotonic_ms();
    const long rest = now < deadline ? static_cast<long>(deadline - now) : 0;
    const bool console_taken = console_output_finish(console_unbounded ? OUTPUT_UNBOUNDED : rest);
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (report.left[i]) {
            (void)console_error_unwaited(ConsolePriority::WARNING, RECORD_TEXTS[i].left_at_end);
        }
    }
    if (!console_taken) {
        (void)console_error_unwaited(ConsolePriority::WARNING, TEXT_CONSOLE_LEFT_AT_END);
    }
}

void bridge_close_port(Bridge& bridge)
{
    device_port_close(bridge.port);
}

void bridge_close_records(Bridge& bridge, long bound_ms)
{
    records_close(bridge.records, bound_ms);
}
