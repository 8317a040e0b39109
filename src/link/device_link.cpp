#include "link/device_link.h"

#include <cstring>
#include <initializer_list>

#include "link/link_codes.h"
#include "link/turn_bounds.h"

namespace {

QueuedFrame& head_frame(DeviceLink& link)
{
    return link.frames[link.head];
}

// Tells the record of the traffic of a frame the line will not send.
void report_dropped(const DeviceLink& link, const std::uint8_t* frame, std::size_t length, FrameDrop reason,
                    int error = 0)
{
    LinkEvent event;
    event.kind = LinkEventKind::FRAME_DROPPED;
    event.bytes = frame;
    event.count = length;
    event.frame_drop = reason;
    event.error = error;
    tell_event(link.events, event);
}

// The same for every frame queued, oldest first; the queue is emptied.
void drop_queued(DeviceLink& link, FrameDrop reason, int error = 0)
{
    for (std::size_t i = 0; i < link.count; ++i) {
        const QueuedFrame& frame = link.frames[(link.head + i) % DEVICE_QUEUE_FRAMES];
        report_dropped(link, frame.bytes, frame.length, reason, error);
    }
    link.count = 0;
    link.head_taken = 0;
}

void report_port(const DeviceLink& link, LinkEventKind kind, int error = 0)
{
    LinkEvent event;
    event.kind = kind;
    event.error = error;
    tell_event(link.events, event);
}

void pop_head(DeviceLink& link)
{
    link.head = (link.head + 1) % DEVICE_QUEUE_FRAMES;
    --link.count;
    link.head_taken = 0;
}

void count_held_back(DeviceLink& link, unsigned long frames, std::uint64_t now)
{
    if (frames == 0) {
        return;
    }
    if (link.held_back_dropped == 0) {
        link.held_back_since = now;
    }
    link.held_back_dropped += frames;
}

void say_held_back(DeviceLink& link)
{
    Notice notice;
    notice.kind = NoticeKind::HELD_BACK_DROPPED;
    notice.frames = link.held_back_dropped;
    tell_notice(link.notices, notice);
    link.held_back_dropped = 0;
}

// A burst of drops ends when the queue has emptied: the line keeps up again. One that goes on
// is said every HELD_BACK_REPORT_MS.
void say_held_back_when_due(DeviceLink& link, std::uint64_t now)
{
    if (link.held_back_dropped > 0 && (link.count == 0 || now - link.held_back_since >= HELD_BACK_REPORT_MS)) {
        say_held_back(link);
    }
}

WaitingRead& read_at(DeviceLink& link, std::size_t index)
{
    return link.reads[(link.reads_head + index) % READS_WAITING_MAX];
}

// `frame` waits for its answer from `now`, after the reads already waiting; the caller has seen
// that there is room.
void wait_for_answer(DeviceLink& link, const std::uint8_t* frame, std::size_t length, bool typed, std::uint64_t now)
{
    WaitingRead& read = read_at(link, link.reads_count);
    read.since = now;
    read.typed = typed;
    std::memset(read.frame, 0, sizeof read.frame);
    std::memcpy(read.frame, frame, length < sizeof read.frame ? length : sizeof read.frame);
    ++link.reads_count;
}

void forget_reads(DeviceLink& link)
{
    link.reads_head = 0;
    link.reads_count = 0;
}

// The queued reads the line drops unsent, `dropped` of them, are the newest that wait: the queue
// keeps the order frames were handed in, and a read waits from when it is queued. Those of them
// that no longer wait (ended or taken as answered) were the oldest, so no more than wait are
// taken from the newest end.
void forget_newest_reads(DeviceLink& link, std::size_t dropped)
{
    link.reads_count -= dropped < link.reads_count ? dropped : link.reads_count;
}

std::size_t queued_reads(const DeviceLink& link)
{
    std::size_t reads = 0;
    for (std::size_t i = 0; i < link.count; ++i) {
        reads += link.frames[(link.head + i) % DEVICE_QUEUE_FRAMES].bytes[0] == OP_READ ? 1 : 0;
    }
    return reads;
}

void count_away(DeviceLink& link, unsigned long frames)
{
    if (frames == 0) {
        return;
    }
    if (link.away_dropped == 0) {
        Notice notice;
        notice.kind = NoticeKind::AWAY_DROPPING;
        tell_notice(link.notices, notice);
    }
    link.away_dropped += frames;
}

// Offers the line the queued bytes, whole frames in order, the head frame's rest first; frames
// that waited too long and are not started yet are dropped on the way.
void drain(DeviceLink& link, std::uint64_t now)
{
    while (link.count > 0) {
        std::uint8_t batch[DRAIN_BATCH];
        std::size_t length = 0;
        std::size_t at = link.head;
        for (std::size_t i = 0; i < link.count; ++i) {
            QueuedFrame& frame = link.frames[at];
            const std::size_t skip = i == 0 ? link.head_taken : 0;
            if (skip == 0 && now - frame.queued_at > HELD_FRAME_MAX_AGE_MS) {
                break;
            }
            if (length + frame.length - skip > sizeof batch) {
                break;
            }
            std::memcpy(batch + length, frame.bytes + skip, frame.length - skip);
            length += frame.length - skip;
            at = (at + 1) % DEVICE_QUEUE_FRAMES;
        }
        if (length == 0) {
            // The head frame is too old and not started.
            report_dropped(link, head_frame(link).bytes, head_frame(link).length, FrameDrop::TOO_OLD);
            pop_head(link);
            count_held_back(link, 1, now);
            continue;
        }
        std::size_t taken = 0;
        int error = 0;
        const PortWrite wrote = link.port.write(link.port.port, batch, length, taken, error);
        if (wrote == PortWrite::LOST) {
            // The port is gone: the same loss as a read finds, said once; the read that would
            // have found it next is not made, the port being closed.
            device_link_lost(link, now, error, PortLoss::WRITE);
            return;
        }
        if (wrote == PortWrite::FAILED) {
            // A line that fails writes takes nothing queued; the reads among it will not be
            // answered, and must not take the answers of those sent before them.
            count_held_back(link, static_cast<unsigned long>(link.count), now);
            forget_newest_reads(link, queued_reads(link));
            drop_queued(link, FrameDrop::WRITE_FAILED, error);
            break;
        }
        const std::size_t offered_back = length - taken;
        while (taken > 0) {
            QueuedFrame& frame = head_frame(link);
            const std::size_t rest = frame.length - link.head_taken;
            if (taken < rest) {
                link.head_taken += taken;
                break;
            }
            taken -= rest;
            pop_head(link);
        }
        if (offered_back > 0) {
            // The line took less than it was offered: it is full for now.
            break;
        }
    }
    say_held_back_when_due(link, now);
}

void say_read_failures(const DeviceLink& link, unsigned long count)
{
    Notice notice;
    notice.kind = NoticeKind::READ_FAILED_AGAIN;
    notice.frames = count;
    notice.error = link.last_read_error;
    tell_notice(link.notices, notice);
}

void say_line_errors(DeviceLink& link)
{
    Notice notice;
    notice.kind = NoticeKind::LINE_ERRORS;
    notice.line_errors = link.line_errors_untold;
    tell_notice(link.notices, notice);
    LinkEvent event;
    event.kind = LinkEventKind::LINE_ERRORS;
    event.line_errors = link.line_errors_untold;
    tell_event(link.events, event);
    link.line_errors_untold = LineErrors{};
}

// The counts of failed reads and of line errors that wait for their line, once it is due.
void say_paced_when_due(DeviceLink& link, std::uint64_t now)
{
    unsigned long count = 0;
    if (pace_due(link.read_failures, now, count) == PaceStep::SAY_COUNT) {
        say_read_failures(link, count);
    }
    if (pace_due(link.line_error_pace, now, count) == PaceStep::SAY_COUNT) {
        say_line_errors(link);
    }
}

void attempt_open(DeviceLink& link, std::uint64_t now)
{
    const PortOpenResult opened = link.port.open(link.port.port, link.port_name, link.options);
    Notice notice;
    notice.open = opened;
    notice.port_name = opened.found_name != nullptr ? opened.found_name : link.port_name;
    if (opened.step == PortOpenStep::OPENED) {
        notice.kind = NoticeKind::PORT_OPENED;
        tell_notice(link.notices, notice);
        report_port(link, LinkEventKind::PORT_BACK);
        if (opened.timeouts_error != 0) {
            notice.kind = NoticeKind::TIMEOUTS_REFUSED;
            notice.error = opened.timeouts_error;
            tell_notice(link.notices, notice);
        }
        if (link.away_dropped > 0) {
            notice.kind = NoticeKind::AWAY_DROPPED;
            notice.frames = link.away_dropped;
            tell_notice(link.notices, notice);
            link.away_dropped = 0;
        }
        link.state = LineState::OPEN;
        // A read sent before the port went cannot be answered on the port that is back.
        forget_reads(link);
        return;
    }
    link.port.close(link.port.port);
    // Each is said once per loss, so that a port looked for every half second for hours says
    // what keeps it away in a line or two: why it cannot be had (again should that change: the
    // adapter is back but another program took it first); another device at its name; a port
    // that is there and refuses its settings.
    switch (opened.step) {
    case PortOpenStep::OPEN_FAILED:
        if (!link.waiting_said || opened.unavailable != link.waiting_reason) {
            notice.kind = NoticeKind::PORT_WAITING;
            tell_notice(link.notices, notice);
            link.waiting_said = true;
            link.waiting_reason = opened.unavailable;
        }
        break;
    case PortOpenStep::NOT_THE_DEVICE:
        if (!link.stranger_said) {
            notice.kind = NoticeKind::NOT_THE_DEVICE;
            tell_notice(link.notices, notice);
            link.stranger_said = true;
        }
        break;
    case PortOpenStep::GET_FAILED:
    case PortOpenStep::SET_FAILED:
        if (!link.refusal_said) {
            notice.kind = NoticeKind::PORT_REFUSED;
            tell_notice(link.notices, notice);
            link.refusal_said = true;
        }
        break;
    case PortOpenStep::OPENED:
        break;
    }
    link.state = LineState::REOPENING;
    link.next_attempt = now + REOPEN_INTERVAL_MS;
}

}  // namespace

