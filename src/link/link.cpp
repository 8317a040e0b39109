#include "link/link.h"

#include <initializer_list>

#include "link/device_link.h"

namespace {

// A datagram must reach its operation byte to carry a frame.
constexpr std::size_t MIN_FRAME_DATAGRAM = 2;

DatagramSeen seen(const ReceivedDatagram& datagram)
{
    DatagramSeen what;
    what.bytes = datagram.buffer;
    what.count = datagram.length < LINK_BUFFER_SIZE ? datagram.length : LINK_BUFFER_SIZE;
    what.length = datagram.length;
    what.sender = datagram.sender;
    what.sender_port = datagram.sender_port;
    return what;
}

void report_drop(const LinkState& link, const ReceivedDatagram& datagram, DropReason reason,
                 std::uint8_t calculated = 0, std::uint8_t received = 0)
{
    const std::size_t length = datagram.length;
    LinkEvent event;
    event.kind = LinkEventKind::DATAGRAM_DROPPED;
    event.bytes = datagram.buffer;
    event.count = length < LINK_BUFFER_SIZE ? length : LINK_BUFFER_SIZE;
    event.drop = reason;
    event.length = length;
    event.sender = reason == DropReason::TOO_LONG ? 0 : datagram.sender;
    event.calculated = calculated;
    event.received = received;
    event.waited_ms = reason == DropReason::TOO_OLD ? datagram.waited_ms : 0;
    event.datagram = seen(datagram);
    tell_event(link.out.events, event);
}

void report_bytes(const LinkState& link, LinkEventKind kind, const std::uint8_t* bytes, std::size_t count)
{
    LinkEvent event;
    event.kind = kind;
    event.bytes = bytes;
    event.count = count;
    tell_event(link.out.events, event);
}

void tell(const LinkState& link, NoticeKind kind)
{
    Notice notice;
    notice.kind = kind;
    tell_notice(link.out.notices, notice);
}

void count_drops(DropTally& tally, unsigned long count, std::uint64_t now)
{
    if (count == 0) {
        return;
    }
    if (tally.count == 0) {
        tally.since = now;
    }
    tally.count += count;
}

void say_drops_when_due(const LinkState& link, DropTally& tally, NoticeKind kind, bool drained, std::uint64_t now)
{
    if (tally.count == 0 || (!drained && now - tally.since < DATAGRAM_DROPS_REPORT_MS)) {
        return;
    }
    Notice notice;
    notice.kind = kind;
    notice.frames = tally.count;
    tell_notice(link.out.notices, notice);
    tally.count = 0;
}

// The printed bytes of a read told to the record as one event: a run of them in the read's
// buffer, from `start`, told before any other event of the read that comes after it.
struct PrintedRun {
    const std::uint8_t* start = nullptr;
    std::size_t count = 0;
};

void tell_printed(const LinkState& link, PrintedRun& run)
{
    if (run.count != 0) {
        report_bytes(link, LinkEventKind::BYTE_PRINTED, run.start, run.count);
        run.count = 0;
    }
}

// The device-byte rule once the reads' bounds have been looked at (handle_device_byte): an alert
// goes to the controller; any other byte answers the oldest read waiting, sent to the controller
// as its reply, or printed when that read was typed at the console or none waits. `at` is the
// byte in its read's buffer: a printed one joins `run`, which the record is told of before any
// other event.
void route_device_byte(LinkState& link, DeviceLink& line, const std::uint8_t* at, PrintedRun& run, std::uint64_t now)
{
    WaitingRead read;
    std::size_t waiting = 0;
    const std::uint8_t byte = *at;
    if (byte == ALERT_BYTE) {
        tell_printed(link, run);
        tell(link, NoticeKind::ALERT);
        send_to_controller(link, byte);
        report_bytes(link, LinkEventKind::ALERT_SENT, link.buffer_tx, REPLY_DATAGRAM_SIZE);
    } else if (device_link_take_read(line, read, waiting) && !read.typed) {
        tell_printed(link, run);
        send_to_controller(link, byte);
        LinkEvent event;
        event.kind = LinkEventKind::REPLY_SENT;
        event.bytes = link.buffer_tx;
        event.count = REPLY_DATAGRAM_SIZE;
        event.answered = read.frame;
        event.answered_count = sizeof read.frame;
        event.reads_waiting = waiting;
        event.waited_ms = now > read.since ? static_cast<long>(now - read.since) : 0;
        tell_event(link.out.events, event);
    } else {
        // No read waits, or the oldest was typed at the console: its answer is the operator's.
        Notice notice;
        notice.kind = NoticeKind::DEVICE_BYTE;
        notice.byte = byte;
        tell_notice(link.out.notices, notice);
        if (run.count == 0) {
            run.start = at;
        }
        ++run.count;
    }
}

}  // namespace

