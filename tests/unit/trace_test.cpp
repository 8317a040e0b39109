// The trace writer: the line of each event, the header and the counters, and when its buffer
// reaches the file.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hex.h"
#include "record/trace.h"
#include "record_testing.h"

namespace {

// 2026-12-22 08:30:00 UTC, the wall clock of every line in these tests unless said otherwise.
constexpr std::uint64_t WALL_US = 1797928200000000ULL;
// Ends in a space, so a case's line can follow it directly. It is the text form of WALL_US, and
// the two have to be changed together.
const std::string WALL = "2026-12-22T08:30:00.000000Z ";

// The time of a record `micros` after start, on the wall clock of the tests.
RecordTime at(std::uint64_t micros)
{
    // The wall clock stays the same whatever `micros` is, so the lines of a test differ in their
    // second time field and the expected text can put one constant before each.
    return RecordTime{micros, WALL_US};
}

// A trace into a temporary file, read back as text.
class TraceFile : public ::testing::Test {
protected:
    // A trace that cannot be attached fails here with ASSERT, and gtest then skips the test's body
    // but still runs TearDown.
    void SetUp() override
    {
        path = test_file_path("trace");
        int error = 0;
        ASSERT_TRUE(trace_attach(*trace, path.c_str(), error)) << error;
    }

    void TearDown() override
    {
        // Closed before the file is removed, since a system such as Windows can refuse to delete a
        // file that is still open.
        trace_close(*trace, 0);
        std::remove(path.c_str());
    }

    // Reads the file and not the writer's buffer, so a line shows up here once it has been
    // flushed; tests flush before they compare.
    std::string contents() const { return file_text(path); }

    std::string path;
    // Static-sized, as the program keeps it: off the stack.
    std::unique_ptr<Trace> trace = std::make_unique<Trace>();
};

// A dropped datagram whose full length may differ from the bytes at hand. With `length` left at 0
// the length is that of `bytes`; the case of a datagram too long passes 1100 while it holds 1024
// bytes.
LinkEvent drop_of(DropReason reason, const Bytes& bytes, std::size_t length = 0)
{
    LinkEvent event = event_of(LinkEventKind::DATAGRAM_DROPPED, bytes);
    event.drop = reason;
    event.length = length != 0 ? length : bytes.size();
    return event;
}

// Built without bytes, so its length is 0 here; TraceLine sets both from the case, five bytes in
// the case `too_old`.
LinkEvent too_old(long waited_ms)
{
    LinkEvent event = drop_of(DropReason::TOO_OLD, {});
    event.waited_ms = waited_ms;
    return event;
}

// For this kind of event `length` carries a number of datagrams and not of bytes: 744 reads as
// "744 datagrams dropped by the system".
LinkEvent lost_at_socket(std::size_t count)
{
    LinkEvent event = event_of(LinkEventKind::DATAGRAMS_LOST, {});
    event.length = count;
    return event;
}

// One event and the line it has to give. `name` becomes the end of the gtest name, so it must be
// unique in the table and made of letters, digits and underscores.
struct LineCase {
    const char* name;
    std::uint64_t micros;
    LinkEvent event;
    Bytes bytes;  // what event.bytes points to
    // Without the wall clock and the line end, which the test adds.
    std::string line;
};

// gtest finds this by the type of its argument, so it has to stay in the namespace of LineCase;
// without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the temporary trace to the table of cases, so each case records into a Trace of its own
// and its line is the whole file.
class TraceLine : public TraceFile, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TraceLine, SaysWhatBecameOfTheBytes)
{
    // A copy, since the parameter is const and the event's pointer, count and length are still to
    // be set.
    LineCase c = GetParam();
    // The event refers to its bytes by pointer, and the lists the helpers built it from were gone
    // once the table was made. Pointing it at the vector of this copy keeps the bytes alive
    // through trace_record, and makes the case's own bytes the ones that count.
    c.event.bytes = c.bytes.data();
    c.event.count = c.bytes.size();
    // A length given on purpose, such as 1100, is kept; 0 means it was left to follow the bytes.
    // The check on the kind keeps other events, whose length may mean something else, as they were
    // built.
    if (c.event.kind == LinkEventKind::DATAGRAM_DROPPED && c.event.length == 0) {
        c.event.length = c.bytes.size();
    }
    trace_record(*trace, at(c.micros), c.event);
    // The flush is needed even for one event: lines wait in the buffer, and a printed byte waits
    // for others that may share its line.
    ASSERT_EQ(record_writer_flush(trace->writer, at(c.micros)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), WALL + c.line + "\n") << c.name << " " << hex(c.bytes);
}

