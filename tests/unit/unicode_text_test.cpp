// UTF-8 to and from UTF-16 as the Win32 channels convert the program's text: whole texts (names,
// the command line), pieces split anywhere (a console's reads and writes), and the line ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "channels/unicode_text.h"

namespace {

// Converts `text` in pieces of `piece` bytes into at most `capacity` units a call, as a writer
// hands a console its text; every call's units are collected.
std::u16string to_utf16_in_pieces(const std::string& text, std::size_t piece, std::size_t capacity, bool crlf)
{
    Utf8Decoder decoder;
    decoder.crlf = crlf;
    std::u16string out;
    char16_t units[16];
    bool ended_high = false;  // the last call's last unit was a high surrogate
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t given = std::min(piece, text.size() - at);
        std::size_t taken = 0;
        const std::size_t made = utf8_to_utf16(decoder, text.data() + at, given, units, capacity, taken);
        EXPECT_TRUE(taken != 0 || made != 0) << "no progress at " << at;
        if (taken == 0 && made == 0) {
            break;
        }
        // No call ends inside a character: a pair's low surrogate never begins a call.
        if (made != 0) {
            EXPECT_FALSE(ended_high && units[0] >= 0xDC00 && units[0] <= 0xDFFF) << "pair split at " << at;
            ended_high = units[made - 1] >= 0xD800 && units[made - 1] <= 0xDBFF;
        }
        out.append(units, made);
        at += taken;
    }
    return out;
}

std::string to_utf8_in_pieces(const std::u16string& text, std::size_t piece)
{
    Utf16Decoder decoder;
    std::string out;
    char bytes[64];
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t given = std::min(piece, text.size() - at);
        std::size_t taken = 0;
        const std::size_t made = utf16_to_utf8(decoder, text.data() + at, given, bytes, sizeof bytes, taken);
        EXPECT_EQ(taken, given);
        out.append(bytes, made);
    }
    out.append(bytes, utf16_finish(decoder, bytes));
    return out;
}

struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

const Case CASES[] = {
    {"ASCII", "COM5 trace.txt", u"COM5 trace.txt"},
    {"two-byte letters", "\xC5\x81\xC3\xB3\x64\xC5\xBA", u"\u0141\u00F3d\u017A"},
    {"three-byte letters", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
    {"four-byte character, a surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
    {"all of them", "\xC5\x81\xC3\xB3\x64\xC5\xBA-\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80.trace",
     u"\u0141\u00F3d\u017A-\u65E5\u672C\U0001F600.trace"},
    // A lone surrogate, as a Windows file name may hold one, and back again.
    {"lone high surrogate", "x\xED\xA0\x80y", u"x\xD800y"},
    {"lone low surrogate", "\xED\xBF\xBF", u"\xDFFF"},
};

TEST(UnicodeText, WholeTextsGoBothWaysUnchanged)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        char16_t wide[64];
        ASSERT_TRUE(utf8_to_utf16_text(c.utf8.c_str(), wide, std::size(wide)));
        EXPECT_EQ(std::u16string(wide), c.utf16);
        char narrow[64];
        ASSERT_TRUE(utf16_to_utf8_text(c.utf16.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), c.utf8);
    }
}

TEST(UnicodeText, PiecesSplitAnywhereGiveWholeCharacters)
{
    for (const Case& c : CASES) {
        for (std::size_t piece = 1; piece <= 5; ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(to_utf16_in_pieces(c.utf8, piece, 16, false), c.utf16);
            // Room for two units a call: a pair never goes out half.
            EXPECT_EQ(to_utf16_in_pieces(c.utf8, 16, 2, false), c.utf16);
            EXPECT_EQ(to_utf8_in_pieces(c.utf16, piece), c.utf8);
        }
    }
}

TEST(UnicodeText, BytesThatAreNoCharacterBecomeReplacements)
{
    struct Invalid {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Invalid invalid[] = {
        {"a lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"a byte that begins nothing", "\xFF\xC0\xC1", u"\uFFFD\uFFFD\uFFFD"},
        {"a character cut short by ASCII", "\xE6\x97z", u"\uFFFDz"},
        {"an overlong form", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a text that ends inside a character", "ok\xF0\x9F\x98", u"ok\uFFFD"},
    };
    for (const Invalid& c : invalid) {
        SCOPED_TRACE(c.name);
        char16_t wide[16];
        ASSERT_TRUE(utf8_to_utf16_text(c.utf8.c_str(), wide, std::size(wide)));
        EXPECT_EQ(std::u16string(wide), c.utf16);
    }
}

TEST(UnicodeText, EveryLineEndsInCrLfOnce)
{
    struct Lines {
        const char* name;
        std::string text;
        std::string crlf;
    };
    const Lines lines[] = {
        {"lines ended by \\n", "one\ntwo\n", "one\r\ntwo\r\n"},
        {"a line that ends itself in \\r\\n", "\nReadFile() failed. Error code = 5\r\n",
         "\r\nReadFile() failed. Error code = 5\r\n"},
        {"a lone \\r stays", "a\rb\n", "a\rb\r\n"},
        {"empty lines", "\n\n", "\r\n\r\n"},
    };
    for (const Lines& c : lines) {
        for (std::size_t piece = 1; piece <= 3; ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Utf8Decoder decoder;
            decoder.crlf = true;
            std::string bytes;
            for (std::size_t at = 0; at < c.text.size();) {
                char out[8];
                std::size_t taken = 0;
                // Room for 2 bytes: a "\r\n" made of one "\n" is never split.
                const std::size_t made = utf8_with_crlf(decoder, c.text.data() + at,
                                                        std::min(piece, c.text.size() - at), out, 2, taken);
                ASSERT_NE(taken, 0U);
                bytes.append(out, made);
                at += taken;
            }
            EXPECT_EQ(bytes, c.crlf);
            std::u16string expected;
            for (const char ch : c.crlf) {
                expected += static_cast<char16_t>(ch);
            }
            EXPECT_EQ(to_utf16_in_pieces(c.text, piece, 3, true), expected);
        }
    }
}

TEST(UnicodeText, ATextThatDoesNotFitIsRefusedWhole)
{
    char16_t wide[4];
    EXPECT_FALSE(utf8_to_utf16_text("COM10", wide, std::size(wide)));
    EXPECT_EQ(wide[0], 0);
    // Three units and the zero fit; a pair as the fourth unit does not.
    EXPECT_TRUE(utf8_to_utf16_text("COM", wide, std::size(wide)));
    EXPECT_FALSE(utf8_to_utf16_text("CO\xF0\x9F\x98\x80", wide, std::size(wide)));
    char narrow[4];
    EXPECT_FALSE(utf16_to_utf8_text(u"\u65E5", narrow, sizeof narrow - 1));
    EXPECT_TRUE(utf16_to_utf8_text(u"\u65E5", narrow, sizeof narrow));
    EXPECT_FALSE(utf16_to_utf8_text(u"a\xD800", narrow, sizeof narrow));
}

}  // namespace
