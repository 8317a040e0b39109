#pragma once

// What became of a datagram, a typed command or a device byte, and what happened to the line,
// as the core tells it to whoever keeps a record of the traffic (the entry program's trace).
// The record is handed in as an EventSink; the core calls nothing else to tell it.

#include <cstddef>
#include <cstdint>

#include "link/port_ops.h"

enum class LinkEventKind : std::uint8_t {
    CONTROLLER_FRAME,  // `bytes` is the frame a controller datagram hands the device's line
    OPERATOR_FRAME,    // `bytes` is the frame a typed command hands the device's line
    REPLY_SENT,        // `bytes` is the datagram that took a device byte to a waiting read, `answered`
    ALERT_SENT,        // `bytes` is the datagram that took an alert to the controller
    BYTE_PRINTED,      // `bytes` are device bytes printed on the console, in order: one read's between its other events
    DATAGRAM_DROPPED,  // `bytes` is what was received of a datagram not forwarded, for `drop`
    FRAME_DROPPED,     // `bytes` is a frame the line did not send whole, for `frame_drop`
    PORT_LOST,         // the port is gone (or, with --wait, not there at start); `error` and `loss` say how
    PORT_BACK,         // the port is open again and set up; no bytes
    DATAGRAMS_LOST,    // the system dropped `length` datagrams at the socket, its buffer full; no bytes
    LINE_ERRORS,       // the console was told of `line_errors` since its last such line; no bytes
    READ_EXPIRED,      // `bytes` is a controller read that had no answer within `waited_ms`: ended
};

// What found the port gone.
enum class PortLoss : std::uint8_t {
    READ,      // a read (on Win32 also reads that kept coming back empty)
    WRITE,     // a write
    AT_START,  // it was not there at start-up (--wait); the caller has said so
    FAILING,   // a run of failed reads whose errors are not a loss by themselves (FAILED_READS_LOST)
};

enum class DropReason : std::uint8_t {
    TOO_LONG,           // `length` is more than LINK_BUFFER_SIZE
    NOT_LOOPBACK,       // `sender` is outside 127.0.0.0/8
    WRONG_CHECKSUM,     // `calculated` is what its first byte, `received`, should have been
    NO_OPERATION,       // too short to hold an operation byte
    OPERATION_IGNORED,  // its operation byte, `received`, starts no frame
    TOO_OLD,            // it waited `waited_ms` at the socket, longer than a frame may wait
};

// Why the device's line did not send a frame (see link/device_link.h).
enum class FrameDrop : std::uint8_t {
    PORT_AWAY,     // the port was gone when the frame came, or went while it was queued
    QUEUE_FULL,    // the line held back so many frames that there was no room for it
    TOO_OLD,       // it waited longer than HELD_FRAME_MAX_AGE_MS for the line
    WRITE_FAILED,  // the line failed a write while it was queued; `error` says how
};

// The sizes of tables indexed by DropReason and by FrameDrop (the counts a record keeps by
// reason): one past the highest value each names, so that no reason indexes past its table. Each
// switch names every value of its enum and has no default, so that a value added and not named
// is a warning (-Wswitch, an error in a build with warnings as errors) here, and once named is
// counted.
[[nodiscard]] constexpr bool is_drop_reason(std::uint8_t value)
{
    switch (static_cast<DropReason>(value)) {
    case DropReason::TOO_LONG:
    case DropReason::NOT_LOOPBACK:
    case DropReason::WRONG_CHECKSUM:
    case DropReason::NO_OPERATION:
    case DropReason::OPERATION_IGNORED:
    case DropReason::TOO_OLD:
        return true;
    }
    return false;
}

[[nodiscard]] constexpr bool is_frame_drop(std::uint8_t value)
{
    switch (static_cast<FrameDrop>(value)) {
    case FrameDrop::PORT_AWAY:
    case FrameDrop::QUEUE_FULL:
    case FrameDrop::TOO_OLD:
    case FrameDrop::WRITE_FAILED:
        return true;
    }
    return false;
}

[[nodiscard]] constexpr std::size_t enum_table_size(bool (*named)(std::uint8_t))
{
    std::size_t size = 0;
    for (unsigned value = 0; value <= UINT8_MAX; ++value) {
        if (named(static_cast<std::uint8_t>(value))) {
            size = std::size_t{value} + 1;
        }
    }
    return size;
}

inline constexpr std::size_t DROP_REASON_COUNT = enum_table_size(is_drop_reason);
inline constexpr std::size_t FRAME_DROP_COUNT = enum_table_size(is_frame_drop);

// A controller datagram as it was received, for a record that keeps datagrams whole (the
// capture): what the controller sent, where from. The trace shows `bytes` only.
struct DatagramSeen {
    const std::uint8_t* bytes = nullptr;  // what was received of it, `count` bytes; valid for the call only
    std::size_t count = 0;
    std::size_t length = 0;        // as sent: more than `count` when it did not fit the buffer
    std::uint32_t sender = 0;      // IPv4, host byte order
    std::uint16_t sender_port = 0;
};

// A frame is told of as it is handed to the device's line, before the line takes it; one that
// the line then drops is told of again, as FRAME_DROPPED. Every other event is told of after
// the action it reports.
struct LinkEvent {
    LinkEventKind kind = LinkEventKind::CONTROLLER_FRAME;
    const std::uint8_t* bytes = nullptr;  // valid for the call only
    std::size_t count = 0;                // of `bytes`
    // DATAGRAM_DROPPED only.
    DropReason drop = DropReason::TOO_LONG;
    std::size_t length = 0;    // as sent: more than `count` when it did not fit the buffer; DATAGRAMS_LOST: how many
    std::uint32_t sender = 0;  // IPv4, host byte order
    std::uint8_t calculated = 0;
    std::uint8_t received = 0;
    long waited_ms = 0;  // TOO_OLD, READ_EXPIRED, and REPLY_SENT: how long its read waited
    // FRAME_DROPPED only.
    FrameDrop frame_drop = FrameDrop::PORT_AWAY;
    // PORT_LOST, and FRAME_DROPPED for WRITE_FAILED: the platform's error number.
    int error = 0;
    PortLoss loss = PortLoss::READ;  // PORT_LOST only
    LineErrors line_errors;          // LINE_ERRORS only
    // REPLY_SENT only: the frame of the read it answered (`answered_count` bytes, valid for the
    // call only), and how many reads waited for their answers when it came, that one among them.
    // A record names the read only when more than one waited: one read at a time is the one its
    // record showed last.
    const std::uint8_t* answered = nullptr;
    std::size_t answered_count = 0;
    std::size_t reads_waiting = 0;
    // DATAGRAM_DROPPED, and CONTROLLER_FRAME: the datagram that carried the frame. Empty for
    // everything else.
    DatagramSeen datagram;
};

// Whoever keeps the record: `record` is called once for each event, with `context`. It does
// nothing the core depends on. With no `record`, events are let go.
struct EventSink {
    void (*record)(void* context, const LinkEvent& event) = nullptr;
    void* context = nullptr;
};

inline void tell_event(const EventSink& sink, const LinkEvent& event)
{
    if (sink.record != nullptr) {
        sink.record(sink.context, event);
    }
}
