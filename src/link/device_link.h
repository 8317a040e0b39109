#pragma once

// The device side of the bridge as a link that outlives its port: frames queued whole on their
// way to the line, the line lost and found again, and what is dropped meanwhile, counted and
// said on the console in a bounded number of lines.
//
//   OPEN       the port is open; queued frames drain as the line takes them
//   LOST       a read or a write found the port gone: it is closed, and opened again at once
//   REOPENING  it could not be opened again: tried again every REOPEN_INTERVAL_MS
//
// The line is the one owner of the device side: the frames on their way out, the port's loss and
// return, and the controller read that waits for its reply, which a loss forgets. It drives the
// port through the operations handed in (link/port_ops.h), and tells what it does through the
// sinks handed in (link/link_event.h, link/notice.h).
//
// Time is given by the caller as a monotonic count of milliseconds, so that the rules here
// depend on no clock of their own.

#include <cstddef>
#include <cstdint>

#include "link/link_codes.h"
#include "link/link_event.h"
#include "link/notice.h"
#include "link/port_ops.h"
#include "link/report_pace.h"

// Frames waiting for the line. A frame waiting longer than HELD_FRAME_MAX_AGE_MS is not sent any
// more: whoever sent it (a controller's read gives up after about a second) has stopped waiting
// for its effect, and a device that takes commands a second late is better told nothing than
// told old news. At 115 200 bits per second the line takes about 11 500 bytes a second, 2 880
// set frames: 4 096 frames hold more than the line can carry within the age bound, so the
// queue's room is never what drops a frame that could still be sent in time. 64 KiB in all.
inline constexpr std::size_t DEVICE_QUEUE_FRAMES = 4096;
inline constexpr std::uint64_t HELD_FRAME_MAX_AGE_MS = 1000;

// How often a port that is away is looked for: soon enough that a device back at its name is
// found within a second, seldom enough that looking costs nothing.
inline constexpr std::uint64_t REOPEN_INTERVAL_MS = 500;

// While a line stays held back, the frames dropped for it are said at most this often.
inline constexpr std::uint64_t HELD_BACK_REPORT_MS = 10000;

// The most bytes offered to the line in one write.
inline constexpr std::size_t DRAIN_BATCH = 256;

enum class LineState { OPEN, LOST, REOPENING };

struct QueuedFrame {
    std::uint64_t queued_at = 0;
    std::uint8_t bytes[DEVICE_FRAME_MAX] = {};
    std::uint8_t length = 0;
};

struct DeviceLink {
    const char* port_name = nullptr;
    LineOptions options;
    PortOps port;
    EventSink events;
    NoticeSink notices;
    LineState state = LineState::OPEN;
    // A controller read has been sent and its reply is the next device byte that is no alert.
    // Forgotten when the port is lost or opened again: that reply cannot come any more; and
    // ended once it has waited longer than READ_ANSWER_BOUND_MS.
    bool read_pending = false;
    // When the pending read was handed to the line, and its frame.
    std::uint64_t read_since = 0;
    std::uint8_t read_frame[DEVICE_FRAME_MAX] = {};

    // A ring of `count` frames from `head`; the head frame's first `head_taken` bytes are on the
    // line already.
    QueuedFrame frames[DEVICE_QUEUE_FRAMES];
    std::size_t head = 0;
    std::size_t count = 0;
    std::size_t head_taken = 0;

    // Frames dropped because the line held them back (queue full, too old, a failed write) and
    // not yet said; since when.
    unsigned long held_back_dropped = 0;
    std::uint64_t held_back_since = 0;
    // Frames dropped while the port is away, said when it returns.
    unsigned long away_dropped = 0;
    // Since the port was lost: a reopening's refused settings have been said; why the port cannot
    // be had has been said, and what it was; another device at the port's name has been said.
    bool refusal_said = false;
    bool waiting_said = false;
    PortUnavailable waiting_reason = PortUnavailable::OTHER;
    bool stranger_said = false;
    std::uint64_t next_attempt = 0;

