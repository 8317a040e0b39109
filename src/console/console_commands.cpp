#include "console/console_commands.h"

#include <cstring>

#include "link/link.h"

namespace {

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_target_letter(int c)
{
    std::uint8_t code = 0;
    return target_code(c, code);
}

bool is_parameter_letter(int c)
{
    std::uint8_t code = 0;
    return parameter_code(c, code);
}

bool is_operation_letter(int c)
{
    std::uint8_t code = 0;
    return operation_code(c, code);
}

// The first `length` bytes of the record's frame, as the command's answer.
ConsoleCommand frame_of(const Message& msg, std::size_t length)
{
    ConsoleCommand command;
    command.ask = ConsoleAsk::FRAME;
    std::memcpy(command.frame, msg.frame, length);
    command.length = length;
    return command;
}

}  // namespace

bool read_decimal(CharSource& input, std::int32_t& value)
{
    int c = source_get(input);
    while (is_space(c)) {
        c = source_get(input);
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = (c == '-');
        c = source_get(input);
    }
    if (c < '0' || c > '9') {
        source_unget(input, c);
        return false;
    }
    // Accumulate the magnitude in 64 bits; past 2^31 it no longer fits either way.
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
        if (!overflow) {
            magnitude = magnitude * 10 + (c - '0');
            overflow = magnitude > LIMIT;
        }
        c = source_get(input);
    }
    source_unget(input, c);
    const std::int64_t signed_value = negative ? -magnitude : magnitude;
    if (overflow || signed_value > LIMIT - 1) {
        return false;
    }
    value = static_cast<std::int32_t>(signed_value);
    return true;
}

namespace {

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// The magnitude of a decimal number, as read_decimal accumulates it: in 64 bits, and past 2^31
// it no longer fits either way.
constexpr std::int64_t DECIMAL_LIMIT = std::int64_t{1} << 31;

void add_digit(CommandParse& parse, int c)
{
    if (!parse.overflow) {
        parse.magnitude = parse.magnitude * 10 + (c - '0');
        parse.overflow = parse.magnitude > DECIMAL_LIMIT;
    }
}

ConsoleCommand pending()
{
    ConsoleCommand command;
    command.ask = ConsoleAsk::PENDING;
    return command;
}

// The set's value, once its digits have ended: what read_decimal gives, or nothing.
ConsoleCommand finish_set(CommandParse& parse)
{
    const std::int64_t signed_value = parse.negative ? -parse.magnitude : parse.magnitude;
    if (parse.overflow || signed_value > DECIMAL_LIMIT - 1) {
        return {};
    }
    std::int32_t value = static_cast<std::int32_t>(signed_value);
    parse.msg.set_value(&value);
    return frame_of(parse.msg, frame_length(OP_SET));
}

}  // namespace

ConsoleCommand take_console_command(CommandParse& parse, const Message& record, CharSource& input, bool wait)
{
    for (;;) {
        const int c = wait ? source_get(input) : source_take(input);
        if (c == CHAR_NONE) {
            return pending();
        }
        const CommandStep step = parse.step;
        // A command ends at every return below but PENDING's: the next starts afresh.
        parse.step = CommandStep::START;
        switch (step) {
        case CommandStep::START:
            parse = CommandParse{};
            parse.msg = record;
            if (c == 'H' || c == 'h') {
                ConsoleCommand help;
                help.ask = ConsoleAsk::HELP;
                return help;
            }
            if (!is_operation_letter(c)) {
                return {};
            }
            parse.msg.set_operation(static_cast<char>(c));
            if (parse.msg.operation == OP_A) {
                return frame_of(parse.msg, frame_length(OP_A));
            }
            parse.step = CommandStep::TARGET;
            continue;
        case CommandStep::TARGET:
            if (!is_target_letter(c)) {
                return {};
            }
            parse.msg.set_target(static_cast<char>(c));
            parse.step = CommandStep::PARAMETER;
            continue;
        case CommandStep::PARAMETER:
            if (!is_parameter_letter(c)) {
                return {};
            }
            parse.msg.set_parameter(static_cast<char>(c));
            if (parse.msg.operation == OP_READ) {
                return frame_of(parse.msg, frame_length(OP_READ));
            }
            parse.step = CommandStep::NUMBER_SPACE;
            continue;
        case CommandStep::NUMBER_SPACE:
            // As scanf("%d"): white space, line breaks included, then an optional sign.
            if (is_space(c)) {
                parse.step = CommandStep::NUMBER_SPACE;
                continue;
            }
            if (c == '+' || c == '-') {
                parse.negative = c == '-';
                parse.step = CommandStep::NUMBER_SIGN;
                continue;
            }
            [[fallthrough]];
        case CommandStep::NUMBER_SIGN:
            if (!is_digit(c)) {
                source_unget(input, c);
                return {};
            }
            add_digit(parse, c);
            parse.step = CommandStep::NUMBER_DIGITS;
            continue;
        case CommandStep::NUMBER_DIGITS:
            if (is_digit(c)) {
                add_digit(parse, c);
                parse.step = CommandStep::NUMBER_DIGITS;
                continue;
            }
            // The first character that is not a digit stays unread.
            source_unget(input, c);
            return finish_set(parse);
        }
    }
}

ConsoleCommand read_console_command(Message msg, CharSource& input)
{
    CommandParse parse;
    return take_console_command(parse, msg, input, true);
}
