#include "link/link.h"

#include "link/device_link.h"

namespace {

// A datagram must reach its operation byte to carry a frame.
constexpr std::size_t MIN_FRAME_DATAGRAM = 2;

void report_drop(const LinkState& link, std::size_t length, DropReason reason, std::uint32_t sender = 0,
                 std::uint8_t calculated = 0, std::uint8_t received = 0)
{
    LinkEvent event;
    event.kind = LinkEventKind::DATAGRAM_DROPPED;
    event.bytes = link.buffer_rx;
    event.count = length < LINK_BUFFER_SIZE ? length : LINK_BUFFER_SIZE;
    event.drop = reason;
    event.length = length;
    event.sender = sender;
    event.calculated = calculated;
    event.received = received;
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

}  // namespace

void handle_datagram(LinkState& link, DeviceLink& line, std::size_t length, std::uint32_t sender, std::uint64_t now)
{
    if (length > LINK_BUFFER_SIZE) {
        tell(link, NoticeKind::DATAGRAM_TOO_LONG);
        report_drop(link, length, DropReason::TOO_LONG);
        return;
    }
    Notice notice;
    if (!is_loopback(sender)) {
        // The endpoint is bound to 127.0.0.1, so this takes a forged or misrouted datagram;
        // only local programs may drive the device.
        notice.kind = NoticeKind::DATAGRAM_NOT_LOOPBACK;
        notice.sender = sender;
        tell_notice(link.out.notices, notice);
        report_drop(link, length, DropReason::NOT_LOOPBACK, sender);
        return;
    }
    const std::uint8_t calculated = link_checksum(link.buffer_rx);
    const std::uint8_t received = link.buffer_rx[0];
    if (calculated != received) {
        notice.kind = NoticeKind::WRONG_CHECKSUM;
        notice.calculated = calculated;
        notice.received = received;
        tell_notice(link.out.notices, notice);
        report_drop(link, length, DropReason::WRONG_CHECKSUM, sender, calculated, received);
        return;
    }
    if (length < MIN_FRAME_DATAGRAM) {
        // Its checksum holds only because the buffer was zero-filled: there is no frame in it.
        tell(link, NoticeKind::NO_OPERATION);
        report_drop(link, length, DropReason::NO_OPERATION, sender);
        return;
    }
    const std::size_t frame = frame_length(link.buffer_rx[1]);
    if (frame == 0) {
        // The console says nothing of these; only the trace records them.
        report_drop(link, length, DropReason::OPERATION_IGNORED, sender, 0, link.buffer_rx[1]);
        return;
    }
    device_link_send(line, LinkEventKind::CONTROLLER_FRAME, link.buffer_rx + 1, frame, now);
}

void handle_device_byte(LinkState& link, DeviceLink& line, std::uint8_t byte)
{
    if (byte == ALERT_BYTE) {
        tell(link, NoticeKind::ALERT);
        send_to_controller(link, byte);
        report_bytes(link, LinkEventKind::ALERT_SENT, link.buffer_tx, REPLY_DATAGRAM_SIZE);
    } else if (line.read_pending) {
        line.read_pending = false;
        send_to_controller(link, byte);
        report_bytes(link, LinkEventKind::REPLY_SENT, link.buffer_tx, REPLY_DATAGRAM_SIZE);
    } else {
        Notice notice;
        notice.kind = NoticeKind::DEVICE_BYTE;
        notice.byte = byte;
        tell_notice(link.out.notices, notice);
        report_bytes(link, LinkEventKind::BYTE_PRINTED, &byte, 1);
    }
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
