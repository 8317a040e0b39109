#pragma once

// What the core has to tell the operator. The core says what happened, through the NoticeSink
// its caller hands in; the entry program decides the words and prints them, at once, before the
// core goes on.

#include <cstdint>

#include "link/link_event.h"
#include "link/port_ops.h"

enum class NoticeKind : std::uint8_t {
    DATAGRAM_TOO_LONG,      // a datagram of more than LINK_BUFFER_SIZE bytes was dropped
    DATAGRAM_NOT_LOOPBACK,  // a datagram from `sender`, outside 127.0.0.0/8, was dropped
    WRONG_CHECKSUM,         // a datagram whose first byte, `received`, should have been `calculated`
    NO_OPERATION,           // a datagram too short to hold an operation byte was dropped
    ALERT,                  // the device sent the alert byte
    DEVICE_BYTE,            // the device sent `byte`, which no controller read waits for
    PORT_OPENED,            // the port `port_name` opened again, set as `open.settings` say
    PORT_REFUSED,           // the port is there but refused its opening or settings, as `open` says
    PORT_WAITING,           // the port `port_name` cannot be had now, for `open.unavailable`: it is waited for
    NOT_THE_DEVICE,         // another device is at `port_name`, as `open` says: it is not taken
    TIMEOUTS_REFUSED,       // the driver refused the port's time-outs with `error`
    HELD_BACK_DROPPED,      // `frames` frames were dropped because the line held them back
    AWAY_DROPPING,          // frames for the device are dropped from now on, until the port is back
    AWAY_DROPPED,           // `frames` frames were dropped while the port was away
    DATAGRAMS_TOO_OLD,      // `frames` datagrams were dropped: they had waited longer than a frame may
    DATAGRAMS_LOST,         // the system dropped `frames` datagrams at the socket: the bridge fell behind
    PORT_LOST,              // a `loss` found the port gone, with `error`: said once per loss; FAILING after `frames` failed reads
    READ_FAILED,            // a read failed with `error`, the port still there
    READ_FAILED_AGAIN,      // `frames` more reads failed since that was said, the last with `error`
    LINE_ERRORS,            // the line's receiver found `line_errors` since the last such notice
};

struct Notice {
    NoticeKind kind = NoticeKind::ALERT;
    std::uint32_t sender = 0;  // IPv4, host byte order
    std::uint8_t calculated = 0;
    std::uint8_t received = 0;
    std::uint8_t byte = 0;
    unsigned long frames = 0;
    int error = 0;  // the platform's error number
    PortLoss loss = PortLoss::READ;
    LineErrors line_errors;
    PortOpenResult open;
    const char* port_name = "";  // valid for the call only; for PORT_OPENED, the name it was found at
};

// `tell` is called once for each notice, with `context`, at the point where the operator is to
// be told. With no `tell`, notices are let go.
struct NoticeSink {
    void (*tell)(void* context, const Notice& notice) = nullptr;
    void* context = nullptr;
};

inline void tell_notice(const NoticeSink& sink, const Notice& notice)
{
    if (sink.tell != nullptr) {
        sink.tell(sink.context, notice);
    }
}
