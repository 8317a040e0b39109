// The escaping of what a device or the system says (record/text_writer.h): control characters
// and bytes that are not UTF-8 come out as escapes, letters as they are, and the escapes can be
// undone to the very bytes that came in.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/text_writer.h"

namespace {

std::string escaped(const std::string& text)
{
    static char out[escaped_size(1024)];
    return escape_text(text.c_str(), out, sizeof out);
}

// What the bytes in `text` look like, for a failure's message.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            constexpr char DIGITS[] = "0123456789abcdef";
            out += '<';
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0x0F];
            out += '>';
        } else {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The escapes undone, as text_writer.h says a reader undoes them: `\t`, `\n`, `\r` and `\xNN`
// stand for what they name, any other backslash for itself.
std::string undone(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (text[at] != '\\') {
            out += text[at];
        } else if (next == 't' || next == 'n' || next == 'r') {
            out += next == 't' ? '\t' : next == 'n' ? '\n' : '\r';
            ++at;
        } else if (next == 'x' && at + 3 < text.size() && hex_digit(text[at + 2]) >= 0 &&
                   hex_digit(text[at + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[at + 2]) * 16 + hex_digit(text[at + 3]));
            at += 3;
        } else {
            out += '\\';
        }
    }
    return out;
}

TEST(EscapeText, EachKindOfText)
{
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "FT232R USB UART", "FT232R USB UART"},
        {"UTF-8 letters of two, three and four bytes", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x8c",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x8c"},
        {"a no-break space, the first letter past the C1 controls", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"escape, bell, SOH, DEL", "\x1b[2J\x07\x01\x7f", "\\x1b[2J\\x07\\x01\\x7f"},
        {"a C1 control (CSI)", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
        {"a byte that is never UTF-8", "A\xff", "A\\xff"},
        {"a continuation byte alone", "\x80x", "\\x80x"},
        {"a sequence cut short, then a letter", "\xe2\x82" "A", "\\xe2\\x82A"},
        {"a sequence cut short by the text's end", "a\xf0\x9f\x94", "a\\xf0\\x9f\\x94"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a lead byte whose next byte begins a letter", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"a Windows device name and path, as given", "\\\\.\\COM10 C:\\logs\\b.trace",
         "\\\\.\\COM10 C:\\logs\\b.trace"},
        {"backslashes that would read as escapes", "\\t\\n\\r\\x41", "\\x5ct\\x5cn\\x5cr\\x5cx41"},
        {"a backslash before an escape", "\\\t\\\xff", "\\\\t\\\\xff"},
        {"a backslash at the end", "a\\", "a\\"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.text), c.expected) << c.name << ": " << shown(c.text);
        EXPECT_EQ(undone(escaped(c.text)), c.text) << c.name << ": " << shown(c.text);
    }
}

// Every byte value after every byte value (and the backslash before each pair): what comes out
// holds no control character, C0, DEL or C1, and undoes to the bytes that went in.
TEST(EscapeText, EveryPairOfBytesUndoesExactly)
{
    for (unsigned first = 1; first < 256; ++first) {
        for (unsigned second = 1; second < 256; ++second) {
            for (const std::string& before : {std::string(), std::string("\\")}) {
                const std::string text = before + static_cast<char>(first) + static_cast<char>(second);
                const std::string out = escaped(text);
                ASSERT_EQ(undone(out), text) << shown(text) << " -> " << shown(out);
                for (std::size_t at = 0; at < out.size(); ++at) {
                    const auto byte = static_cast<unsigned char>(out[at]);
                    const bool c1 = byte == 0xC2 && at + 1 < out.size() &&
                                    static_cast<unsigned char>(out[at + 1]) >= 0x80 &&
                                    static_cast<unsigned char>(out[at + 1]) <= 0x9F;
                    ASSERT_TRUE(byte >= 0x20 && byte != 0x7F && !c1) << shown(text) << " -> " << shown(out);
                }
            }
        }
    }
}

// A room too small is filled with whole escapes and letters, and the text ends there.
TEST(EscapeText, CutAtAWholeEscapeOrLetter)
{
    const struct {
        std::string text;
        std::size_t size;
        std::string expected;
    } cases[] = {
        {"ab\x1b", 6, "ab"},               // "ab\x1b" needs 7 with its zero
        {"ab\x1b", 7, "ab\\x1b"},
        {"a\xe2\x82\xac", 4, "a"},          // the euro sign's three bytes do not fit after "a"
        {"a\xc2\x9b", 9, "a"},              // a C1 control's two escapes go together
        {"a\xc2\x9b", 10, "a\\xc2\\x9b"},
        {"\x1b" "bc", 4, ""},               // nothing after an escape that did not fit
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char out[16];
        EXPECT_EQ(std::string(escape_text(c.text.c_str(), out, c.size)), c.expected)
            << shown(c.text) << " in " << c.size;
    }
}

// The room escaped_size gives holds a field full to its bound of the costliest byte.
TEST(EscapeText, EscapedSizeHoldsAFullField)
{
    constexpr std::size_t FIELD = 384;
    const std::string text(FIELD - 1, '\xff');
    static char out[escaped_size(FIELD)];
    const std::string expected = [&] {
        std::string all;
        for (std::size_t i = 0; i < FIELD - 1; ++i) {
            all += "\\xff";
        }
        return all;
    }();
    EXPECT_EQ(std::string(escape_text(text.c_str(), out, sizeof out)), expected);
}

}  // namespace
