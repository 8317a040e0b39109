#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/texts.h"
#include "console/console_commands.h"
#include "fake_io.h"

namespace {

struct TypedCase {
    const char* name;
    std::string typed;
    std::vector<Bytes> frames;  // asked for by all the commands the text holds
    bool help_printed;
};

void PrintTo(const TypedCase& c, std::ostream* os)
{
    *os << c.name;
}

// What the commands of a text asked for, in order.
struct Asked {
    std::vector<Bytes> frames;
    int helps = 0;
};

// Runs the interpreter as the loop does: one command each time characters are waiting, until
// the input has ended and nothing is left in the buffer.
Asked run_console(const std::string& typed, std::size_t chunk)
{
    fake::reset();
    fake::typed = typed;
    fake::chunk = chunk;
    CharSource input(fake::read_typed, nullptr);
    const Message msg;
    Asked asked;
    int calls = 0;
    while (!input.closed || source_buffered(input)) {
        const ConsoleCommand command = read_console_command(msg, input);
        if (command.ask == ConsoleAsk::FRAME) {
            asked.frames.emplace_back(command.frame, command.frame + command.length);
        } else if (command.ask == ConsoleAsk::HELP) {
            EXPECT_EQ(command.length, 0U);
            ++asked.helps;
        } else {
            EXPECT_EQ(command.length, 0U);
        }
        if (++calls > 1000) {
            ADD_FAILURE() << "interpreter does not consume its input";
            break;
        }
    }
    return asked;
}

// The same as the loop runs it: a read only when the buffer is empty (the wait said input is
// there), then every command the buffer holds, a command that ends in the buffer waiting for the
// next read with its progress kept.
Asked run_console_turns(const std::string& typed, std::size_t chunk)
{
    fake::reset();
    fake::typed = typed;
    fake::chunk = chunk;
    CharSource input(fake::read_typed, nullptr);
    const Message msg;
    CommandParse parse;
    Asked asked;
    for (int turn = 0; turn < 1000; ++turn) {
        source_fill(input);
        for (;;) {
            const ConsoleCommand command = take_console_command(parse, msg, input, false);
            if (command.ask == ConsoleAsk::PENDING) {
                break;
            }
            if (command.ask == ConsoleAsk::FRAME) {
                asked.frames.emplace_back(command.frame, command.frame + command.length);
            } else if (command.ask == ConsoleAsk::HELP) {
                ++asked.helps;
            }
            if (input.closed && !source_buffered(input)) {
                return asked;
            }
        }
    }
    ADD_FAILURE() << "the interpreter does not consume its input";
    return asked;
}

class ConsoleCommands : public ::testing::TestWithParam<TypedCase> {};

TEST_P(ConsoleCommands, AskForTheFramesTyped)
{
    const TypedCase& c = GetParam();
    // Line by line, as a terminal delivers it, and a few bytes a read, as a slow pipe may; each
    // both ways: with reads that wait for the rest of a command, and as the loop reads (a read
    // only when input is there, the rest of a command waiting in the interpreter).
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        for (const bool turns : {false, true}) {
            const Asked asked = turns ? run_console_turns(c.typed, chunk) : run_console(c.typed, chunk);
            ASSERT_EQ(asked.frames.size(), c.frames.size()) << c.name << " chunk " << chunk;
            for (std::size_t i = 0; i < asked.frames.size(); ++i) {
                EXPECT_EQ(hex(asked.frames[i]), hex(c.frames[i])) << c.name << " chunk " << chunk;
            }
            EXPECT_EQ(asked.helps > 0, c.help_printed) << c.name;
            // The interpreter only reads: it writes, prints and reports nothing itself.
            EXPECT_EQ(fake::describe_all(), "") << c.name << " chunk " << chunk;
            EXPECT_EQ(fake::told, "") << c.name << " chunk " << chunk;
        }
    }
}

