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
// return, and the reads that wait for their answers, which a loss forgets. It drives the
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

// The reads that wait for their answers at once. A read waits no longer than a frame may wait for
// the line (READ_ANSWER_BOUND_MS and HELD_FRAME_MAX_AGE_MS are both a second), so the reads that
// wait are those still queued, DEVICE_QUEUE_FRAMES at most, and those the line took within the
// last second: at 115 200 bits per second 3 840 read frames, and what the port's driver holds
// besides, a few KiB. 8 192 hold them all, 128 KiB. A read that finds them full (a driver that
// takes far more than its line carries) is not sent: it is dropped as one that finds the queue
// full, counted and said with the frames the line held back, as its answer could only be taken
// for another read's.
inline constexpr std::size_t READS_WAITING_MAX = 8192;
inline constexpr std::size_t READ_FRAME_BYTES = frame_length(OP_READ);
// The bytes the line carries in a second: ten bits a byte at 115 200 bits per second (8N1).
inline constexpr std::size_t LINE_BYTES_PER_SECOND = 115200 / 10;
static_assert(READS_WAITING_MAX >= DEVICE_QUEUE_FRAMES + LINE_BYTES_PER_SECOND / READ_FRAME_BYTES,
              "every read the queue holds and the line carries within a second has room to wait");

enum class LineState { OPEN, LOST, REOPENING };

// A read handed to the line whose answer has not come yet. The device answers reads in the order
// it is sent them, with one byte that says nothing of which read it answers, so each answer is
// the oldest waiting read's.
struct WaitingRead {
    std::uint64_t since = 0;  // when its frame was handed to the line
    std::uint8_t frame[READ_FRAME_BYTES] = {};
    // Typed at the console: its answer is printed, as it always was, and its end with no answer
    // is no record's, as a typed read never had one; it keeps its place among the controller's.
    bool typed = false;
};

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
    // The reads waiting for their answers, oldest first: a ring of `reads_count` from
    // `reads_head`. Each device byte that is no alert answers the oldest. All are forgotten when
    // the port is lost or opened again, as their answers cannot come any more; each is ended once
    // it has waited longer than READ_ANSWER_BOUND_MS, and one the open line drops unsent (its
    // queue full, a failed write) does not wait, as the device never sees it. All wait the same
    // bound from times that do not go back, so the one that ends is always the oldest, and the
    // others keep their places.
    WaitingRead reads[READS_WAITING_MAX];
    std::size_t reads_head = 0;
    std::size_t reads_count = 0;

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
    // The run of failed reads going on: how many, since when, and the last one's time. A read
    // that brings bytes ends it, and so does a pause of FAILURE_RUN_GAP_MS between failures.
    unsigned long failure_run = 0;
    std::uint64_t failure_run_since = 0;
    std::uint64_t last_failure_at = 0;
    // Line errors handed up by the port, said at the same pace; those not said yet.
    ReportPace line_error_pace;
    LineErrors line_errors_untold;
};

// Starts the link on the port behind `port`, which its `open` has just opened as `name` with
// `options` (or failed to: device_link_lost follows).
void device_link_start(DeviceLink& link, const char* name, const LineOptions& options, const PortOps& port,
                       const EventSink& events, const NoticeSink& notices);

// Tells the record of `frame` as `origin` (CONTROLLER_FRAME or OPERATOR_FRAME) and queues it;
// device_link_service offers the line the turn's frames together. A frame of 1 to DEVICE_FRAME_MAX
// bytes that finds the queue full, or the port away, is dropped whole and counted; a read (either
// origin) that is queued waits for its answer from `now`, after the reads already waiting, and so
// does one that finds the port away, as the one pending read always did (no answer can come
// meanwhile, and the port's return forgets it). A read that finds READS_WAITING_MAX waiting does
// not wait: with the port open it is dropped as one that finds the queue full. `datagram`, for a controller's frame, is the datagram that
// carried it, told with the frame.
void device_link_send(DeviceLink& link, LinkEventKind origin, const std::uint8_t* frame, std::size_t length,
                      std::uint64_t now, const DatagramSeen& datagram = DatagramSeen{});

// A read (`loss` READ) found the port gone (the adapter pulled out, the device powered off),
// `error` being the platform's error number that said so: says so once (the PORT_LOST notice),
// closes it, drops what was queued, forgets the reads waiting and tries to open the port again at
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
// port fails. Whatever the error, a run of them is the port lost: FAILED_READS_LOST in a row, or
// FAILING_LOST_MS of nothing but failures, is taken as device_link_lost takes a loss (FAILING):
// said once, the port closed, looked for and opened again. Failures in a row are those with no
// read of bytes between them and no pause of FAILURE_RUN_GAP_MS, the port's failing bound being
// milliseconds: a port that fails once in a while and works between is not failing.
void device_link_read_failed(DeviceLink& link, std::uint64_t now, int error);
inline constexpr unsigned long FAILED_READS_LOST = 20;
inline constexpr std::uint64_t FAILING_LOST_MS = 2000;
inline constexpr std::uint64_t FAILURE_RUN_GAP_MS = 1000;

// A read brought bytes: the port works, and a run of failures is over.
inline void device_link_read_worked(DeviceLink& link)
{
    link.failure_run = 0;
}

// The port's receiver found `errors` (line noise, a wrong speed, bytes lost to an overrun): said
// at once the first time, then added up and said at most every REPORT_PACE_MS while they go on
// (LINE_ERRORS, as a notice and as an event for the record).
void device_link_line_errors(DeviceLink& link, std::uint64_t now, const LineErrors& errors);

// Ends each waiting read that has waited for its answer longer than READ_ANSWER_BOUND_MS at `now`,
// each alone, the others keeping their places: a controller's is told to the record
// (READ_EXPIRED, with the read's frame), a typed one ends unsaid. The device-byte rule calls it
// before it routes a byte, and device_link_service once a turn, so that a read with no answer ends
// when its time is up, whether a byte comes or not.
void device_link_expire_reads(DeviceLink& link, std::uint64_t now);

// The oldest waiting read, taken out as answered, into `read`; `waiting` is how many waited, it
// among them. False, and nothing changed, when none waits.
[[nodiscard]] bool device_link_take_read(DeviceLink& link, WaitingRead& read, std::size_t& waiting);

// How many reads wait for their answers.
[[nodiscard]] inline std::size_t device_link_reads_waiting(const DeviceLink& link)
{
    return link.reads_count;
}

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
// port, the oldest read to end, a report of drops, failed reads or line errors), or -1 for nothing. Frames that grow too old while the line is held
// need no wake-up of their own: any turn drops them, and the line taking bytes again brings one.
[[nodiscard]] long device_link_due_ms(const DeviceLink& link, std::uint64_t now);
