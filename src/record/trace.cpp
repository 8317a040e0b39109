#include "record/trace.h"

#include <algorithm>
#include <cstring>

#include "record/event_words.h"

namespace {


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
        counts.printed += event.count;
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

// "a5 01", at most TRACE_HEX_BYTES of them and then "..."; "-" for no bytes.
void put_bytes(TextWriter& line, const std::uint8_t* data, std::size_t total)
{
    const std::size_t shown = std::min(total, TRACE_HEX_BYTES);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            line.put(' ');
        }
        line.hex(data[i]);
    }
    if (total == 0) {
        line.put('-');
    } else if (shown < total) {
        line.text(" ...");
    }
}

// A writer for one line of at most `line_max` characters, its line end included, at the end of
// the buffer; null `at` while the trace is off (what was buffered may have been written out for
// it, and that write failed).
TextWriter make_room(Trace& trace, std::size_t line_max)
{
    char* start = reinterpret_cast<char*>(record_writer_room(trace.writer, line_max));
    return start != nullptr ? TextWriter{start, start + line_max - 1} : TextWriter{nullptr, nullptr};
}

void finish_line(Trace& trace, TextWriter& line, const char* start)
{
    // The writer leaves room for the line end: a line cut short still ends.
    *line.at++ = '\n';
    record_writer_commit(trace.writer, line.length_from(start));
}

// The line's two times, formatted once for the records of one step.
void put_time(Trace& trace, TextWriter& line, const RecordTime& at)
{
    if (trace.stamp_length == 0 || !(trace.stamp_time == at)) {
        TextWriter stamp{trace.stamp, trace.stamp + sizeof trace.stamp};
        stamp.utc(at.wall_us);
        stamp.put(' ');
        stamp.seconds(at.since_start_us);
        trace.stamp_length = static_cast<std::size_t>(stamp.at - trace.stamp);
        trace.stamp_time = at;
    }
    line.chars(trace.stamp, trace.stamp_length);
}

// Each byte value's hex and the space after it, made at compile time: a printed burst's trace is
// mostly these. Four characters each, so that a byte is one store; the fourth is overwritten by
// the next byte's, or, after the last, by nothing the line keeps.
struct HexTable {
    char of[256][4];
};

constexpr HexTable make_hex_table()
{
    constexpr char DIGITS[] = "0123456789abcdef";
    HexTable table{};
    for (unsigned value = 0; value < 256; ++value) {
        table.of[value][0] = DIGITS[value >> 4];
        table.of[value][1] = DIGITS[value & 0x0F];
        table.of[value][2] = ' ';
        table.of[value][3] = ' ';
    }
    return table;
}

constexpr HexTable HEX_AND_SPACE = make_hex_table();

// The printed bytes gathered so far, as one line: its hex in one loop, straight into the
// buffer, as a printed burst is most of what the trace writes.
void write_run(Trace& trace)
{
    if (trace.run_length == 0) {
        return;
    }
    const std::size_t length = trace.run_length;
    trace.run_length = 0;
    // One more than the line: the last byte's fourth character.
    TextWriter line = make_room(trace, TRACE_RUN_LINE_MAX + 1);
    if (line.at == nullptr) {
        return;
    }
    const char* start = line.at;
    put_time(trace, line, trace.run_time);
    line.chars(" dev>op ", sizeof " dev>op " - 1);
    char* at = line.at;
    for (std::size_t i = 0; i < length; ++i) {
        std::memcpy(at, HEX_AND_SPACE.of[trace.run[i]], sizeof HEX_AND_SPACE.of[0]);
        at += 3;
    }
    // The last byte's space is the line end.
    at[-1] = '\n';
    record_writer_commit(trace.writer, static_cast<std::size_t>(at - start));
}

// The header line's text: the version, the port (escaped: a name is the operator's or the
// system's, and one with a line end in it would end the header), the start, and when the file
// was opened again by its name, if it was.
void header_text(const Trace& trace, TextWriter& line, const RecordTime* reopened_at)
{
    line.text("# combridge ");
    line.text(trace.version != nullptr ? trace.version : "");
    line.text(" trace of ");
    line.escaped(trace.port_name);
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

// The format's operations (record/record_writer.h).

std::size_t start_of_file(void* state, std::uint8_t* out, std::size_t room, const RecordTime* reopened_at)
{
    const Trace& trace = *static_cast<const Trace*>(state);
    char* text = reinterpret_cast<char*>(out);
    TextWriter line{text, text + std::min(room, TRACE_END_LINE_MAX) - 1};
    header_text(trace, line, reopened_at);
    *line.at++ = '\n';
    return line.length_from(text);
}

// The notice of lines a reader of the trace did not take, at the time of the last line written.
std::size_t dropped_lines(void* state, char* text, std::size_t capacity, std::uint64_t bytes, std::uint64_t lines)
{
    Trace& trace = *static_cast<Trace*>(state);
    TextWriter line{text, text + capacity - 1};
    put_time(trace, line, trace.stamp_time);
    line.text(" trace-x - ");
    line.number(lines);
    line.text(" lines dropped (");
    line.number(bytes);
    line.text(" bytes)");
    line.put('\n');
    trace.counts.lines_dropped += lines;
    return line.length_from(text);
}

}  // namespace

