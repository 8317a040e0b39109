// The replay tools' reader of a trace (tools/trace_line.h) against arbitrary files: the input is
// the whole file, read line by line as both tools read it, each line parsed and run through the
// replay clock.
//
// The lines are compared with a split of the bytes made here: one line to each '\n' and one for
// bytes after the last, a '\r' at the end of a line taken off, each line whole or refused whole as
// longer than the longest the bridge writes, numbered one after the other. Each event is written
// again as the bridge writes its lines and read back to the same fields; its time since start
// is written back as it was read, and so is a wall clock that is a real date, through a
// conversion of its own here. On the replay
// clock each event falls due its wait after the event before it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_require.h"
#include "trace_line.h"

namespace {

// The date of a day counted from 1970-01-01 (proleptic Gregorian), by eras of 400 years: kept
// apart from the reader's conversion the other way, so that a fault in one cannot hide itself.
void civil_from_days(std::uint64_t days, std::uint64_t& year, std::uint64_t& month, std::uint64_t& day)
{
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t day_of_era = z - era * 146097;
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

bool leap(std::uint64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whether the wall clock that begins `text` ("2026-12-22T08:30:00.012345Z", read already) names
// a real date and time of day: a second of 60, or a 30th of February, reads but is written back
// as another.
bool real_date(const char* text)
{
    const auto number = [text](std::size_t at, std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = value * 10 + static_cast<std::uint64_t>(text[at + i] - '0');
        }
        return value;
    };
    constexpr std::uint64_t DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const std::uint64_t year = number(0, 4);
    const std::uint64_t month = number(5, 2);
    const std::uint64_t days = DAYS_IN_MONTH[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    return number(8, 2) <= days && number(17, 2) <= 59;
}

// The event as the bridge writes its line; false when its wall clock falls past the year 9999,
// which the four digits of the format cannot hold.
bool write_event(const trace_line::Line& line, std::string& text)
{
    char part[64];
    text.clear();
    if (line.has_wall) {
        const std::uint64_t micros = line.wall_us % 1000000U;
        const std::uint64_t seconds = line.wall_us / 1000000U;
        std::uint64_t year = 0;
        std::uint64_t month = 0;
        std::uint64_t day = 0;
        civil_from_days(seconds / 86400, year, month, day);
        if (year > 9999) {
            return false;
        }
        const std::uint64_t of_day = seconds % 86400;
        std::snprintf(part, sizeof part, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.%06lluZ ",
                      static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                      static_cast<unsigned long long>(day), static_cast<unsigned long long>(of_day / 3600),
                      static_cast<unsigned long long>(of_day / 60 % 60), static_cast<unsigned long long>(of_day % 60),
                      static_cast<unsigned long long>(micros));
        text += part;
    }
    std::snprintf(part, sizeof part, "%llu.%06llu ", static_cast<unsigned long long>(line.micros / 1000000U),
                  static_cast<unsigned long long>(line.micros % 1000000U));
    text += part;
    text += line.tag;
    text += ' ';
    if (line.count == 0) {
        text += '-';
    }
    for (std::size_t i = 0; i < line.count; ++i) {
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : " %02x", static_cast<unsigned>(line.bytes[i]));
        text += part;
    }
    if (line.cut) {
        text += " ...";
    }
    if (line.note[0] != '\0') {
        text += ' ';
        text += line.note;
    }
    return true;
}

// The SECONDS.MICROS field of an event's line, its leading zeros left out.
std::string time_field(const char* text, bool has_wall)
{
    const char* at = text + (has_wall ? TRACE_UTC_LENGTH + 1 : 0);
    const char* end = std::strchr(at, ' ');
    while (*at == '0' && at[1] != '.') {
        ++at;
    }
    return {at, end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at)};
}

void check_event(const trace_line::LineReader& reader, const trace_line::Line& line)
{
    const std::size_t tag_length = std::strlen(line.tag);
    fuzz_require(tag_length > 0 && tag_length < trace_line::MAX_TAG, "a tag of 1 to 15 characters");
    fuzz_require(std::strchr(line.tag, ' ') == nullptr, "a tag is one word");
    fuzz_require(line.count <= trace_line::MAX_BYTES, "at most the bytes a line shows");
    fuzz_require(line.note >= reader.text && line.note <= reader.text + reader.length,
                 "the note is the end of the line read");

    static std::string written;
    if (!write_event(line, written)) {
        return;
    }
    if (line.has_wall && real_date(reader.text)) {
        fuzz_require(std::memcmp(written.data(), reader.text, TRACE_UTC_LENGTH) == 0,
                     "a real date and time is written back as it was read");
    }
    fuzz_require(time_field(written.c_str(), line.has_wall) == time_field(reader.text, line.has_wall),
                 "the time since start is the one the line says");
    trace_line::Line again;
    fuzz_require(trace_line::parse(written.c_str(), again) == trace_line::Parsed::EVENT,
                 "an event written as the bridge writes it reads as an event");
    fuzz_require(again.micros == line.micros, "the time since start reads back");
    fuzz_require(again.has_wall == line.has_wall && again.wall_us == line.wall_us, "the wall clock reads back");
    fuzz_require(std::strcmp(again.tag, line.tag) == 0, "the tag reads back");
    fuzz_require(again.count == line.count && std::memcmp(again.bytes, line.bytes, line.count) == 0,
                 "the bytes read back");
    fuzz_require(again.cut == line.cut, "a datagram cut short reads back so");
    fuzz_require(std::strcmp(again.note, line.note) == 0, "the note reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t next = 0;
    static trace_line::LineReader reader;
    reader = trace_line::LineReader{};
    trace_line::ReplayClock clock;
    std::uint64_t last_due = 0;
    std::size_t start = 0;  // of the line the split here stands at
    long number = 0;
    for (;;) {
        const trace_line::Got got =
            trace_line::read_line(reader, [&] { return next < size ? static_cast<int>(data[next++]) : EOF; });
        if (start == size) {
            fuzz_require(got == trace_line::Got::END, "the input ends after its last line");
            break;
        }
        fuzz_require(got != trace_line::Got::END, "a line for every line end, and one for bytes after the last");
        // The line as split here: to its '\n' or the end of the input, a '\r' at its end off.
        const auto* newline = static_cast<const std::uint8_t*>(std::memchr(data + start, '\n', size - start));
        const std::size_t end = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
        std::size_t length = end - start;
        if (length > 0 && data[end - 1] == '\r') {
            --length;
        }
        const std::size_t line_start = start;
        start = newline != nullptr ? end + 1 : size;
        fuzz_require(next == start, "a line is read to its end, and no further");
        ++number;
        fuzz_require(reader.number == number, "each line read, refused or not, has the next number");
        const bool too_long = length > trace_line::LONGEST_LINE;
        fuzz_require((got == trace_line::Got::TOO_LONG) == too_long,
                     "a line is refused exactly when it is longer than the longest the bridge writes");
        const std::size_t kept = too_long ? trace_line::LONGEST_LINE : length;
        fuzz_require(reader.length == kept && reader.text[kept] == '\0' &&
                         std::memcmp(reader.text, data + line_start, kept) == 0,
                     "the line read is the line's bytes");
        if (too_long) {
            continue;
        }

        trace_line::Line line;
        const trace_line::Parsed parsed = trace_line::parse(reader, line);
        const bool has_nul = std::memchr(reader.text, '\0', reader.length) != nullptr;
        if (has_nul) {
            fuzz_require(parsed == trace_line::Parsed::MALFORMED, "a line with a NUL is none the bridge writes");
            continue;
        }
        if (reader.length == 0 || reader.text[0] == '#') {
            fuzz_require(parsed == trace_line::Parsed::COMMENT, "an empty line and a '#' line are comments");
            trace_line::replay_comment(clock, reader.text);
            continue;
        }
        fuzz_require(parsed != trace_line::Parsed::COMMENT, "a comment begins with '#'");
        if (parsed == trace_line::Parsed::MALFORMED) {
            continue;
        }
        check_event(reader, line);
        const std::uint64_t due = trace_line::replay_due(clock, line);
        fuzz_require(due == last_due + clock.wait, "an event falls due its wait after the event before it");
        fuzz_require(clock.wait <= line.micros, "no wait is longer than the time since its run started");
        last_due = due;
    }
    return 0;
}
