#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "channels/console_buffer.h"

namespace {

// The ring, with a console behind it that takes what it is given, `chunk` bytes at a time.
class Ring : public ::testing::Test {
protected:
    bool put(const std::string& text) { return console_buffer_put(*buffer, text.data(), text.size()); }

    // The console takes up to `count` bytes; the notice goes in when it falls due.
    void take(std::size_t count, std::size_t chunk = 1000)
    {
        while (count > 0) {
            if (const std::uint64_t due = console_buffer_notice_due(*buffer); due != 0) {
                const std::string notice = "dropped " + std::to_string(due) + "\n";
                console_buffer_put_notice(*buffer, notice.data(), notice.size());
            }
            const ConsoleRun run = console_buffer_next(*buffer);
            const std::size_t n = std::min({run.length, chunk, count});
            if (n == 0) {
                return;
            }
            shown.append(run.bytes, n);
            console_buffer_written(*buffer, n);
            count -= n;
        }
    }

    void take_all() { take(SIZE_MAX); }

    std::unique_ptr<ConsoleBuffer> buffer = std::make_unique<ConsoleBuffer>();
    std::string shown;
};

// A text of `length` bytes, ending a line or not.
std::string text(std::size_t length, char fill, bool line_end)
{
    std::string t(length, fill);
    if (line_end && length > 0) {
        t.back() = '\n';
    }
    return t;
}

TEST_F(Ring, TextsPassInOrderAcrossTheRingsEnd)
{
    // Each round leaves a different amount waiting, so that texts straddle the ring's end.
    std::string expected;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 7; ++i) {
            const std::string t = text(997 + static_cast<std::size_t>(i) * 131, static_cast<char>('a' + i), i % 2 == 0);
            ASSERT_TRUE(put(t)) << round << " " << i;
            expected += t;
        }
        take(buffer->ring.used - static_cast<std::size_t>(round) * 397 % 5000, 333);
    }
    take_all();
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(console_buffer_next(*buffer).length, 0U);
}

TEST_F(Ring, ExactlyFullTakesTheTextAndOneByteMoreDropsIt)
{
    EXPECT_TRUE(put(text(CONSOLE_BUFFER_CAPACITY - 10, 'a', true)));
    EXPECT_TRUE(put(text(10, 'b', true)));
    EXPECT_FALSE(put("c"));
    EXPECT_TRUE(put(""));  // nothing to drop
    EXPECT_EQ(buffer->ring.dropped, 1U);
}

struct DropCase {
    const char* name;
    bool last_kept_ends_line;  // whether the text before the drop ended its line
    std::string notice_line;   // as it shows
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << c.name;
}

class Drops : public Ring, public ::testing::WithParamInterface<DropCase> {};

// Texts that do not fit are dropped whole, and so is everything after them until the console
// has taken half the ring; then one notice, on a line of its own, in their place.
TEST_P(Drops, AreToldOfOnceInTheirPlace)
{
    const DropCase& c = GetParam();
    const std::string kept = text(CONSOLE_BUFFER_CAPACITY - 100, 'k', c.last_kept_ends_line);
    ASSERT_TRUE(put(kept));
    EXPECT_FALSE(put(text(101, 'x', true)));
    EXPECT_TRUE(put(""));
    // Room again for a short text, but nothing is taken until the notice has gone in.
    take(1000);
    EXPECT_FALSE(put(text(50, 'y', false)));
    EXPECT_EQ(console_buffer_notice_due(*buffer), 0U) << "due while more than half the ring waits";
    take(CONSOLE_BUFFER_CAPACITY - 100 - 1000 - CONSOLE_RESUME_LEVEL);
    EXPECT_EQ(console_buffer_notice_due(*buffer), 151U);
    take_all();
    const std::string after = text(20, 'z', true);
    EXPECT_TRUE(put(after));
    take_all();
    EXPECT_EQ(shown, kept + c.notice_line + after);
    EXPECT_EQ(console_buffer_notice_due(*buffer), 0U);
}