const RecordFormat TRACE_FORMAT = {
    RecordForm::TEXT, start_of_file, StateCall<trace_settle>::call, dropped_lines, StateCall<trace_record>::call,
    StateCall<trace_console_dropped>::call, StateCall<trace_end>::call,
};

std::size_t trace_format_utc(char* text, std::uint64_t wall_us)
{
    TextWriter line{text, text + TRACE_UTC_LENGTH};
    line.utc(wall_us);
    *line.at = '\0';
    return static_cast<std::size_t>(line.at - text);
}

bool trace_open(Trace& trace, const char* path, const char* version, const char* port_name,
                const RecordTime& started, int& error)
{
    trace.counts = TraceCounts{};
    trace.stamp_length = 0;
    trace.run_length = 0;
    trace.version = version;
    trace.port_name = port_name;
    trace.started = started;
    return record_writer_open(trace.writer, path, TRACE_FORMAT, &trace, trace.buffer, sizeof trace.buffer, error);
}

bool trace_attach(Trace& trace, const char* path, int& error)
{
    trace.counts = TraceCounts{};
    trace.stamp_length = 0;
    trace.run_length = 0;
    return record_writer_attach(trace.writer, path, TRACE_FORMAT, &trace, trace.buffer, sizeof trace.buffer, error);
}

void trace_header(Trace& trace, const RecordTime* reopened_at)
{
    std::uint8_t* room = record_writer_room(trace.writer, TRACE_END_LINE_MAX);
    if (room != nullptr) {
        record_writer_commit(trace.writer, start_of_file(&trace, room, TRACE_END_LINE_MAX, reopened_at));
    }
}

void trace_record(Trace& trace, const RecordTime& at, const LinkEvent& event)
{
    count_event(trace.counts, event);
    if (!trace_on(trace)) {
        return;
    }
    if (event.kind == LinkEventKind::BYTE_PRINTED) {
        // A run is one step's: bytes of another time, or past a read's bound, begin another.
        if (trace.run_length != 0 && !(trace.run_time == at)) {
            write_run(trace);
        }
        trace.run_time = at;
        for (std::size_t taken = 0; taken < event.count;) {
            if (trace.run_length == TRACE_RUN_MAX) {
                write_run(trace);
            }
            const std::size_t part = std::min(event.count - taken, TRACE_RUN_MAX - trace.run_length);
            std::memcpy(trace.run + trace.run_length, event.bytes + taken, part);
            trace.run_length += part;
            taken += part;
        }
        return;
    }
    // Whatever was printed before this event is written before it.
    write_run(trace);
    TextWriter line = make_room(trace, TRACE_LINE_MAX);
    if (line.at == nullptr) {
        return;
    }
    const char* start = line.at;
    put_time(trace, line, at);
    line.put(' ');
    line.text(tag_of(event.kind));
    line.put(' ');
    put_bytes(line, event.bytes, event.kind == LinkEventKind::DATAGRAM_DROPPED ? event.length : event.count);
    event_note(line, event);
    finish_line(trace, line, start);
}

void trace_console_dropped(Trace& trace, const RecordTime& at, std::uint64_t bytes)
{
    trace.counts.console_dropped += bytes;
    write_run(trace);
    TextWriter line = make_room(trace, TRACE_LINE_MAX);
    if (line.at == nullptr) {
        return;
    }
    const char* start = line.at;
    put_time(trace, line, at);
    line.text(" con-x - ");
    line.number(bytes);
    line.text(" bytes dropped");
    finish_line(trace, line, start);
}

void trace_settle(Trace& trace)
{
    write_run(trace);
}

void trace_end(Trace& trace, const RecordTime& at)
{
    write_run(trace);
    TextWriter line = make_room(trace, TRACE_END_LINE_MAX);
    if (line.at == nullptr) {
        return;
    }
    const char* start = line.at;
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
        line_errors_words(line, c.overrun, c.queue_overrun, c.framing, c.parity, c.breaks);
    }
    const unsigned long long lines_dropped = c.lines_dropped + trace.writer.records_untold;
    if (lines_dropped != 0) {
        line.text("; trace lines its reader did not take ");
        line.number(lines_dropped);
    }
    finish_line(trace, line, start);
}

void trace_close(Trace& trace, long bound_ms)
{
    (void)record_writer_close(trace.writer, bound_ms);
}