// Byte i holds i modulo 256, so the first sixteen bytes read as SIXTEEN at any count from 16 up,
// and longer runs start again at 00 after ff.
Bytes counting(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Both sums appear in the line, `calculated` first: df, then a5.
LinkEvent wrong_checksum()
{
    LinkEvent event = drop_of(DropReason::WRONG_CHECKSUM, {0xA5, 0x01});
    event.calculated = 0xDF;
    event.received = 0xA5;
    return event;
}

LinkEvent foreign_sender()
{
    // These bytes give way to those of the case, which TraceLine puts in their place.
    LinkEvent event = drop_of(DropReason::NOT_LOOPBACK, {0xDF, 0x01, 0x00, 0x00});
    // The address as a number with its first part in the highest byte: C0 A8 01 05 is 192, 168, 1,
    // 5, and the line shows 192.168.1.5.
    event.sender = 0xC0A80105;
    return event;
}

LinkEvent ignored_operation()
{
    LinkEvent event = drop_of(DropReason::OPERATION_IGNORED, {0x44, 0xFF});
    // For this reason `received` holds the operation byte and not a checksum. The case
    // `sixteen_bytes_whole` leaves it unset, and its line ends in 00.
    event.received = 0xFF;
    return event;
}

// A frame the line did not send. `error` shows in the line of WRITE_FAILED, as "error 995"; the
// cases with other reasons leave it at 0 and their lines name no error.
LinkEvent unsent(FrameDrop reason, int error = 0)
{
    LinkEvent event = event_of(LinkEventKind::FRAME_DROPPED, {});
    event.frame_drop = reason;
    event.error = error;
    return event;
}

LinkEvent port_event(LinkEventKind kind, int error = 0)
{
    LinkEvent event = event_of(kind, {});
    event.error = error;
    return event;
}

// The same event as a plain port loss but for `loss`, which adds "on write" to the line.
LinkEvent write_loss(int error)
{
    LinkEvent event = port_event(LinkEventKind::PORT_LOST, error);
    event.loss = PortLoss::WRITE;
    return event;
}

// Sets three of the five counters; queue overrun and parity keep their defaults, and the line
// still names them, as 0.
LinkEvent line_errors_of(unsigned long overrun, unsigned long framing, unsigned long breaks)
{
    LinkEvent event = event_of(LinkEventKind::LINE_ERRORS, {});
    event.line_errors.overrun = overrun;
    event.line_errors.framing = framing;
    event.line_errors.breaks = breaks;
    return event;
}

// The bytes of the case are the read that went unanswered, and the line spells them out: 01 02 0b
// is "read H L".
LinkEvent read_expired(long waited_ms)
{
    LinkEvent event = event_of(LinkEventKind::READ_EXPIRED, {});
    event.waited_ms = waited_ms;
    return event;
}

// A reply to the read of L B, after `waited_ms`, when `waiting` reads waited for their answers.
LinkEvent reply_to_read_l_b(std::size_t waiting, long waited_ms)
{
    // Static, because the event keeps a pointer to it and is used long after this function has
    // returned.
    static const std::uint8_t READ_L_B[] = {0x01, 0x00, 0x01};
    LinkEvent event = event_of(LinkEventKind::REPLY_SENT, {});
    event.answered = READ_L_B;
    event.answered_count = sizeof READ_L_B;
    // The number includes the read that was answered: 3 gives "2 more waiting", and 1 gives a
    // plain "reply" without the read or the wait.
    event.reads_waiting = waiting;
    event.waited_ms = waited_ms;
    return event;
}

// As many bytes as the line of a dropped datagram shows. Sixteen come out whole, and a seventeenth
// turns into "...".
const std::string SIXTEEN = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";

// Most events are built with an empty list because TraceLine fills in the bytes that follow them.
// Times are microseconds written as seconds and six digits, so 12345 reads 0.012345 and
// 12345678901 reads 12345.678901. The cases of 16 and 17 bytes stand on either side of the cut,
// and codes past the known ones read as "?".
INSTANTIATE_TEST_SUITE_P(
    Trace, TraceLine,
    ::testing::Values(
        LineCase{"controller_read", 12345, event_of(LinkEventKind::CONTROLLER_FRAME, {}), {0x01, 0x00, 0x00},
                 "0.012345 ctl>dev 01 00 00 read L A"},
        LineCase{"controller_set", 1, event_of(LinkEventKind::CONTROLLER_FRAME, {}), {0x00, 0x02, 0x0B, 0xFF},
                 "0.000001 ctl>dev 00 02 0b ff set H L 255"},
        LineCase{"codes_out_of_range", 0, event_of(LinkEventKind::CONTROLLER_FRAME, {}), {0x01, 0x03, 0x0C},
                 "0.000000 ctl>dev 01 03 0c read ? ?"},
        LineCase{"operator_a", 3000000, event_of(LinkEventKind::OPERATOR_FRAME, {}), {0x02},
                 "3.000000 op>dev 02 A"},
        LineCase{"operator_set", 12345678901, event_of(LinkEventKind::OPERATOR_FRAME, {}), {0x00, 0x00, 0x00, 0x05},
                 "12345.678901 op>dev 00 00 00 05 set L A 5"},
        LineCase{"reply", 7, event_of(LinkEventKind::REPLY_SENT, {}), {0x13, 0x07}, "0.000007 dev>ctl 13 07 reply"},
        // Which read a reply answered is said only when more than one waited.
        LineCase{"reply_of_the_one_read_waiting", 7, reply_to_read_l_b(1, 12), {0x35, 0x09},
                 "0.000007 dev>ctl 35 09 reply"},
        LineCase{"reply_of_three_reads_waiting", 7, reply_to_read_l_b(3, 12), {0x35, 0x09},
                 "0.000007 dev>ctl 35 09 reply to read L B after 12 ms, 2 more waiting"},
        LineCase{"alert", 7, event_of(LinkEventKind::ALERT_SENT, {}), {0xB9, 0x02}, "0.000007 dev>ctl b9 02 alert"},
        LineCase{"printed", 7, event_of(LinkEventKind::BYTE_PRINTED, {}), {0xFF}, "0.000007 dev>op ff"},
        LineCase{"wrong_checksum", 7, wrong_checksum(), {0xA5, 0x01},
                 "0.000007 ctl-x a5 01 wrong checksum: calculated df, received a5"},
        LineCase{"too_long_shows_its_first_bytes", 7, drop_of(DropReason::TOO_LONG, {}, 1100), counting(1024),
                 "0.000007 ctl-x " + SIXTEEN + " ... more than 1024 bytes: 1100"},
        LineCase{"sixteen_bytes_whole", 7, drop_of(DropReason::OPERATION_IGNORED, {}, 16), counting(16),
                 "0.000007 ctl-x " + SIXTEEN + " operation ignored: 00"},
        LineCase{"seventeen_bytes_cut", 7, drop_of(DropReason::NO_OPERATION, {}, 17), counting(17),
                 "0.000007 ctl-x " + SIXTEEN + " ... no operation byte"},
        LineCase{"empty", 7, drop_of(DropReason::NO_OPERATION, {}), {}, "0.000007 ctl-x - no operation byte"},
        LineCase{"ignored", 7, ignored_operation(), {0x44, 0xFF}, "0.000007 ctl-x 44 ff operation ignored: ff"},
        LineCase{"foreign", 7, foreign_sender(), {0xDF, 0x01, 0x00, 0x00},
                 "0.000007 ctl-x df 01 00 00 sender not on loopback: 192.168.1.5"},
        LineCase{"unsent_away", 7, unsent(FrameDrop::PORT_AWAY), {0x00, 0x00, 0x00, 0x05},
                 "0.000007 dev-x 00 00 00 05 port away"},
        LineCase{"unsent_full", 7, unsent(FrameDrop::QUEUE_FULL), {0x02},
                 "0.000007 dev-x 02 line held back: queue full"},
        LineCase{"unsent_old", 7, unsent(FrameDrop::TOO_OLD), {0x01, 0x00, 0x00},
                 "0.000007 dev-x 01 00 00 line held back: waited more than 1000 ms"},
        LineCase{"unsent_failed", 7, unsent(FrameDrop::WRITE_FAILED, 995), {0x02},
                 "0.000007 dev-x 02 write failed: error 995"},
        LineCase{"port_lost", 7, port_event(LinkEventKind::PORT_LOST, 5), {}, "0.000007 port-lost - error 5"},
        LineCase{"port_lost_on_write", 7, write_loss(1167), {}, "0.000007 port-lost - error 1167 on write"},
        LineCase{"line_errors", 7, line_errors_of(3, 1, 0), {},
                 "0.000007 line-x - overrun 3, queue overrun 0, framing 1, parity 0, break 0"},
        LineCase{"port_back", 7, port_event(LinkEventKind::PORT_BACK), {}, "0.000007 port-back -"},
        LineCase{"too_old", 7, too_old(5512), {0xE0, 0x00, 0x02, 0x0B, 0x64},
                 "0.000007 ctl-x e0 00 02 0b 64 waited too long: 5512 ms"},
        LineCase{"lost_at_socket", 7, lost_at_socket(744), {}, "0.000007 sock-x - 744 datagrams dropped by the system"},
        LineCase{"read_expired", 7, read_expired(1001), {0x01, 0x02, 0x0B},
                 "0.000007 read-x 01 02 0b read H L, no answer in 1001 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// What one step of the tests records: printed bytes, or another event, or console output dropped,
// or the end, at the step's time.
struct Step {
    enum What { PRINTED, REPLY, CONSOLE_DROPPED, END } what;
    std::uint64_t micros;
    // Used by PRINTED; the other steps leave it at 0.
    std::uint8_t byte = 0;
};

// Steps recorded in order into one trace, and what the file then holds.
struct RunCase {
    const char* name;
    std::vector<Step> steps;
    std::string lines;  // WALL before each is added
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

// Like TraceLine, but a case is a sequence of events, since what is tested is where one line ends
// and the next begins.
class TraceRun : public TraceFile, public ::testing::WithParamInterface<RunCase> {};

// The printed bytes of one step are one line, in order, ended before any other line and at the
// turn's flush; the end line still counts each byte.
TEST_P(TraceRun, PrintedBytesOfAStepShareALine)
{
    const RunCase& c = GetParam();
    const Bytes reply = {0x13, 0x07};
    std::string expected;
    for (const Step& step : c.steps) {
        switch (step.what) {
        case Step::PRINTED:
            // The list of one byte lives until the end of this statement, while the line may be
            // written several steps later, so the trace has to hold the byte itself and not a
            // pointer to it.
            trace_record(*trace, at(step.micros), event_of(LinkEventKind::BYTE_PRINTED, {step.byte}));
            break;
        case Step::REPLY:
            trace_record(*trace, at(step.micros), event_of(LinkEventKind::REPLY_SENT, reply));
            break;
        case Step::CONSOLE_DROPPED:
            trace_console_dropped(*trace, at(step.micros), 10);
            break;
        case Step::END:
            trace_end(*trace, at(step.micros));
            break;
        }
    }
    // Flushed at time 0 on purpose: a line still held has to come out with the time of its bytes,
    // such as 0.000007, and not with that of the flush.
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE) << c.name;
    std::size_t from = 0;
    // Splits the expected text to put the wall clock before each line. Each line in a case has to
    // end in a line feed, as that is what moves `from` on; with none, npos + 1 would be 0 and the
    // loop would start over.
    while (from < c.lines.size()) {
        const std::size_t end = c.lines.find('\n', from);
        const std::string line = c.lines.substr(from, end - from);
        // A line that begins with # is a comment and carries its wall clock inside, after "# end
        // at", so none goes before it.
        expected += (line[0] == '#' ? "" : WALL) + line + "\n";
        from = end + 1;
    }
    const std::string text = contents();
    // The end line is compared up to its time only. Its counters begin at ": datagrams" and are
    // cut off, with the line feed put back, so these cases need no change when a counter is added.
    const std::size_t end_line = text.find("# end at");
    EXPECT_EQ(end_line == std::string::npos ? text : text.substr(0, text.find(": datagrams", end_line)) + "\n", expected)
        << c.name;
}

// A line of printed bytes ends for two separate reasons: a later time, as in `two_steps`, or
// another line in between, as in `a_reply_between`, where every step has the same time.
INSTANTIATE_TEST_SUITE_P(
    Trace, TraceRun,
    ::testing::Values(
        RunCase{"one_byte", {{Step::PRINTED, 7, 0xFF}}, "0.000007 dev>op ff\n"},
        RunCase{"one_step", {{Step::PRINTED, 7, 0x4F}, {Step::PRINTED, 7, 0x4B}, {Step::PRINTED, 7, 0x0A}},
                "0.000007 dev>op 4f 4b 0a\n"},
        RunCase{"two_steps", {{Step::PRINTED, 7, 0x01}, {Step::PRINTED, 7, 0x02}, {Step::PRINTED, 8, 0x03}},
                "0.000007 dev>op 01 02\n0.000008 dev>op 03\n"},
        RunCase{"a_reply_between",
                {{Step::PRINTED, 7, 0x01}, {Step::REPLY, 7}, {Step::PRINTED, 7, 0x02}, {Step::PRINTED, 7, 0x03}},
                "0.000007 dev>op 01\n0.000007 dev>ctl 13 07 reply\n0.000007 dev>op 02 03\n"},
        RunCase{"console_dropped_after", {{Step::PRINTED, 7, 0x01}, {Step::CONSOLE_DROPPED, 7}},
                "0.000007 dev>op 01\n0.000007 con-x - 10 bytes dropped\n"},
        RunCase{"end_after", {{Step::PRINTED, 7, 0x01}, {Step::PRINTED, 7, 0x02}, {Step::END, 9}},
                "0.000007 dev>op 01 02\n# end at 2026-12-22T08:30:00.000000Z 0.000009\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole device read is one line with every byte shown, at the largest times no longer than
// TRACE_RUN_LINE_MAX; a byte past a read's bound of the same time begins the next line. The same
// whether the bytes are told one an event or all in one.
class TraceWholeRead : public TraceFile, public ::testing::WithParamInterface<bool> {};

TEST_P(TraceWholeRead, IsOneLineWithEveryByte)
{
    // The longest stamp there can be: the last microsecond of year 9999, and the largest 64-bit
    // count of microseconds, 18446744073709.551615 seconds.
    const RecordTime largest{~0ULL, 253402300799999999ULL};
    // One byte more than a line takes, so that the second line has to begin.
    Bytes read(TRACE_RUN_MAX + 1);
    for (std::size_t i = 0; i < read.size(); ++i) {
        read[i] = static_cast<std::uint8_t>(i);
    }
    if (GetParam()) {
        trace_record(*trace, largest, event_of(LinkEventKind::BYTE_PRINTED, read));
    } else {
        for (const std::uint8_t byte : read) {
            trace_record(*trace, largest, event_of(LinkEventKind::BYTE_PRINTED, {byte}));
        }
    }
    ASSERT_EQ(record_writer_flush(trace->writer, largest), RecordOutcome::DONE);
    std::string hex_of_run;
    for (std::size_t i = 0; i < TRACE_RUN_MAX; ++i) {
        // Room for a space, two digits and the closing zero; the first byte has no space before
        // it.
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", static_cast<unsigned>(i & 0xFF));
        hex_of_run += byte;
    }
    const std::string stamp = "9999-12-31T23:59:59.999999Z 18446744073709.551615 dev>op ";
    const std::string first = stamp + hex_of_run + "\n";
    // The byte left over is number TRACE_RUN_MAX, whose value is that number modulo 256. The
    // expected 00 therefore holds as long as TRACE_RUN_MAX is a multiple of 256.
    EXPECT_EQ(contents(), first + stamp + "00\n");
    // `first` includes its line feed, so the bound covers that too.
    EXPECT_LE(first.size(), TRACE_RUN_LINE_MAX);
    // Bytes are counted and not events or lines: the sum is the same for one event and for one
    // event a byte.
    EXPECT_EQ(trace->counts.printed, TRACE_RUN_MAX + 1);
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceWholeRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "one_event" : "one_event_a_byte"; });

// While the trace is off its counters still count the printed bytes, and nothing is held for a
// line.
TEST(TraceOff, CountsPrintedBytesAndHoldsNone)
{
    // Never attached to a file, which is what off means here.
    auto trace = std::make_unique<Trace>();
    trace_record(*trace, at(1), event_of(LinkEventKind::BYTE_PRINTED, {0x07}));
    trace_record(*trace, at(1), event_of(LinkEventKind::BYTE_PRINTED, {0x08}));
    EXPECT_EQ(trace->counts.printed, 2U);
    // The number of bytes held for a line not yet written. With no file there is no line to come,
    // so nothing may pile up.
    EXPECT_EQ(trace->run_length, 0U);
}

TEST_F(TraceFile, HeaderNamesVersionPortAndStartInUtc)
{
    trace->version = "0.1.0";
    trace->port_name = "/dev/ttyS4";
    // A fraction of its own, .123456, shows that the header takes the start from `started` and not
    // from the time of any record.
    trace->started = RecordTime{0, WALL_US + 123456};
    trace_header(*trace, nullptr);
    // An hour and a microsecond on both clocks: 08:30:00 becomes 09:30:00.000001, and the time
    // since start reads 3600.000001. Given to trace_header, it adds the "reopened at" part, which
    // a null pointer leaves out.
    const RecordTime reopened{3600000001ULL, WALL_US + 3600000001ULL};
    trace_header(*trace, &reopened);
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(),
              "# combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00.123456Z (UTC SECONDS.MICROS TAG HEX "
              "[NOTE])\n"
              "# combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00.123456Z, reopened at "
              "2026-12-22T09:30:00.000001Z 3600.000001 (UTC SECONDS.MICROS TAG HEX [NOTE])\n");
}

// The port's name as the operator or the system gave it, escaped: a line end in it cannot end the
// header, nor its control characters reach a terminal that shows the trace.
TEST_F(TraceFile, HeaderEscapesThePortsName)
{
    trace->version = "0.1.0";
    // Three kinds of byte that need an escape: a control character, a line end, and ff, which
    // never occurs in UTF-8. The expected header shows them as \x1b, \n and \xff, all on one line.
    trace->port_name = "/dev/tty\x1b[2J\nUSB0\xff";
    trace->started = RecordTime{0, WALL_US};
    trace_header(*trace, nullptr);
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), "# combridge 0.1.0 trace of /dev/tty\\x1b[2J\\nUSB0\\xff, started "
                          "2026-12-22T08:30:00.000000Z (UTC SECONDS.MICROS TAG HEX [NOTE])\n");
}

// The wall clock as every line carries it: UTC, ISO 8601, to the microsecond, across leap days,
// centuries and the last year the format holds.
TEST(TraceUtc, WallClockReadsAsIso8601)
{
    // 2000 is a leap year although it is a century, being divisible by 400, so its 29 February
    // tells whether the whole rule is kept. The first and last entries are the ends of the range.
    const struct {
        std::uint64_t wall_us;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {951782400000000ULL, "2000-02-29T00:00:00.000000Z"},
        {1709251199000000ULL, "2024-02-29T23:59:59.000000Z"},
        {1797928200123456ULL, "2026-12-22T08:30:00.123456Z"},
        {4102444799999999ULL, "2099-12-31T23:59:59.999999Z"},
        {253402300799999999ULL, "9999-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        char text[TRACE_UTC_LENGTH + 1];
        // The length returned leaves out the closing zero, which is why the buffer has one
        // character more.
        EXPECT_EQ(trace_format_utc(text, c.wall_us), TRACE_UTC_LENGTH) << c.text;
        EXPECT_STREQ(text, c.text) << c.wall_us;
    }
}

// A file that is there already is added to, never emptied: a bridge restarted keeps what the
// last one recorded.
TEST(TraceAppend, AFileThereAlreadyIsAddedTo)
{
    // Not a test of TraceFile, whose SetUp attaches the trace before the body could put anything
    // into the file.
    const std::string path = temporary_path("trace-append");
    {
        // Binary, so the line feed stays a single byte on Windows too. The block around it closes
        // the stream before the trace opens the same file.
        std::ofstream out(path, std::ios::binary);
        out << "before\n";
    }
    auto trace = std::make_unique<Trace>();
    int error = 0;
    ASSERT_TRUE(trace_attach(*trace, path.c_str(), error)) << error;
    trace_record(*trace, at(1), event_of(LinkEventKind::BYTE_PRINTED, {0x07}));
    ASSERT_EQ(record_writer_flush(trace->writer, at(1)), RecordOutcome::DONE);
    trace_close(*trace, 0);
    // Attaching writes nothing by itself: between the old text and the event there is no header,
    // which comes from trace_header alone.
    EXPECT_EQ(file_text(path), "before\n" + WALL + "0.000001 dev>op 07\n");
    std::remove(path.c_str());
}

TEST_F(TraceFile, EndLineCountsEveryEventByKind)
{
    // The numbers of each kind differ where they can, so that a counter put in the wrong place
    // shows. Eight datagrams are the two controller frames and the six drops below. A reply or an
    // alert counts once in "device bytes", though its event here has two bytes: 1 + 2 + 1 printed
    // is 4.
    const Bytes frame = {0x01, 0x00, 0x00};
    const Bytes two = {0x13, 0x07};
    trace_record(*trace, at(1), event_of(LinkEventKind::CONTROLLER_FRAME, frame));
    trace_record(*trace, at(2), event_of(LinkEventKind::CONTROLLER_FRAME, frame));
    trace_record(*trace, at(3), event_of(LinkEventKind::OPERATOR_FRAME, frame));
    trace_record(*trace, at(4), event_of(LinkEventKind::REPLY_SENT, two));
    trace_record(*trace, at(5), event_of(LinkEventKind::ALERT_SENT, two));
    trace_record(*trace, at(6), event_of(LinkEventKind::ALERT_SENT, two));
    trace_record(*trace, at(7), event_of(LinkEventKind::BYTE_PRINTED, {0x07}));
    const Bytes datagram = {0xA5, 0x01};
    for (const DropReason reason : {DropReason::WRONG_CHECKSUM, DropReason::WRONG_CHECKSUM, DropReason::TOO_LONG,
                                    DropReason::NO_OPERATION, DropReason::OPERATION_IGNORED,
                                    DropReason::NOT_LOOPBACK}) {
        trace_record(*trace, at(8), drop_of(reason, datagram));
    }
    trace_record(*trace, at(9), port_event(LinkEventKind::PORT_LOST, 5));
    for (const FrameDrop reason : {FrameDrop::PORT_AWAY, FrameDrop::PORT_AWAY, FrameDrop::PORT_AWAY,
                                   FrameDrop::QUEUE_FULL, FrameDrop::TOO_OLD, FrameDrop::TOO_OLD,
                                   FrameDrop::WRITE_FAILED}) {
        LinkEvent event = unsent(reason);
        // `unsent` makes an event without bytes; it is pointed at `frame`, which outlives the
        // loop.
        event.bytes = frame.data();
        event.count = frame.size();
        trace_record(*trace, at(9), event);
    }
    trace_record(*trace, at(9), port_event(LinkEventKind::PORT_BACK));
    // The end line gives the sum of the two, 4096, while each also has its own line.
    trace_console_dropped(*trace, at(9), 4000);
    trace_console_dropped(*trace, at(9), 96);
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    // Taken after a flush, so that what lies past this size is the end line and nothing else.
    const std::size_t before = contents().size();
    trace_end(*trace, at(9500000));
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents().substr(before),
              "# end at 2026-12-22T08:30:00.000000Z 9.500000: datagrams 8 received, 2 forwarded, 6 not forwarded (wrong checksum 2, more than "
              "1024 bytes 1, no operation byte 1, operation ignored 1, sender not on loopback 1); frames to the "
              "device 3 (from the controller 2, from the console 1); device bytes 4 (replies 1, alerts 2, printed "
              "1); frames the line did not send 7 (port away 3, queue full 1, too old 2, write failed 1); port lost "
              "1, back 1; console output dropped 4096 bytes\n");
}

// The end line reads as it always has until the line had errors, or a controller read went
// unanswered; then it adds their sums.
TEST_F(TraceFile, EndLineAddsLineErrorsAndUnansweredReadsOnlyWhereThereWereAny)
{
    // An end line with all counters still at zero, to compare with the second one. It does not
    // close the trace, which goes on taking events.
    trace_end(*trace, at(1));
    // Together with the next record this gives the sums the second end line names: overrun 3 + 2,
    // framing 1 + 0, break 0 + 1.
    trace_record(*trace, at(2), line_errors_of(3, 1, 0));
    trace_record(*trace, at(3), line_errors_of(2, 0, 1));
    trace_record(*trace, at(3), read_expired(1001));
    trace_record(*trace, at(3), read_expired(1500));
    trace_end(*trace, at(4));
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    const std::string text = contents();
    // The time followed by a colon is found in an end line only, so this marks the second one; the
    // text before it holds the first end line and the lines of the events.
    const std::size_t second = text.find(" 0.000004: ");
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, second).find("line errors"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, second).find("controller reads"), std::string::npos) << text;
    // Searched from `second` on, and up to the line feed, so the sums have to be the last thing in
    // the second end line.
    EXPECT_NE(text.find("; controller reads with no answer in time 2; line errors overrun 5, queue overrun 0, "
                        "framing 1, parity 0, break 1\n",
                        second),
              std::string::npos)
        << text;
}

// Console output dropped has a line of its own, with the bytes the console said it dropped.
TEST_F(TraceFile, ConsoleOutputDroppedHasALineOfItsOwn)
{
    trace_console_dropped(*trace, at(7100000), 5120);
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), WALL + "7.100000 con-x - 5120 bytes dropped\n");
}

