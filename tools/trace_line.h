#pragma once

// Reads a line of the bridge's trace (combridge --trace FILE) back, for the tools that replay one
// side of it:
//
//   [UTC] SECONDS.MICROS TAG HEX [NOTE]
//
// UTC is the wall clock, "2026-12-22T08:30:00.012345Z", which traces from 0.1.0 on carry and
// older ones do not; SECONDS.MICROS the time since the bridge started. HEX is bytes as two
// lower-case hexadecimal digits separated by single spaces, "-" for none, and " ..." after the
// first TRACE_HEX_BYTES of a datagram when there were more. A dev>op line holds the printed
// bytes of one device read, up to TRACE_RUN_MAX of them; traces before that held one a line. Lines that begin with '#' are the headers and the
// end lines.
//
// Both sides of a replay put the lines on one clock (ReplayClock): the time since the bridge
// started, with the runs of a file that bridges appended to one after another following each
// other.
//
// Each line is read whole (LineReader), up to the longest the bridge writes, and one longer than
// that is refused whole at its own number. The writer's bounds come from record/trace.h, its
// constants only: nothing of the records is linked into the tools.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record/trace.h"

namespace trace_line {

// The most bytes a line shows: a dev>op line's run of printed bytes, which is never cut (a
// datagram's line shows TRACE_HEX_BYTES at most).
inline constexpr std::size_t MAX_BYTES = TRACE_RUN_MAX;
static_assert(MAX_BYTES >= TRACE_HEX_BYTES, "a dropped datagram's bytes are read whole");
// Room for the longest tag the bridge writes ("port-lost", "port-back", "trace-x") and its NUL,
// with room to spare.
inline constexpr std::size_t MAX_TAG = 16;

// The longest line the bridge writes, without its line end: a header or an end line, which are
// cut at TRACE_END_LINE_MAX with their line end; an event's line is cut at TRACE_LINE_MAX.
inline constexpr std::size_t LONGEST_LINE = TRACE_END_LINE_MAX - 1;
// The largest time since start the bridge's clock can write (microseconds in 64 bits), in seconds.
inline constexpr std::uint64_t MAX_SECONDS = UINT64_MAX / 1000000U;

// One line of a file read at a time. A line read is whole or refused whole: one longer than
// LONGEST_LINE is read to its end and counted as one line, so that the lines after it keep their
// numbers and are read as themselves.
struct LineReader {
    // The line's text and its NUL, and a '\r' at its end (a line end "\r\n", from a file that went
    // through a Windows editor), taken off once the line is read.
    char text[LONGEST_LINE + 2] = {};
    std::size_t length = 0;  // of text, its line end taken off
    long number = 0;         // of the last line read, from 1
};
// Each line the bridge writes, its line end a "\r\n", and the NUL.
static_assert(sizeof LineReader::text >= TRACE_END_LINE_MAX + 1 && sizeof LineReader::text >= TRACE_LINE_MAX + 1 &&
                  sizeof LineReader::text >= TRACE_RUN_LINE_MAX + 1,
              "a replay reads every line the bridge writes whole");

enum class Got { LINE, TOO_LONG, END };

// Reads the next line with `next`, which gives a byte as std::getc does (EOF at the end of the
// input). A last line with no line end is a line; nothing after the last line end is none. A
// TOO_LONG line's text holds its beginning.
template <typename Next>
Got read_line(LineReader& reader, Next next)
{
    std::size_t kept = 0;
    bool any = false;
    bool too_long = false;
    for (;;) {
        const int c = next();
        if (c == EOF) {
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        if (kept + 1 < sizeof reader.text) {
            reader.text[kept++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    }
    if (!any) {
        reader.text[0] = '\0';
        reader.length = 0;
        return Got::END;
    }
    if (!too_long && kept > 0 && reader.text[kept - 1] == '\r') {
        --kept;
    }
    too_long = too_long || kept > LONGEST_LINE;
    if (too_long) {
        kept = LONGEST_LINE;
    }
    reader.text[kept] = '\0';
    reader.length = kept;
    ++reader.number;
    return too_long ? Got::TOO_LONG : Got::LINE;
}

// The same from a file; std::ferror(file) tells an END that was a failure to read.
inline Got read_line(LineReader& reader, std::FILE* file)
{
    return read_line(reader, [file] { return std::getc(file); });
}

struct Line {
    std::uint64_t micros = 0;     // since the bridge started
    std::uint64_t wall_us = 0;    // the wall clock, microseconds since 1970 UTC, where the line has it
    bool has_wall = false;
    char tag[MAX_TAG] = {};
    std::uint8_t bytes[MAX_BYTES] = {};
    std::size_t count = 0;
    bool cut = false;          // "..." followed the bytes shown: the datagram was longer
    const char* note = "";     // the rest of the line after HEX (points into the text read)
};

enum class Parsed { EVENT, COMMENT, MALFORMED };

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads `count` decimal digits at `at` into `value`; false if one is not a digit.
inline bool digits(const char*& at, int count, std::uint64_t& value)
{
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    return true;
}

// Days from 1970-01-01 to the civil date, proleptic Gregorian (years from 1970 on).
inline std::uint64_t days_from_civil(std::uint64_t year, std::uint64_t month, std::uint64_t day)
{
    const std::uint64_t y = month <= 2 ? year - 1 : year;
    const std::uint64_t era = y / 400;
    const std::uint64_t year_of_era = y - era * 400;
    const std::uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::uint64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// "2026-12-22T08:30:00.012345Z " at `at`: the wall clock and the space after it; false (and `at`
// as it was) when the line does not begin so.
inline bool parse_utc(const char*& at, std::uint64_t& wall_us)
{
    const char* p = at;
    std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (!digits(p, 4, year) || *p++ != '-' || !digits(p, 2, month) || *p++ != '-' || !digits(p, 2, day) ||
        *p++ != 'T' || !digits(p, 2, hour) || *p++ != ':' || !digits(p, 2, minute) || *p++ != ':' ||
        !digits(p, 2, second) || *p++ != '.' || !digits(p, 6, micros) || *p++ != 'Z' || *p++ != ' ') {
        return false;
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    wall_us = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    wall_us = wall_us * 1000000U + micros;
    at = p;
    return true;
}

// Parses `text` (one line, its line end removed). An empty line reads as a comment.
inline Parsed parse(const char* text, Line& line)
{
    line = Line{};
    if (text[0] == '#' || text[0] == '\0') {
        return Parsed::COMMENT;
    }
    const char* at = text;
    // A four-digit year and a '-' begin the wall clock; a time since start has its point sooner
    // or is followed by a space.
    if (std::strlen(text) > 4 && text[4] == '-') {
        if (!parse_utc(at, line.wall_us)) {
            return Parsed::MALFORMED;
        }
        line.has_wall = true;
    }
    // SECONDS.MICROS: digits, a point, exactly six digits.
    std::uint64_t seconds = 0;
    if (*at < '0' || *at > '9') {
        return Parsed::MALFORMED;
    }
    while (*at >= '0' && *at <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(*at++ - '0');
        if (seconds > (MAX_SECONDS - digit) / 10) {
            return Parsed::MALFORMED;
        }
        seconds = seconds * 10 + digit;
    }
    if (*at++ != '.') {
        return Parsed::MALFORMED;
    }
    std::uint64_t micros = 0;
    for (int i = 0; i < 6; ++i, ++at) {
        if (*at < '0' || *at > '9') {
            return Parsed::MALFORMED;
        }
        micros = micros * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    if (*at++ != ' ' || (seconds == MAX_SECONDS && micros > UINT64_MAX % 1000000U)) {
        return Parsed::MALFORMED;
    }
    line.micros = seconds * 1000000U + micros;
    // TAG.
    std::size_t tag_length = 0;
    while (*at != ' ' && *at != '\0') {
        if (tag_length + 1 == MAX_TAG) {
            return Parsed::MALFORMED;
        }
        line.tag[tag_length++] = *at++;
    }
    if (tag_length == 0 || *at++ != ' ') {
        return Parsed::MALFORMED;
    }
    // HEX.
    if (*at == '-' && (at[1] == ' ' || at[1] == '\0')) {
        ++at;
    } else {
        for (;;) {
            const int high = hex_digit(at[0]);
            const int low = high < 0 ? -1 : hex_digit(at[1]);
            if (low < 0 || (at[2] != ' ' && at[2] != '\0') || line.count == MAX_BYTES) {
                return Parsed::MALFORMED;
            }
            line.bytes[line.count++] = static_cast<std::uint8_t>(high * 16 + low);
            at += 2;
            if (at[0] == ' ' && std::strncmp(at + 1, "...", 3) == 0 && (at[4] == ' ' || at[4] == '\0')) {
                line.cut = true;
                at += 4;
                break;
            }
            // The next word is another byte only if it is two hex digits standing alone.
            if (at[0] != ' ' || hex_digit(at[1]) < 0 || hex_digit(at[2]) < 0 || (at[3] != ' ' && at[3] != '\0')) {
                break;
            }
            ++at;
        }
    }
    line.note = *at == ' ' ? at + 1 : at;
    return Parsed::EVENT;
}

// Parses the line `reader` read: as parse does, and a line with a NUL in it is none the bridge
// writes.
inline Parsed parse(const LineReader& reader, Line& line)
{
    if (std::strlen(reader.text) != reader.length) {
        line = Line{};
        return Parsed::MALFORMED;
    }
    return parse(reader.text, line);
}

inline bool tag_is(const Line& line, const char* tag)
{
    return std::strcmp(line.tag, tag) == 0;
}

// The time each line falls due at in a replay, the same for both sides: its time since its
// bridge started, the runs of a file that bridges appended to one after another put end to end
// (the time between two runs is not replayed). Every line of the file goes through it in order,
// the other side's too, so that both sides count alike.
struct ReplayClock {
    std::uint64_t base = 0;  // where the current run starts
    std::uint64_t last = 0;  // the last time since start of the current run
    bool any = false;        // a line of the file has been seen
    // Of the last event: how long a replay waits for it after the one before (the due time of
    // each is the due time of the one before and its wait), and whether that is since the start
    // of its run.
    std::uint64_t wait = 0;
    bool from_run_start = true;
};

// The longest a replay waits for an event: after the event before it in its run, or after the
// start of its run. A replay sleeps through its waits without a word; a longer one is a trace
// damaged or put together by hand (a line 3 000 years ahead), or a quiet spell nobody replays at
// a desk. The tools refuse the trace at that line instead.
inline constexpr std::uint64_t MAX_WAIT_US = std::uint64_t{3600} * 1000000U;

// A header or an end line. A header that starts a run (not one that says the file was opened
// again by its name) begins a new one.
inline void replay_comment(ReplayClock& clock, const char* text)
{
    if (std::strncmp(text, "# combridge ", 12) == 0 && std::strstr(text, ", reopened at ") == nullptr && clock.any) {
        clock.base += clock.last;
        clock.last = 0;
    }
}

// When the event falls due, since the start of the first run. A time since start that goes back
// (a run whose header was lost) also begins a new run. Its wait is clock.wait: more than
// MAX_WAIT_US is not one to replay.
inline std::uint64_t replay_due(ReplayClock& clock, const Line& line)
{
    if (line.micros < clock.last) {
        clock.base += clock.last;
        clock.last = 0;
    }
    clock.from_run_start = clock.last == 0;
    clock.wait = line.micros - clock.last;
    clock.last = line.micros;
    clock.any = true;
    return clock.base + line.micros;
}

inline bool replay_waits_too_long(const ReplayClock& clock)
{
    return clock.wait > MAX_WAIT_US;
}

}  // namespace trace_line