// A command that has come in part is no read that waits: the interpreter says PENDING and reads
// nothing more until it is given more, then completes it as if it had come at once.
TEST(ConsoleCommands, ACommandInPartWaitsWithoutReading)
{
    struct Feed {
        const char* parts[3];
        Bytes frame;
    };
    const std::vector<Feed> feeds = {
        {{"S", "LA", " 5\n"}, {0x00, 0x00, 0x00, 0x05}},
        {{"SLA\n", "\n", "7\n"}, {0x00, 0x00, 0x00, 0x07}},
        {{"SLA 1", "2", "8\n"}, {0x00, 0x00, 0x00, 0x80}},
        {{"R", "H", "B"}, {0x01, 0x02, 0x01}},
    };
    for (const Feed& feed : feeds) {
        struct Typist {
            const char* const* parts;
            std::size_t next = 0;
            int reads = 0;
        } typist{feed.parts};
        const CharRead read = [](void* context, std::uint8_t* buffer, std::size_t capacity) -> std::size_t {
            auto& t = *static_cast<Typist*>(context);
            ++t.reads;
            const std::string part = t.next < 3 ? t.parts[t.next++] : "";
            const std::size_t count = std::min(part.size(), capacity);
            std::copy_n(part.begin(), count, buffer);
            return count;
        };
        CharSource input(read, &typist);
        CommandParse parse;
        const Message msg;
        ConsoleCommand command;
        for (int part = 0; part < 3; ++part) {
            source_fill(input);
            EXPECT_EQ(typist.reads, part + 1) << feed.parts[0] << ": one read for each part, none while waiting";
            command = take_console_command(parse, msg, input, false);
            if (command.ask != ConsoleAsk::PENDING) {
                break;
            }
        }
        ASSERT_EQ(command.ask, ConsoleAsk::FRAME) << feed.parts[0];
        EXPECT_EQ(hex(Bytes(command.frame, command.frame + command.length)), hex(feed.frame)) << feed.parts[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleCommands,
    ::testing::Values(
        TypedCase{"read_h_b", "RHB\n", {{0x01, 0x02, 0x01}}, false},
        TypedCase{"read_lower", "rlk\n", {{0x01, 0x00, 0x0A}}, false},
        TypedCase{"set_number_on_next_line", "SLA\n100\n", {{0x00, 0x00, 0x00, 0x64}}, false},
        TypedCase{"set_300", "SRL 300\n", {{0x00, 0x01, 0x0B, 0x2C}}, false},
        TypedCase{"set_minus_one", "shl -1\n", {{0x00, 0x02, 0x0B, 0xFF}}, false},
        TypedCase{"set_plus_sign", "SLA +7\n", {{0x00, 0x00, 0x00, 0x07}}, false},
        TypedCase{"set_int_min", "SLA -2147483648\n", {{0x00, 0x00, 0x00, 0x00}}, false},
        TypedCase{"a_alone", "A\n", {{0x02}}, false},
        TypedCase{"a_lower", "a\n", {{0x02}}, false},
        TypedCase{"bad_target_then_a", "SXA\n", {{0x02}}, false},
        TypedCase{"missing_parameter", "RL\n", {}, false},
        TypedCase{"parameter_m", "RLM\n", {}, false},
        TypedCase{"help_then_set", "HSLA5\n", {{0x00, 0x00, 0x00, 0x05}}, true},
        TypedCase{"spaces_end_the_command", "S L A 5\n", {{0x02}}, false},
        TypedCase{"several_commands_on_a_line", "RHBA SLA 9\n", {{0x01, 0x02, 0x01}, {0x02}, {0x00, 0x00, 0x00, 0x09}},
                  false},
        TypedCase{"stray_letters", "xyz 12\n\n", {}, false},
        TypedCase{"high_bytes", "\xD3\xCC\xC1\n", {}, false},
        TypedCase{"end_of_input_after_letters", "SLA", {}, false},
        TypedCase{"end_of_input_after_sign", "SLA -", {}, false},
        TypedCase{"no_digits_then_command", "SLAx\nA\n", {{0x02}}, false},
        TypedCase{"sign_without_digits", "SLA -A\n", {{0x02}}, false},
        TypedCase{"too_large_digits_consumed", "SLA 99999999999\nA\n", {{0x02}}, false},
        TypedCase{"just_too_large", "SLA 2147483648\n", {}, false},
        TypedCase{"just_too_small", "SLA -2147483649\n", {}, false},
        TypedCase{"empty", "", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleCommands, HelpTextIsExact)
{
    fake::reset();
    fake::typed = "h\n";
    CharSource input(fake::read_typed, nullptr);
    EXPECT_EQ(read_console_command(Message{}, input).ask, ConsoleAsk::HELP);
    const std::string rule(55, '-');
    EXPECT_EQ(std::string(TEXT_HELP_MENU),
              "\n\n" + rule + "\nHelp menu\n\nH - Help menu\nS - Set parameter\nR - Read parameter\n\n" + rule);
}

// What one command leaves unread for the next one.
TEST(ConsoleCommands, LeavesTheRestOfTheLineUnread)
{
    struct Case {
        std::string typed;
        std::string left;
    };
    for (const Case& c : {Case{"RHB\n", "\n"}, Case{"A\n", "\n"}, Case{"SLA 5\n", "\n"}, Case{"RL\n", ""},
                          Case{"SXA\n", "A\n"}, Case{"HSLA5\n", "SLA5\n"}, Case{"SLA 12x\n", "x\n"},
                          Case{"SLA\n\n  42 A\n", " A\n"}}) {
        fake::reset();
        fake::typed = c.typed;
        fake::chunk = 256;
        CharSource input(fake::read_typed, nullptr);
        (void)read_console_command(Message{}, input);
        const std::string left(reinterpret_cast<const char*>(input.buffer) + input.next,
                               reinterpret_cast<const char*>(input.buffer) + input.end);
        EXPECT_EQ(left, c.left) << c.typed;
    }
}

TEST(ConsoleCommands, EveryCommandStartsFromTheRecordItIsGiven)
{
    fake::reset();
    fake::typed = "SHL 1\n";
    CharSource input(fake::read_typed, nullptr);
    Message msg;
    const ConsoleCommand command = read_console_command(msg, input);
    EXPECT_EQ(msg.operation, 0);
    EXPECT_EQ(msg.target, 0);
    EXPECT_EQ(msg.frame[1], 0);
    ASSERT_EQ(command.ask, ConsoleAsk::FRAME);
    EXPECT_EQ(hex(Bytes(command.frame, command.frame + command.length)), hex({0x00, 0x02, 0x0B, 0x01}));
}

TEST(ReadDecimal, FollowsScanf)
{
    struct Case {
        std::string typed;
        bool ok;
        std::int32_t value;
    };
    for (const Case& c : {Case{"0", true, 0}, Case{"  \t\n\r\v\f-15", true, -15}, Case{"2147483647", true, 2147483647},
                          Case{"007", true, 7}, Case{"+", false, 0}, Case{"- 5", false, 0}, Case{"x", false, 0},
                          Case{"", false, 0}}) {
        fake::reset();
        fake::typed = c.typed;
        CharSource input(fake::read_typed, nullptr);
        std::int32_t value = 0;
        EXPECT_EQ(read_decimal(input, value), c.ok) << c.typed;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.typed;
        }
    }
}

}  // namespace