// The end line has room for every counter at its largest.
TEST_F(TraceFile, EndLineHoldsTheLargestCounters)
{
    constexpr unsigned long long LARGEST = ~0ULL;
    TraceCounts& c = trace->counts;
    c = TraceCounts{};
    c.datagrams = LARGEST;
    // Counters are listed by hand, so a new one has to be added here to be part of the test; the
    // arrays by reason below are filled by loops that take in new reasons by themselves.
    for (unsigned long long* n : {&c.controller_frames, &c.operator_frames, &c.replies, &c.alerts, &c.printed,
                                  &c.port_lost, &c.port_back, &c.console_dropped, &c.datagrams_lost,
                                  &c.reads_expired, &c.overrun, &c.queue_overrun, &c.framing, &c.parity,
                                  &c.breaks, &c.lines_dropped}) {
        *n = LARGEST;
    }
    for (unsigned long long& n : c.dropped) {
        n = LARGEST;
    }
    for (unsigned long long& n : c.frames_dropped) {
        n = LARGEST;
    }
    trace_end(*trace, at(LARGEST));
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    const std::string line = contents();
    // rfind from position 0 can match at the very start only, so 0 means the line begins with this
    // text. It says 0 forwarded although `controller_frames` is at its largest, so that number is
    // not simply that counter.
    EXPECT_EQ(line.rfind("# end at 2026-12-22T08:30:00.000000Z 18446744073709.551615: datagrams 18446744073709551615 received, 0 forwarded", 0),
              0U)
        << line;
    // The parts from "datagrams that waited too long" on are left out of an end line while their
    // counters are zero, so this is where the line is at its longest. The line feed at the end
    // shows that nothing was cut off.
    EXPECT_NE(line.find("; port lost 18446744073709551615, back 18446744073709551615; console output dropped "
                        "18446744073709551615 bytes; datagrams that waited too long 18446744073709551615, dropped by "
                        "the system 18446744073709551615; controller reads with no answer in time "
                        "18446744073709551615; line errors overrun 18446744073709551615, queue overrun "
                        "18446744073709551615, framing 18446744073709551615, parity 18446744073709551615, break "
                        "18446744073709551615; trace lines its reader did not take 18446744073709551615\n"),
              std::string::npos)
        << line;
}