    // Reads that failed with the port still there, said at the pace of link/report_pace.h; the
    // last one's error number.
    ReportPace read_failures;
    int last_read_error = 0;
    // Line errors handed up by the port, said at the same pace; those not said yet.
    ReportPace line_error_pace;
    LineErrors line_errors_untold;
};

// Starts the link on the port behind `port`, which its `open` has just opened as `name` with
// `options` (or failed to: device_link_lost follows).
void device_link_start(DeviceLink& link, const char* name, const LineOptions& options, const PortOps& port,
                       const EventSink& events, const NoticeSink& notices);

// Tells the record of `frame` as `origin` (CONTROLLER_FRAME or OPERATOR_FRAME) and queues it;
// device_link_service offers the line the turn's frames together. A frame of 1 to DEVICE_FRAME_MAX bytes that finds the queue
// full, or the port away, is dropped whole and counted; a controller read sets read_pending, and
// its wait for the answer starts at `now` (a second read starts it anew). `datagram`, for a
// controller's frame, is the datagram that carried it, told with the frame.
void device_link_send(DeviceLink& link, LinkEventKind origin, const std::uint8_t* frame, std::size_t length,
                      std::uint64_t now, const DatagramSeen& datagram = DatagramSeen{});

// A read (`loss` READ) found the port gone (the adapter pulled out, the device powered off),
// `error` being the platform's error number that said so: says so once (the PORT_LOST notice),
// closes it, drops what was queued, forgets a pending read and tries to open the port again at
// the next device_link_service. A write that finds the port gone takes the same way from within
// device_link_service (`loss` WRITE). AT_START, for a port not there at start-up, says nothing of
// a loss: device_link_wait, which takes it, says that the port is waited for.
void device_link_lost(DeviceLink& link, std::uint64_t now, int error, PortLoss loss = PortLoss::READ);

// The port could not be opened at start-up (`failed`, OPEN_FAILED) and is to be waited for: says
// so, with why (PORT_WAITING), and looks for it from the next device_link_service on, as after a
// loss that is not said.
void device_link_wait(DeviceLink& link, std::uint64_t now, const PortOpenResult& failed);

// A read failed with `error`, the port still there: said the first time, then counted and said
// as a count at most every REPORT_PACE_MS (READ_FAILED, READ_FAILED_AGAIN), however often the
// port fails.
void device_link_read_failed(DeviceLink& link, std::uint64_t now, int error);

// The port's receiver found `errors` (line noise, a wrong speed, bytes lost to an overrun): said
// at once the first time, then added up and said at most every REPORT_PACE_MS while they go on
// (LINE_ERRORS, as a notice and as an event for the record).
void device_link_line_errors(DeviceLink& link, std::uint64_t now, const LineErrors& errors);

// Ends a pending controller read that has waited for its answer longer than READ_ANSWER_BOUND_MS
// at `now`: read_pending is cleared and the record told (READ_EXPIRED, with the read's frame).
// The device-byte rule calls it before it routes a byte, and device_link_service once a turn, so
// that a read with no answer ends when its time is up, whether a byte comes or not.
void device_link_expire_read(DeviceLink& link, std::uint64_t now);

enum class LineChange {
    NONE,
    REOPENED,  // the port is open again, its settings said as at start-up
};

// Once a turn, after its frames were queued: offers the line what is queued while open (a write
// that finds the port gone is a loss, as device_link_lost says), tries to open the port again
// when that is due (a port that cannot be had says why once, PORT_WAITING, and again when the
// reason changes; another device at its name is said once, NOT_THE_DEVICE, and left alone), ends
// a read that has waited too long for its answer, and says what was dropped, and the counts of
// failed reads and line errors, when that is due.
LineChange device_link_service(DeviceLink& link, std::uint64_t now);

// Whether the loop should wait for the line to take bytes.
[[nodiscard]] bool device_link_writing(const DeviceLink& link);

// Milliseconds until device_link_service has something to do on its own (an attempt to open the
// port, a read to end, a report of drops, failed reads or line errors), or -1 for nothing. Frames that grow too old while the line is held
// need no wake-up of their own: any turn drops them, and the line taking bytes again brings one.
[[nodiscard]] long device_link_due_ms(const DeviceLink& link, std::uint64_t now);