void device_link_start(DeviceLink& link, const char* name, const LineOptions& options, const PortOps& port,
                       const EventSink& events, const NoticeSink& notices)
{
    link.port_name = name;
    link.options = options;
    link.port = port;
    link.events = events;
    link.notices = notices;
    forget_reads(link);
    link.state = LineState::OPEN;
    link.head = 0;
    link.count = 0;
    link.head_taken = 0;
    link.held_back_dropped = 0;
    link.away_dropped = 0;
    link.refusal_said = false;
    link.waiting_said = false;
    link.stranger_said = false;
    link.read_failures = ReportPace{};
    link.last_read_error = 0;
    link.line_error_pace = ReportPace{};
    link.line_errors_untold = LineErrors{};
}

void device_link_send(DeviceLink& link, LinkEventKind origin, const std::uint8_t* frame, std::size_t length,
                      std::uint64_t now, const DatagramSeen& datagram)
{
    if (length == 0 || length > DEVICE_FRAME_MAX) {
        return;
    }
    // Told first: a frame the line drops at once is told of again, after this.
    LinkEvent event;
    event.kind = origin;
    event.bytes = frame;
    event.count = length;
    event.datagram = datagram;
    tell_event(link.events, event);
    if (link.state == LineState::OPEN && link.count == DEVICE_QUEUE_FRAMES) {
        // Drain first: the line may have room by now, or be found gone.
        drain(link, now);
    }
    const bool read = frame[0] == OP_READ;
    const bool typed = origin == LinkEventKind::OPERATOR_FRAME;
    const bool room_to_wait = link.reads_count < READS_WAITING_MAX;
    if (link.state != LineState::OPEN) {
        count_away(link, 1);
        report_dropped(link, frame, length, FrameDrop::PORT_AWAY);
        if (read && room_to_wait) {
            wait_for_answer(link, frame, length, typed, now);
        }
        return;
    }
    if (link.count == DEVICE_QUEUE_FRAMES || (read && !room_to_wait)) {
        count_held_back(link, 1, now);
        report_dropped(link, frame, length, FrameDrop::QUEUE_FULL);
        return;
    }
    if (read) {
        wait_for_answer(link, frame, length, typed, now);
    }
    QueuedFrame& slot = link.frames[(link.head + link.count) % DEVICE_QUEUE_FRAMES];
    slot.queued_at = now;
    slot.length = static_cast<std::uint8_t>(length);
    std::memcpy(slot.bytes, frame, length);
    ++link.count;
    // The line is offered the turn's frames together, by device_link_service at the turn's end.
}