// Lines reach the file when the turn flushes, not before; a turn with more lines than the buffer
// holds loses none of them and keeps their order.
TEST_F(TraceFile, LinesReachTheFileWhenFlushed)
{
    const Bytes frame = {0x02};
    trace_record(*trace, at(1), event_of(LinkEventKind::OPERATOR_FRAME, frame));
    // Recording alone must leave the file empty.
    EXPECT_EQ(contents(), "");
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), WALL + "0.000001 op>dev 02 A\n");

    std::string expected = contents();
    // A line here is 49 bytes, 28 of them the wall clock, so this many lines come to about seven
    // times the buffer. The buffer has to be written out several times before the flush below.
    const std::size_t many = 3 * TRACE_BUFFER_SIZE / 20;
    for (std::size_t i = 0; i < many; ++i) {
        trace_record(*trace, at(2000000 + i), event_of(LinkEventKind::OPERATOR_FRAME, frame));
        char line[64];
        // `i` is the microseconds past two seconds, so each line has its own time and a lost or
        // misplaced line shows in the comparison. Six digits hold while `many` stays within a
        // million.
        std::snprintf(line, sizeof line, "%s2.%06zu op>dev 02 A\n", WALL.c_str(), i);
        expected += line;
    }
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), expected);
    // Nothing new: nothing written.
    ASSERT_EQ(record_writer_flush(trace->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(contents(), expected);
}

}  // namespace
