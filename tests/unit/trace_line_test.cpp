// The replay tools' reading of a trace: lines as the bridge writes them now (with the wall clock)
// and as it wrote them before (without), and the one clock both sides of a replay count on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record/trace.h"
#include "record_testing.h"
#include "trace_line.h"

namespace {

struct ReadCase {
    const char* text;
    trace_line::Parsed parsed;
    std::uint64_t micros;
    std::uint64_t wall_us;  // 0: the line has none
    const char* tag;
    std::size_t count;
    const char* note;
};

TEST(TraceLineRead, OldAndNewLinesReadAlike)
{
    const ReadCase cases[] = {
        {"0.512034 ctl>dev 01 00 00 read L A", trace_line::Parsed::EVENT, 512034, 0, "ctl>dev", 3,
         "read L A"},
        {"2026-12-22T08:30:00.512034Z 0.512034 ctl>dev 01 00 00 read L A", trace_line::Parsed::EVENT, 512034,
         1797928200512034ULL, "ctl>dev", 3, "read L A"},
        {"2000-02-29T23:59:59.999999Z 12345.678901 dev>op ff", trace_line::Parsed::EVENT, 12345678901ULL,
         951868799999999ULL, "dev>op", 1, ""},
        {"2026-12-22T08:30:07.200000Z 7.200000 trace-x - 812 lines dropped (40960 bytes)", trace_line::Parsed::EVENT,
         7200000, 1797928207200000ULL, "trace-x", 0, "812 lines dropped (40960 bytes)"},
        {"# combridge 0.1.0 trace of COM5, started 2026-12-22T08:30:00.000000Z (UTC SECONDS.MICROS TAG HEX [NOTE])",
         trace_line::Parsed::COMMENT, 0, 0, "", 0, ""},
        {"", trace_line::Parsed::COMMENT, 0, 0, "", 0, ""},
        // A wall clock cut short, one without its Z, one with no time after it, a month that is none.
        {"2026-12-22T08:30:00.5120Z 0.512034 dev>op 07", trace_line::Parsed::MALFORMED, 0, 0, "", 0, ""},
        {"2026-12-22T08:30:00.512034 0.512034 dev>op 07", trace_line::Parsed::MALFORMED, 0, 0, "", 0, ""},
        {"2026-12-22T08:30:00.512034Z dev>op 07", trace_line::Parsed::MALFORMED, 0, 0, "", 0, ""},
        {"2026-13-22T08:30:00.512034Z 0.512034 dev>op 07", trace_line::Parsed::MALFORMED, 0, 0, "", 0, ""},
        {"hello", trace_line::Parsed::MALFORMED, 0, 0, "", 0, ""},
        // A device read's printed bytes in one line, as the bridge writes them now.
        {"2026-12-22T08:30:00.512034Z 0.512034 dev>op 4f 4b 0d 0a", trace_line::Parsed::EVENT, 512034,
         1797928200512034ULL, "dev>op", 4, ""},
    };
    for (const ReadCase& c : cases) {
        trace_line::Line line;
        ASSERT_EQ(trace_line::parse(c.text, line), c.parsed) << c.text;
        if (c.parsed != trace_line::Parsed::EVENT) {
            continue;
        }
        EXPECT_EQ(line.micros, c.micros) << c.text;
        EXPECT_EQ(line.has_wall, c.wall_us != 0) << c.text;
        EXPECT_EQ(line.wall_us, c.wall_us) << c.text;
        EXPECT_STREQ(line.tag, c.tag) << c.text;
        EXPECT_EQ(line.count, c.count) << c.text;
        EXPECT_STREQ(line.note, c.note) << c.text;
    }
}

// What the bridge writes is what the tools read: the wall clock and the time since start of a
// line as written come back as they went in.
TEST(TraceLineRead, ReadsWhatTheTraceWrites)
{
    const std::uint64_t walls[] = {0, 951782400000000ULL, 1797928200123456ULL, 4102444799999999ULL};
    for (const std::uint64_t wall : walls) {
        const RecordTime at{3600000001ULL, wall};
        char text[TRACE_UTC_LENGTH + 1];
        (void)trace_format_utc(text, wall);
        const std::string written = std::string(text) + " 3600.000001 dev>op 07";
        trace_line::Line line;
        ASSERT_EQ(trace_line::parse(written.c_str(), line), trace_line::Parsed::EVENT) << written;
        EXPECT_EQ(line.wall_us, at.wall_us) << written;
        EXPECT_EQ(line.micros, at.since_start_us) << written;
    }
}

// A whole device read as the trace writes it, at the largest times, is read whole and byte for
// byte; a line of one byte more than a read holds is none the bridge writes.
TEST(TraceLineRead, ReadsAWholeReadsLine)
{
    const std::string path = temporary_path("trace-line-whole-read");
    auto trace = std::make_unique<Trace>();
    int error = 0;
    ASSERT_TRUE(trace_attach(*trace, path.c_str(), error)) << error;
    const RecordTime largest{~0ULL, 253402300799999999ULL};
    for (std::size_t i = 0; i < TRACE_RUN_MAX; ++i) {
        trace_record(*trace, largest, event_of(LinkEventKind::BYTE_PRINTED, {static_cast<std::uint8_t>(i * 7)}));
    }
    ASSERT_EQ(record_writer_flush(trace->writer, largest), RecordOutcome::DONE);
    trace_close(*trace, 0);
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr) << path;
    auto reader = std::make_unique<trace_line::LineReader>();
    const trace_line::Got got = trace_line::read_line(*reader, file);
    std::fclose(file);
    std::remove(path.c_str());
    ASSERT_EQ(got, trace_line::Got::LINE) << reader->text;
    trace_line::Line line;
    ASSERT_EQ(trace_line::parse(*reader, line), trace_line::Parsed::EVENT) << reader->text;
    EXPECT_STREQ(line.tag, "dev>op");
    EXPECT_EQ(line.micros, largest.since_start_us);
    ASSERT_EQ(line.count, TRACE_RUN_MAX) << reader->text;
    for (std::size_t i = 0; i < TRACE_RUN_MAX; ++i) {
        EXPECT_EQ(line.bytes[i], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
    }
    EXPECT_FALSE(line.cut);

    const std::string one_more = std::string(reader->text) + " 00";
    EXPECT_EQ(trace_line::parse(one_more.c_str(), line), trace_line::Parsed::MALFORMED) << one_more;
}

// Both sides of a replay run every line, their own and the other side's, through one clock: the
// time since the bridge started, with the runs of a file that bridges appended to one after
// another put end to end; a header that says the file was reopened continues its run.
TEST(TraceLineReplayClock, RunsOfAnAppendedFileFollowEachOther)
{
    const std::vector<std::string> trace = {
        "# combridge 0.1.0 trace of COM5, started 2026-12-22T08:30:00.000000Z (UTC SECONDS.MICROS TAG HEX [NOTE])",
        "2026-12-22T08:30:01.000000Z 1.000000 ctl>dev 01 00 00 read L A",
        "2026-12-22T08:30:01.500000Z 1.500000 dev>ctl 13 07 reply",
        std::string("# combridge 0.1.0 trace of COM5, started 2026-12-22T08:30:00.000000Z, reopened at ") +
            "2026-12-22T08:30:02.000000Z 2.000000 (UTC SECONDS.MICROS TAG HEX [NOTE])",
        "2026-12-22T08:30:03.000000Z 3.000000 dev>op 07",
        "# end at 2026-12-22T08:30:04.000000Z 4.000000: datagrams 1 received",
        "# combridge 0.1.0 trace of COM5, started 2026-12-22T09:00:00.000000Z (UTC SECONDS.MICROS TAG HEX [NOTE])",
        "2026-12-22T09:00:00.250000Z 0.250000 ctl>dev 02 A",
        // An old run, without its header, whose time since start goes back.
        "0.100000 dev>op 08",
    };
    const std::uint64_t due[] = {1000000, 1500000, 3000000, 3250000, 3350000};
    trace_line::ReplayClock clock;
    std::size_t event = 0;
    for (const std::string& text : trace) {
        trace_line::Line line;
        const trace_line::Parsed parsed = trace_line::parse(text.c_str(), line);
        ASSERT_NE(parsed, trace_line::Parsed::MALFORMED) << text;
        if (parsed == trace_line::Parsed::COMMENT) {
            trace_line::replay_comment(clock, text.c_str());
            continue;
        }
        ASSERT_LT(event, std::size(due));
        EXPECT_EQ(trace_line::replay_due(clock, line), due[event]) << text;
        ++event;
    }
    EXPECT_EQ(event, std::size(due));
}

}  // namespace