void device_link_lost(DeviceLink& link, std::uint64_t now, int error, PortLoss loss)
{
    link.port.close(link.port.port);
    forget_reads(link);
    LinkEvent event;
    event.kind = LinkEventKind::PORT_LOST;
    event.error = error;
    event.loss = loss;
    tell_event(link.events, event);
    // Failed reads not said yet are said before the loss they may have led up to.
    if (link.read_failures.untold > 0) {
        say_read_failures(link, link.read_failures.untold);
        link.read_failures.untold = 0;
    }
    if (loss != PortLoss::AT_START) {
        Notice notice;
        notice.kind = NoticeKind::PORT_LOST;
        notice.error = error;
        notice.loss = loss;
        notice.frames = loss == PortLoss::FAILING ? link.failure_run : 0;
        tell_notice(link.notices, notice);
    }
    link.failure_run = 0;
    // What the line held back before is said apart from what the port's absence drops.
    if (link.held_back_dropped > 0) {
        say_held_back(link);
    }
    count_away(link, static_cast<unsigned long>(link.count));
    drop_queued(link, FrameDrop::PORT_AWAY);
    link.state = LineState::LOST;
    link.refusal_said = false;
    link.waiting_said = false;
    link.stranger_said = false;
    link.next_attempt = now;
}

