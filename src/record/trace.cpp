#include "record/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/device_link.h"
#include "link/link.h"

namespace {

// Appends to a line of at most `end - at` characters; what would not fit is left out, so that a
// line can be cut short but never runs past its room.
struct LineWriter {
    char* at;
    char* end;

    void put(char c)
    {
        if (at < end) {
            *at++ = c;
        }
    }

    void text(const char* s)
    {
        while (*s != '\0') {
            put(*s++);
        }
    }

    void hex(std::uint8_t byte)
    {
        constexpr char DIGITS[] = "0123456789abcdef";
        put(DIGITS[byte >> 4]);
        put(DIGITS[byte & 0x0F]);
    }

    void number(unsigned long long value, int min_digits = 1)
    {
        char digits[24];
        int used = 0;
        do {
            digits[used++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (used < min_digits) {
            digits[used++] = '0';
        }
        while (used > 0) {
            put(digits[--used]);
        }
    }

    void signed_number(long long value)
    {
        if (value < 0) {
            put('-');
        }
        number(value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value));
    }

    void seconds(std::uint64_t micros)
    {
        number(micros / 1000000U);
        put('.');
        number(micros % 1000000U, 6);
    }

    // "2026-12-22T08:30:00.012345Z". The civil date of a count of days since 1970-01-01, in the
    // proleptic Gregorian calendar, by whole eras of 400 years (146097 days); the era's year
    // begins on 1 March, so that the leap day is its last.
    void utc(std::uint64_t wall_us)
    {
        const std::uint64_t seconds_total = wall_us / 1000000U;
        const std::uint64_t days = seconds_total / 86400U + 719468U;  // since 0000-03-01
        const std::uint64_t of_day = seconds_total % 86400U;
        const std::uint64_t era = days / 146097U;
        const std::uint64_t day_of_era = days - era * 146097U;
        const std::uint64_t year_of_era =
            (day_of_era - day_of_era / 1460U + day_of_era / 36524U - day_of_era / 146096U) / 365U;
        const std::uint64_t day_of_year = day_of_era - (365U * year_of_era + year_of_era / 4U - year_of_era / 100U);
        const std::uint64_t month_index = (5U * day_of_year + 2U) / 153U;  // 0: March
        const std::uint64_t day = day_of_year - (153U * month_index + 2U) / 5U + 1U;
        const std::uint64_t month = month_index < 10U ? month_index + 3U : month_index - 9U;
        const std::uint64_t year = year_of_era + era * 400U + (month <= 2U ? 1U : 0U);
        number(year, 4);
        put('-');
        number(month, 2);
        put('-');
        number(day, 2);
        put('T');
        number(of_day / 3600U, 2);
        put(':');
        number(of_day / 60U % 60U, 2);
        put(':');
        number(of_day % 60U, 2);
        put('.');
        number(wall_us % 1000000U, 6);
        put('Z');
    }

    void chars(const char* s, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            put(s[i]);
        }
    }

    // "a5 01", at most TRACE_HEX_BYTES of them and then "..."; "-" for no bytes.
    void bytes(const std::uint8_t* data, std::size_t total)
    {
        const std::size_t shown = std::min(total, TRACE_HEX_BYTES);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i != 0) {
                put(' ');
            }
            hex(data[i]);
        }
        if (total == 0) {
            put('-');
        } else if (shown < total) {
            text(" ...");
        }
    }

    void address(std::uint32_t a)
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            number((a >> shift) & 0xFFU);
            if (shift != 0) {
                put('.');
            }
        }
    }
};

// What the frame asks of the device, in the operator's letters: "read L A", "set H L 100", "A".
// Codes out of range read as '?'.
void frame_note(LineWriter& line, const std::uint8_t* frame, std::size_t count)
{
    if (count == 0) {
        return;
    }
    switch (frame[0]) {
    case OP_A:
        line.text(" A");
        return;
    case OP_READ:
    case OP_SET:
        if (count < frame_length(frame[0])) {
            return;
        }
        line.text(frame[0] == OP_READ ? " read " : " set ");
        line.put(target_letter(frame[1]));
        line.put(' ');
        line.put(parameter_letter(frame[2]));
        if (frame[0] == OP_SET) {
            line.put(' ');
            line.number(frame[3]);
        }
        return;
    default:
        return;
    }
}

