// The console interpreter (read_console_command) against arbitrary typed byte streams.
//
// The input is what the operator typed, up to the end of input. The interpreter runs as the loop
// runs it, one command each time characters wait, until the input has ended and nothing is left;
// once with reads of as many bytes as fit and once with reads of one byte, as a slow pipe
// delivers them. Both runs must ask for exactly the frames a reference parser, written here from
// the command table alone, finds in the text, and for the help exactly where it finds H. The
// interpreter only reads: it writes, prints and reports nothing itself, and reaches no link
// state, so it cannot mark a read as pending: console reads are answered on the console.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/char_source.h"
#include "app/texts.h"
#include "console/console_commands.h"
#include "console/message.h"
#include "fake_io.h"
#include "fuzz_require.h"

namespace {

struct Expected {
    std::vector<Bytes> frames;
    std::string printed;
};

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int target_code(int c)
{
    switch (c) {
    case 'L': case 'l': return 0;
    case 'R': case 'r': return 1;
    case 'H': case 'h': return 2;
    default: return -1;
    }
}

int parameter_code(int c)
{
    if (c >= 'A' && c <= 'L') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'l') {
        return c - 'a';
    }
    return -1;
}

// The typed text as a stream with one character of push-back; -1 past its end.
struct Typed {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t next = 0;

    int get() { return next < size ? data[next++] : -1; }
    void unget(int c)
    {
        if (c != -1) {
            --next;
        }
    }
};

// "%d": white space skipped, an optional sign, decimal digits; the character after them stays
// unread; a number outside 32 bits is no number (its digits are gone all the same).
bool scan_decimal(Typed& in, std::int64_t& value)
{
    int c = in.get();
    while (is_space(c)) {
        c = in.get();
    }
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        c = in.get();
    }
    if (c < '0' || c > '9') {
        in.unget(c);
        return false;
    }
    std::int64_t magnitude = 0;
    bool too_big = false;
    for (; c >= '0' && c <= '9'; c = in.get()) {
        magnitude = too_big ? magnitude : magnitude * 10 + (c - '0');
        too_big = too_big || magnitude > 2147483648LL;
    }
    in.unget(c);
    value = negative ? -magnitude : magnitude;
    return !too_big && value >= -2147483648LL && value <= 2147483647LL;
}

Expected reference(const std::uint8_t* data, std::size_t size)
{
    Expected out;
    Typed in{data, size};
    while (in.next < in.size) {
        const int c = in.get();
        if (c == 'H' || c == 'h') {
            out.printed += TEXT_HELP_MENU;
            continue;
        }
        if (c == 'A' || c == 'a') {
            out.frames.push_back({0x02});
            continue;
        }
        if (c != 'R' && c != 'r' && c != 'S' && c != 's') {
            continue;
        }
        const int target = target_code(in.get());
        if (target < 0) {
            continue;
        }
        const int parameter = parameter_code(in.get());
        if (parameter < 0) {
            continue;
        }
        const auto t = static_cast<std::uint8_t>(target);
        const auto p = static_cast<std::uint8_t>(parameter);
        if (c == 'R' || c == 'r') {
            out.frames.push_back({0x01, t, p});
            continue;
        }
        std::int64_t value = 0;
        if (scan_decimal(in, value)) {
            out.frames.push_back({0x00, t, p, static_cast<std::uint8_t>(value & 0xFF)});
        }
    }
    return out;
}

void run_interpreter(const std::uint8_t* data, std::size_t size, std::size_t chunk, const Expected& expected)
{
    fake::reset();
    fake::typed.assign(reinterpret_cast<const char*>(data), size);
    fake::chunk = chunk;
    CharSource input(fake::read_typed, nullptr);
    const Message msg;
    std::vector<Bytes> frames;
    std::string helps;
    std::size_t calls = 0;
    while (!input.closed || source_buffered(input)) {
        const ConsoleCommand command = read_console_command(msg, input);
        // Each command reads at least one character or sees the end of input.
        fuzz_require(++calls <= size + 1, "every command consumes input");
        if (command.ask == ConsoleAsk::FRAME) {
            fuzz_require(command.length == 1 || command.length == 3 || command.length == 4,
                         "a frame of 1, 3 or 4 bytes");
            frames.emplace_back(command.frame, command.frame + command.length);
        } else if (command.ask == ConsoleAsk::HELP) {
            helps += TEXT_HELP_MENU;
        }
    }
    fuzz_require(frames == expected.frames, "the frames asked for are the frames typed");
    fuzz_require(helps == expected.printed, "the help is asked for at each H and nothing else");
    fuzz_require(fake::events.empty() && fake::told.empty(),
                 "the interpreter reports and prints nothing itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Expected expected = reference(data, size);
    run_interpreter(data, size, fake::ALL_AT_ONCE, expected);
    run_interpreter(data, size, 1, expected);
    return 0;
}