void device_link_wait(DeviceLink& link, std::uint64_t now, const PortOpenResult& failed)
{
    device_link_lost(link, now, failed.error, PortLoss::AT_START);
    Notice notice;
    notice.kind = NoticeKind::PORT_WAITING;
    notice.open = failed;
    notice.port_name = link.port_name;
    tell_notice(link.notices, notice);
    link.waiting_said = true;
    link.waiting_reason = failed.unavailable;
}

void device_link_read_failed(DeviceLink& link, std::uint64_t now, int error)
{
    if (link.failure_run == 0 || now - link.last_failure_at >= FAILURE_RUN_GAP_MS) {
        link.failure_run = 0;
        link.failure_run_since = now;
    }
    ++link.failure_run;
    link.last_failure_at = now;
    if (link.failure_run >= FAILED_READS_LOST ||
        (link.failure_run > 1 && now - link.failure_run_since >= FAILING_LOST_MS)) {
        // Said as the failures' count first (device_link_lost), then as the loss they amount to.
        link.last_read_error = error;
        ++link.read_failures.untold;
        device_link_lost(link, now, error, PortLoss::FAILING);
        return;
    }
    link.last_read_error = error;
    unsigned long count = 0;
    switch (pace_occurred(link.read_failures, now, count)) {
    case PaceStep::SAY_FIRST: {
        Notice notice;
        notice.kind = NoticeKind::READ_FAILED;
        notice.error = error;
        tell_notice(link.notices, notice);
        break;
    }
    case PaceStep::SAY_COUNT:
        say_read_failures(link, count);
        break;
    case PaceStep::QUIET:
        break;
    }
}

void device_link_line_errors(DeviceLink& link, std::uint64_t now, const LineErrors& errors)
{
    if (line_errors_total(errors) == 0) {
        return;
    }
    add_line_errors(link.line_errors_untold, errors);
    unsigned long count = 0;
    if (pace_occurred(link.line_error_pace, now, count) != PaceStep::QUIET) {
        say_line_errors(link);
    }
}

void device_link_expire_reads(DeviceLink& link, std::uint64_t now)
{
    while (link.reads_count > 0 && now - read_at(link, 0).since > READ_ANSWER_BOUND_MS) {
        const WaitingRead& read = read_at(link, 0);
        if (!read.typed) {
            LinkEvent event;
            event.kind = LinkEventKind::READ_EXPIRED;
            event.bytes = read.frame;
            event.count = sizeof read.frame;
            event.waited_ms = static_cast<long>(now - read.since);
            tell_event(link.events, event);
        }
        link.reads_head = (link.reads_head + 1) % READS_WAITING_MAX;
        --link.reads_count;
    }
}

bool device_link_take_read(DeviceLink& link, WaitingRead& read, std::size_t& waiting)
{
    if (link.reads_count == 0) {
        return false;
    }
    read = read_at(link, 0);
    waiting = link.reads_count;
    link.reads_head = (link.reads_head + 1) % READS_WAITING_MAX;
    --link.reads_count;
    return true;
}

LineChange device_link_service(DeviceLink& link, std::uint64_t now)
{
    device_link_expire_reads(link, now);
    say_paced_when_due(link, now);
    if (link.state == LineState::OPEN) {
        drain(link, now);
        return LineChange::NONE;
    }
    if (now < link.next_attempt) {
        return LineChange::NONE;
    }
    attempt_open(link, now);
    return link.state == LineState::OPEN ? LineChange::REOPENED : LineChange::NONE;
}

bool device_link_writing(const DeviceLink& link)
{
    return link.state == LineState::OPEN && link.count > 0;
}

long device_link_due_ms(const DeviceLink& link, std::uint64_t now)
{
    long due = -1;
    const auto sooner = [&due](std::uint64_t at, std::uint64_t from) {
        const long left = at > from ? static_cast<long>(at - from) : 0;
        if (due < 0 || left < due) {
            due = left;
        }
    };
    if (link.state != LineState::OPEN) {
        sooner(link.next_attempt, now);
    }
    if (link.held_back_dropped > 0) {
        sooner(link.held_back_since + HELD_BACK_REPORT_MS, now);
    }
    if (link.reads_count > 0) {
        // The oldest is the first to end, once it has waited longer than the bound: the first
        // millisecond past it. A typed read's end is unsaid, but the read behind it is due after.
        sooner(link.reads[link.reads_head].since + READ_ANSWER_BOUND_MS + 1, now);
    }
    for (const ReportPace* pace : {&link.read_failures, &link.line_error_pace}) {
        const long left = pace_due_ms(*pace, now);
        if (left >= 0) {
            sooner(now + static_cast<std::uint64_t>(left), now);
        }
    }
    return due;
}