void drop_note(LineWriter& line, const LinkEvent& event)
{
    switch (event.drop) {
    case DropReason::TOO_LONG:
        line.text(" more than 1024 bytes: ");
        line.number(event.length);
        return;
    case DropReason::NOT_LOOPBACK:
        line.text(" sender not on loopback: ");
        line.address(event.sender);
        return;
    case DropReason::WRONG_CHECKSUM:
        line.text(" wrong checksum: calculated ");
        line.hex(event.calculated);
        line.text(", received ");
        line.hex(event.received);
        return;
    case DropReason::NO_OPERATION:
        line.text(" no operation byte");
        return;
    case DropReason::OPERATION_IGNORED:
        line.text(" operation ignored: ");
        line.hex(event.received);
        return;
    case DropReason::TOO_OLD:
        line.text(" waited too long: ");
        line.signed_number(event.waited_ms);
        line.text(" ms");
        return;
    }
}

void frame_drop_note(LineWriter& line, const LinkEvent& event)
{
    switch (event.frame_drop) {
    case FrameDrop::PORT_AWAY:
        line.text(" port away");
        return;
    case FrameDrop::QUEUE_FULL:
        line.text(" line held back: queue full");
        return;
    case FrameDrop::TOO_OLD:
        line.text(" line held back: waited more than ");
        line.number(HELD_FRAME_MAX_AGE_MS);
        line.text(" ms");
        return;
    case FrameDrop::WRITE_FAILED:
        line.text(" write failed: error ");
        line.signed_number(event.error);
        return;
    }
}

void count_event(TraceCounts& counts, const LinkEvent& event)
{
    switch (event.kind) {
    case LinkEventKind::CONTROLLER_FRAME:
        ++counts.datagrams;
        ++counts.forwarded;
        ++counts.controller_frames;
        return;
    case LinkEventKind::OPERATOR_FRAME:
        ++counts.operator_frames;
        return;
    case LinkEventKind::REPLY_SENT:
        ++counts.replies;
        return;
    case LinkEventKind::ALERT_SENT:
        ++counts.alerts;
        return;
    case LinkEventKind::BYTE_PRINTED:
        ++counts.printed;
        return;
    case LinkEventKind::DATAGRAM_DROPPED:
        ++counts.datagrams;
        ++counts.dropped[static_cast<std::size_t>(event.drop)];
        return;
    case LinkEventKind::FRAME_DROPPED:
        ++counts.frames_dropped[static_cast<std::size_t>(event.frame_drop)];
        return;
    case LinkEventKind::PORT_LOST:
        ++counts.port_lost;
        return;
    case LinkEventKind::PORT_BACK:
        ++counts.port_back;
        return;
    case LinkEventKind::DATAGRAMS_LOST:
        counts.datagrams_lost += event.length;
        return;
    case LinkEventKind::LINE_ERRORS:
        counts.overrun += event.line_errors.overrun;
        counts.queue_overrun += event.line_errors.queue_overrun;
        counts.framing += event.line_errors.framing;
        counts.parity += event.line_errors.parity;
        counts.breaks += event.line_errors.breaks;
        return;
    case LinkEventKind::READ_EXPIRED:
        ++counts.reads_expired;
        return;
    }
}

// "overrun 3, queue overrun 0, framing 1, parity 0, break 0": every kind, so that the lines read
// alike.
void line_errors_note(LineWriter& line, unsigned long long overrun, unsigned long long queue_overrun,
                      unsigned long long framing, unsigned long long parity, unsigned long long breaks)
{
    line.text("overrun ");
    line.number(overrun);
    line.text(", queue overrun ");
    line.number(queue_overrun);
    line.text(", framing ");
    line.number(framing);
    line.text(", parity ");
    line.number(parity);
    line.text(", break ");
    line.number(breaks);
}