void handle_datagram(LinkState& link, DeviceLink& line, const ReceivedDatagram& datagram, std::uint64_t now)
{
    const std::size_t length = datagram.length;
    const std::uint8_t* buffer = datagram.buffer;
    if (datagram.waited_ms > static_cast<long>(HELD_FRAME_MAX_AGE_MS)) {
        // Whoever sent it has stopped waiting for its effect, as for a frame the line held back
        // that long: a device is better told nothing than told old news.
        count_drops(link.too_old, 1, now);
        report_drop(link, datagram, DropReason::TOO_OLD);
        return;
    }
    if (length > LINK_BUFFER_SIZE) {
        tell(link, NoticeKind::DATAGRAM_TOO_LONG);
        report_drop(link, datagram, DropReason::TOO_LONG);
        return;
    }
    Notice notice;
    if (!is_loopback(datagram.sender)) {
        // The endpoint is bound to 127.0.0.1, so this takes a forged or misrouted datagram;
        // only local programs may drive the device.
        notice.kind = NoticeKind::DATAGRAM_NOT_LOOPBACK;
        notice.sender = datagram.sender;
        tell_notice(link.out.notices, notice);
        report_drop(link, datagram, DropReason::NOT_LOOPBACK);
        return;
    }
    const std::uint8_t calculated = link_checksum(buffer);
    const std::uint8_t received = buffer[0];
    if (calculated != received) {
        notice.kind = NoticeKind::WRONG_CHECKSUM;
        notice.calculated = calculated;
        notice.received = received;
        tell_notice(link.out.notices, notice);
        report_drop(link, datagram, DropReason::WRONG_CHECKSUM, calculated, received);
        return;
    }
    if (length < MIN_FRAME_DATAGRAM) {
        // Its checksum holds only because the buffer was zero-filled: there is no frame in it.
        tell(link, NoticeKind::NO_OPERATION);
        report_drop(link, datagram, DropReason::NO_OPERATION);
        return;
    }
    const std::size_t frame = frame_length(buffer[1]);
    if (frame == 0) {
        // The console says nothing of these; only the trace records them.
        report_drop(link, datagram, DropReason::OPERATION_IGNORED, 0, buffer[1]);
        return;
    }
    device_link_send(line, LinkEventKind::CONTROLLER_FRAME, buffer + 1, frame, now, seen(datagram));
}

void controller_link_lost(LinkState& link, unsigned long count, std::uint64_t now)
{
    if (count == 0) {
        return;
    }
    count_drops(link.lost, count, now);
    LinkEvent event;
    event.kind = LinkEventKind::DATAGRAMS_LOST;
    event.length = count;
    tell_event(link.out.events, event);
}

void controller_link_service(LinkState& link, bool drained, std::uint64_t now)
{
    say_drops_when_due(link, link.lost, NoticeKind::DATAGRAMS_LOST, drained, now);
    say_drops_when_due(link, link.too_old, NoticeKind::DATAGRAMS_TOO_OLD, drained, now);
}

long controller_link_due_ms(const LinkState& link, std::uint64_t now)
{
    long due = -1;
    for (const DropTally* tally : {&link.lost, &link.too_old}) {
        if (tally->count == 0) {
            continue;
        }
        const std::uint64_t at = tally->since + DATAGRAM_DROPS_REPORT_MS;
        const long left = at > now ? static_cast<long>(at - now) : 0;
        if (due < 0 || left < due) {
            due = left;
        }
    }
    return due;
}

void handle_device_byte(LinkState& link, DeviceLink& line, std::uint8_t byte, std::uint64_t now)
{
    device_link_expire_reads(line, now);
    PrintedRun run;
    route_device_byte(link, line, &byte, run, now);
    tell_printed(link, run);
}

void handle_device_read(LinkState& link, DeviceLink& line, PortRead read, const std::uint8_t* bytes,
                        std::size_t count, int error, std::uint64_t now)
{
    switch (read) {
    case PortRead::FAILED:
        // The first said at once, the rest counted: a port that fails every read says so in a
        // line every few seconds, not a hundred a second.
        device_link_read_failed(line, now, error);
        break;
    case PortRead::LOST:
        // Said once, by the line: the port is closed now and looked for until it is back. A write
        // that finds it gone takes the same way, in device_link_service.
        device_link_lost(line, now, error, PortLoss::READ);
        break;
    case PortRead::BYTES: {
        device_link_read_worked(line);
        // The bounds are looked at once for the read's bytes, not once a byte: they share `now`,
        // and routing a byte never adds a read waiting (only the line's drain does) nor moves
        // one's start, so after the first look every later one finds the same (each read ended,
        // or still within its bound). A byte that answers the oldest read takes it, as before.
        if (count > 0) {
            device_link_expire_reads(line, now);
        }
        // The printed bytes between the read's other events are told to the record as one event
        // each, not one a byte.
        PrintedRun run;
        for (std::size_t i = 0; i < count; ++i) {
            route_device_byte(link, line, bytes + i, run, now);
        }
        tell_printed(link, run);
        break;
    }
    case PortRead::NONE:
        break;
    }
}

std::size_t handle_datagrams(LinkState& link, DeviceLink& line, ReadHold& hold, const ReceivedDatagram* datagrams,
                             std::size_t count, bool device_behind, std::uint64_t now)
{
    const bool holding = device_behind && hold.turns < READ_HOLD_TURNS;
    std::size_t handled = 0;
    for (; handled < count; ++handled) {
        if (holding && datagram_may_read(datagrams[handled])) {
            break;
        }
        handle_datagram(link, line, datagrams[handled], now);
    }
    hold.turns = handled < count ? hold.turns + 1 : 0;
    return handled;
}

void send_to_controller(LinkState& link, std::uint8_t device_byte)
{
    if (link.last_reply_byte != device_byte) {
        link.last_reply_checksum = datagram_checksum(&device_byte, 1);
        link.last_reply_byte = device_byte;
    }
    link.buffer_tx[0] = link.last_reply_checksum;
    link.buffer_tx[1] = device_byte;
    const ControllerOut& controller = link.out.controller;
    if (controller.send != nullptr) {
        controller.send(controller.context, link.buffer_tx, REPLY_DATAGRAM_SIZE);
    }
}