INSTANTIATE_TEST_SUITE_P(ConsoleBuffer, Drops,
                         ::testing::Values(DropCase{"after_a_whole_line", true, "dropped 151\n"},
                                           DropCase{"inside_a_line", false, "\ndropped 151\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts as the program hands them in, with their priorities, and what reaches the console.
struct JournalCase {
    const char* name;
    bool journal;
    std::vector<std::pair<std::string, ConsolePriority>> texts;
    std::string shown;
};

void PrintTo(const JournalCase& c, std::ostream* os)
{
    *os << c.name;
}

class ForTheJournal : public Ring, public ::testing::WithParamInterface<JournalCase> {};

// In the journal's stream every line begins with its priority, that of the text that begins it
// (an empty line's is INFO); a text more severe than the line it would go on with begins a line
// of its own. Elsewhere nothing changes.
TEST_P(ForTheJournal, EachLineBeginsWithItsPriority)
{
    const JournalCase& c = GetParam();
    buffer->journal = c.journal;
    for (const auto& [t, priority] : c.texts) {
        ASSERT_TRUE(console_buffer_put(*buffer, t.data(), t.size(), priority)) << c.name;
    }
    take_all();
    EXPECT_EQ(shown, c.shown) << c.name;
}

constexpr ConsolePriority ERR = ConsolePriority::ERR;
constexpr ConsolePriority WARNING = ConsolePriority::WARNING;
constexpr ConsolePriority INFO = ConsolePriority::INFO;
const std::string STARTUP = "UDP socket binded\n\nBaudRate = 115200\nSerial port x successfully reconfigured.\n\n";
const std::string PRINTED = "   7   ";
const std::string CRC = "Recieved wrong CRC, calculated: df, recieved: a5\n";
const std::string LOST = "\nReadFile() failed. Error code = 5\r\n";

INSTANTIATE_TEST_SUITE_P(
    ConsoleBuffer, ForTheJournal,
    ::testing::Values(
        JournalCase{"lines_of_one_text_and_empty_lines",
                    true,
                    {{STARTUP, INFO}, {LOST, ERR}},
                    "<6>UDP socket binded\n<6>\n<6>BaudRate = 115200\n<6>Serial port x successfully "
                    "reconfigured.\n<6>\n<6>\n<3>ReadFile() failed. Error code = 5\r\n"},
        JournalCase{"a_warning_does_not_hide_in_a_printed_line",
                    true,
                    {{PRINTED, INFO}, {PRINTED, INFO}, {CRC, WARNING}, {"Alert!!!\n", INFO}},
                    "<6>" + PRINTED + PRINTED + "\n<4>" + CRC + "<6>Alert!!!\n"},
        JournalCase{"a_text_that_begins_with_a_line_end_is_not_split_again",
                    true,
                    {{PRINTED, INFO}, {LOST, ERR}},
                    "<6>" + PRINTED + "\n<3>ReadFile() failed. Error code = 5\r\n"},
        JournalCase{"a_lesser_text_goes_on_with_the_line",
                    true,
                    {{"Line errors: 3 overrun", WARNING}, {PRINTED + "\n", INFO}},
                    "<4>Line errors: 3 overrun" + PRINTED + "\n"},
        JournalCase{"the_help_text_and_what_follows_it",
                    true,
                    {{"\n\n---\nHelp menu\n\n---", INFO}, {"SetCommTimeouts failed with error 5.\n", WARNING}},
                    "<6>\n<6>\n<6>---\n<6>Help menu\n<6>\n<6>---\n<4>SetCommTimeouts failed with error 5.\n"},
        JournalCase{"elsewhere_as_it_stands",
                    false,
                    {{STARTUP, INFO}, {PRINTED, INFO}, {CRC, WARNING}, {LOST, ERR}},
                    STARTUP + PRINTED + CRC + LOST}),
    [](const auto& info) { return std::string(info.param.name); });

// The line that stands for dropped output begins with the notice's priority, on a line of its own.
TEST_F(Ring, ForTheJournalTheDropNoticeHasItsPriority)
{
    buffer->journal = true;
    buffer->notice_priority = ConsolePriority::WARNING;
    const std::string kept = text(CONSOLE_BUFFER_CAPACITY - 100, 'k', false);
    ASSERT_TRUE(console_buffer_put(*buffer, kept.data(), kept.size(), ConsolePriority::INFO));
    EXPECT_FALSE(put(text(101, 'x', true)));
    take_all();
    ASSERT_TRUE(put("after\n"));
    take_all();
    EXPECT_EQ(shown, "<6>" + kept + "\n<4>dropped 101\n<6>after\n");
}

TEST_F(Ring, ATextLargerThanTheRingIsDroppedEvenWhenItIsEmpty)
{
    EXPECT_FALSE(put(text(CONSOLE_BUFFER_CAPACITY + 1, 'x', true)));
    take_all();
    EXPECT_TRUE(put("after\n"));
    take_all();
    EXPECT_EQ(shown, "dropped " + std::to_string(CONSOLE_BUFFER_CAPACITY + 1) + "\nafter\n");
}

}  // namespace