const char* tag_of(LinkEventKind kind)
{
    switch (kind) {
    case LinkEventKind::CONTROLLER_FRAME:
        return "ctl>dev";
    case LinkEventKind::OPERATOR_FRAME:
        return "op>dev";
    case LinkEventKind::REPLY_SENT:
    case LinkEventKind::ALERT_SENT:
        return "dev>ctl";
    case LinkEventKind::BYTE_PRINTED:
        return "dev>op";
    case LinkEventKind::DATAGRAM_DROPPED:
        return "ctl-x";
    case LinkEventKind::FRAME_DROPPED:
        return "dev-x";
    case LinkEventKind::PORT_LOST:
        return "port-lost";
    case LinkEventKind::PORT_BACK:
        return "port-back";
    case LinkEventKind::DATAGRAMS_LOST:
        return "sock-x";
    case LinkEventKind::LINE_ERRORS:
        return "line-x";
    case LinkEventKind::READ_EXPIRED:
        return "read-x";
    }
    return "?";
}

// The NOTE of the event's line, after a space; nothing for an event that has none.
void event_note(LineWriter& line, const LinkEvent& event)
{
    switch (event.kind) {
    case LinkEventKind::CONTROLLER_FRAME:
    case LinkEventKind::OPERATOR_FRAME:
        frame_note(line, event.bytes, event.count);
        return;
    case LinkEventKind::REPLY_SENT:
        line.text(" reply");
        return;
    case LinkEventKind::ALERT_SENT:
        line.text(" alert");
        return;
    case LinkEventKind::BYTE_PRINTED:
        return;
    case LinkEventKind::DATAGRAM_DROPPED:
        drop_note(line, event);
        return;
    case LinkEventKind::FRAME_DROPPED:
        frame_drop_note(line, event);
        return;
    case LinkEventKind::PORT_LOST:
        line.text(" error ");
        line.signed_number(event.error);
        if (event.loss == PortLoss::WRITE) {
            line.text(" on write");
        }
        return;
    case LinkEventKind::PORT_BACK:
        return;
    case LinkEventKind::DATAGRAMS_LOST:
        line.put(' ');
        line.number(event.length);
        line.text(" datagrams dropped by the system");
        return;
    case LinkEventKind::LINE_ERRORS:
        line.put(' ');
        line_errors_note(line, event.line_errors.overrun, event.line_errors.queue_overrun, event.line_errors.framing,
                         event.line_errors.parity, event.line_errors.breaks);
        return;
    case LinkEventKind::READ_EXPIRED:
        frame_note(line, event.bytes, event.count);
        line.text(", no answer in ");
        line.signed_number(event.waited_ms);
        line.text(" ms");
        return;
    }
}

// Writes what is buffered. False, with the trace off and `error` set, when the file failed. Lines
// a reader did not take are counted, for the notice that tells of them.
bool write_buffer(Trace& trace)
{
    const std::size_t wanted = trace.used;
    const std::size_t lines = trace.lines;
    trace.used = 0;
    trace.lines = 0;
    if (wanted == 0 || !trace_on(trace)) {
        return true;
    }
    switch (record_file_write(trace.file, trace.buffer, wanted)) {
    case RecordWrite::TAKEN:
        return true;
    case RecordWrite::DROPPED:
        trace.counts.lines_untold += lines;
        return true;
    case RecordWrite::FAILED:
        break;
    }
    trace.error = trace.file.error;
    trace.failed = true;
    return false;
}

// A writer for one line of at most `line_max` characters, its line end included, at the end of
// the buffer; what is buffered is written out first if the line might not fit. The trace may be
// off afterwards (that write failed): the caller looks before writing the line.
LineWriter make_room(Trace& trace, std::size_t line_max)
{
    if (trace.used + line_max > sizeof trace.buffer) {
        (void)write_buffer(trace);
    }
    char* start = trace.buffer + trace.used;
    return LineWriter{start, start + line_max - 1};
}

void finish_line(Trace& trace, LineWriter& line)
{
    // The writer leaves room for the line end: a line cut short still ends.
    *line.at++ = '\n';
    trace.used = static_cast<std::size_t>(line.at - trace.buffer);
    ++trace.lines;
}

// The line's two times, formatted once for the records of one step.
void put_time(Trace& trace, LineWriter& line, const RecordTime& at)
{
    if (trace.stamp_length == 0 || !(trace.stamp_time == at)) {
        LineWriter stamp{trace.stamp, trace.stamp + sizeof trace.stamp};
        stamp.utc(at.wall_us);
        stamp.put(' ');
        stamp.seconds(at.since_start_us);
        trace.stamp_length = static_cast<std::size_t>(stamp.at - trace.stamp);
        trace.stamp_time = at;
    }
    line.chars(trace.stamp, trace.stamp_length);
}

// The header line's text: the version, the port, the start, and when the file was opened again by
// its name, if it was.
void header_text(const Trace& trace, LineWriter& line, const RecordTime* reopened_at)
{
    line.text("# combridge ");
    line.text(trace.version != nullptr ? trace.version : "");
    line.text(" trace of ");
    line.text(trace.port_name != nullptr ? trace.port_name : "");
    line.text(", started ");
    line.utc(trace.started.wall_us);
    if (reopened_at != nullptr) {
        line.text(", reopened at ");
        line.utc(reopened_at->wall_us);
        line.put(' ');
        line.seconds(reopened_at->since_start_us);
    }
    line.text(" (UTC SECONDS.MICROS TAG HEX [NOTE])");
}

// After a look at the file's name or a reopen: a file opened anew begins with its header, written
// at once, before any line that waits in the buffer; a name that could not be opened stops the
// trace.
void follow_name(Trace& trace, RecordReopen reopen, const RecordTime& now)
{
    switch (reopen) {
    case RecordReopen::SAME:
        return;
    case RecordReopen::REOPENED: {
        char text[TRACE_END_LINE_MAX];
        LineWriter line{text, text + sizeof text - 1};
        header_text(trace, line, &now);
        *line.at++ = '\n';
        switch (record_file_write(trace.file, text, static_cast<std::size_t>(line.at - text))) {
        case RecordWrite::TAKEN:
            return;
        case RecordWrite::DROPPED:
            ++trace.counts.lines_untold;
            return;
        case RecordWrite::FAILED:
            trace.error = trace.file.error;
            trace.failed = true;
            return;
        }
        return;
    }
    case RecordReopen::FAILED:
        trace.error = trace.file.error;
        trace.reopen_failed = true;
        return;
    }
}

// The notice of lines a reader of the trace did not take, at the time of the last line written:
// the record file's words (channels/record_file.h).
std::size_t dropped_lines_words(void* context, char* text, std::size_t capacity, std::uint64_t bytes)
{
    Trace& trace = *static_cast<Trace*>(context);
    LineWriter line{text, text + capacity - 1};
    put_time(trace, line, trace.stamp_time);
    line.text(" trace-x - ");
    line.number(trace.counts.lines_untold);
    line.text(" lines dropped (");
    line.number(bytes);
    line.text(" bytes)");
    line.put('\n');
    trace.counts.lines_dropped += trace.counts.lines_untold;
    trace.counts.lines_untold = 0;
    return static_cast<std::size_t>(line.at - text);
}

}  // namespace

std::size_t trace_format_utc(char* text, std::uint64_t wall_us)
{
    LineWriter line{text, text + TRACE_UTC_LENGTH};
    line.utc(wall_us);
    *line.at = '\0';
    return static_cast<std::size_t>(line.at - text);
}

bool trace_open(Trace& trace, const char* path, const char* version, const char* port_name,
                const RecordTime& started, int& error)
{
    if (!trace_attach(trace, path, error)) {
        return false;
    }
    trace.version = version;
    trace.port_name = port_name;
    trace.started = started;
    trace_header(trace, nullptr);
    if (trace_flush(trace, started) != TraceFlush::DONE) {
        error = trace.error;
        return false;
    }
    return true;
}

bool trace_attach(Trace& trace, const char* path, int& error)
{
    trace.used = 0;
    trace.lines = 0;
    trace.counts = TraceCounts{};
    trace.error = 0;
    trace.failed = false;
    trace.reopen_failed = false;
    trace.stamp_length = 0;
    if (!record_file_open(trace.file, path, RecordForm::TEXT, dropped_lines_words, &trace)) {
        error = trace.file.error;
        return false;
    }
    return true;
}

void trace_header(Trace& trace, const RecordTime* reopened_at)
{
    if (!trace_on(trace)) {
        return;
    }
    LineWriter line = make_room(trace, TRACE_END_LINE_MAX);
    if (!trace_on(trace)) {
        return;
    }
    header_text(trace, line, reopened_at);
    finish_line(trace, line);
}

void trace_record(Trace& trace, const RecordTime& at, const LinkEvent& event)
{
    if (!trace_on(trace)) {
        return;
    }
    count_event(trace.counts, event);
    LineWriter line = make_room(trace, TRACE_LINE_MAX);
    if (!trace_on(trace)) {
        return;
    }
    put_time(trace, line, at);
    line.put(' ');
    line.text(tag_of(event.kind));
    line.put(' ');
    line.bytes(event.bytes, event.kind == LinkEventKind::DATAGRAM_DROPPED ? event.length : event.count);
    event_note(line, event);
    finish_line(trace, line);
}

void trace_console_dropped(Trace& trace, const RecordTime& at, std::uint64_t bytes)
{
    if (!trace_on(trace)) {
        return;
    }
    trace.counts.console_dropped += bytes;
    LineWriter line = make_room(trace, TRACE_LINE_MAX);
    if (!trace_on(trace)) {
        return;
    }
    put_time(trace, line, at);
    line.text(" con-x - ");
    line.number(bytes);
    line.text(" bytes dropped");
    finish_line(trace, line);
}

void trace_end(Trace& trace, const RecordTime& at)
{
    if (!trace_on(trace)) {
        return;
    }
    LineWriter line = make_room(trace, TRACE_END_LINE_MAX);
    if (!trace_on(trace)) {
        return;
    }
    const TraceCounts& c = trace.counts;
    const unsigned long long not_forwarded = c.datagrams - c.forwarded;
    line.text("# end at ");
    line.utc(at.wall_us);
    line.put(' ');
    line.seconds(at.since_start_us);
    line.text(": datagrams ");
    line.number(c.datagrams);
    line.text(" received, ");
    line.number(c.forwarded);
    line.text(" forwarded, ");
    line.number(not_forwarded);
    line.text(" not forwarded (wrong checksum ");
    line.number(c.dropped[static_cast<std::size_t>(DropReason::WRONG_CHECKSUM)]);
    line.text(", more than 1024 bytes ");
    line.number(c.dropped[static_cast<std::size_t>(DropReason::TOO_LONG)]);
    line.text(", no operation byte ");
    line.number(c.dropped[static_cast<std::size_t>(DropReason::NO_OPERATION)]);
    line.text(", operation ignored ");
    line.number(c.dropped[static_cast<std::size_t>(DropReason::OPERATION_IGNORED)]);
    line.text(", sender not on loopback ");
    line.number(c.dropped[static_cast<std::size_t>(DropReason::NOT_LOOPBACK)]);
    line.text("); frames to the device ");
    line.number(c.controller_frames + c.operator_frames);
    line.text(" (from the controller ");
    line.number(c.controller_frames);
    line.text(", from the console ");
    line.number(c.operator_frames);
    line.text("); device bytes ");
    line.number(c.replies + c.alerts + c.printed);
    line.text(" (replies ");
    line.number(c.replies);
    line.text(", alerts ");
    line.number(c.alerts);
    line.text(", printed ");
    line.number(c.printed);
    unsigned long long not_sent = 0;
    for (const unsigned long long n : c.frames_dropped) {
        not_sent += n;
    }
    line.text("); frames the line did not send ");
    line.number(not_sent);
    line.text(" (port away ");
    line.number(c.frames_dropped[static_cast<std::size_t>(FrameDrop::PORT_AWAY)]);
    line.text(", queue full ");
    line.number(c.frames_dropped[static_cast<std::size_t>(FrameDrop::QUEUE_FULL)]);
    line.text(", too old ");
    line.number(c.frames_dropped[static_cast<std::size_t>(FrameDrop::TOO_OLD)]);
    line.text(", write failed ");
    line.number(c.frames_dropped[static_cast<std::size_t>(FrameDrop::WRITE_FAILED)]);
    line.text("); port lost ");
    line.number(c.port_lost);
    line.text(", back ");
    line.number(c.port_back);
    line.text("; console output dropped ");
    line.number(c.console_dropped);
    line.text(" bytes");
    // Said only where there were any, so that the line reads as it always has otherwise.
    const unsigned long long too_old = c.dropped[static_cast<std::size_t>(DropReason::TOO_OLD)];
    if (too_old != 0 || c.datagrams_lost != 0) {
        line.text("; datagrams that waited too long ");
        line.number(too_old);
        line.text(", dropped by the system ");
        line.number(c.datagrams_lost);
    }
    if (c.reads_expired != 0) {
        line.text("; controller reads with no answer in time ");
        line.number(c.reads_expired);
    }
    if (c.overrun + c.queue_overrun + c.framing + c.parity + c.breaks != 0) {
        line.text("; line errors ");
        line_errors_note(line, c.overrun, c.queue_overrun, c.framing, c.parity, c.breaks);
    }
    const unsigned long long lines_dropped = c.lines_dropped + c.lines_untold;
    if (lines_dropped != 0) {
        line.text("; trace lines its reader did not take ");
        line.number(lines_dropped);
    }
    finish_line(trace, line);
}

TraceFlush trace_flush(Trace& trace, const RecordTime& now)
{
    // The name first, so that the lines that wait go to the file it leads to now.
    if (!trace.failed && !trace.reopen_failed && trace_on(trace)) {
        follow_name(trace, record_file_check_name(trace.file, now.since_start_us), now);
    }
    if (!trace.failed && !trace.reopen_failed) {
        if (write_buffer(trace) && record_file_flush(trace.file) == RecordWrite::FAILED) {
            trace.error = trace.file.error;
            trace.failed = true;
        }
    }
    if (trace.failed) {
        trace.failed = false;
        return TraceFlush::FAILED;
    }
    if (trace.reopen_failed) {
        trace.reopen_failed = false;
        return TraceFlush::REOPEN_FAILED;
    }
    return TraceFlush::DONE;
}

TraceFlush trace_reopen(Trace& trace, const RecordTime& now)
{
    // What was recorded before the request belongs to the file that was there then.
    if (trace_on(trace) && write_buffer(trace)) {
        follow_name(trace, record_file_reopen(trace.file), now);
    }
    return trace_flush(trace, now);
}

void trace_close(Trace& trace, long bound_ms)
{
    if (trace_on(trace)) {
        record_file_close(trace.file, bound_ms);
    }
}

std::size_t trace_note(const LinkEvent& event, char* text, std::size_t room)
{
    if (room == 0) {
        return 0;
    }
    // Written after a space of its own, which is then left out.
    char note[TRACE_LINE_MAX];
    LineWriter line{note, note + sizeof note};
    event_note(line, event);
    const std::size_t written = static_cast<std::size_t>(line.at - note);
    const std::size_t skip = written != 0 && note[0] == ' ' ? 1 : 0;
    const std::size_t length = std::min(written - skip, room - 1);
    std::memcpy(text, note + skip, length);
    text[length] = '\0';
    return length;
}
