#include "record/text_writer.h"

#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence of more than one byte that begins at `s`, 0 where
// none does: no overlong form, no surrogate, nothing past U+10FFFF (the table of well-formed
// sequences in the Unicode standard, 3.9). A sequence is never read past its terminating zero,
// which no continuation byte is.
std::size_t utf8_letter(const unsigned char* s)
{
    const unsigned char lead = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80;   // the second byte's range, narrower after some leads
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// The C1 controls, U+0080 to U+009F, in UTF-8: 0xC2 and 0x80 to 0x9F.
bool c1_control(const unsigned char* s, std::size_t length)
{
    return length == 2 && s[0] == 0xC2 && s[1] <= 0x9F;
}

// Room for what one byte or one letter of text becomes.
struct Piece {
    char text[ESCAPED_BYTE_MAX * 2] = {};  // a C1 control's two bytes, escaped
    std::size_t length = 0;
    std::size_t taken = 0;  // the bytes of the text it stands for
};

void put_hex_escape(Piece& piece, unsigned char byte)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    piece.text[piece.length++] = '\\';
    piece.text[piece.length++] = 'x';
    piece.text[piece.length++] = DIGITS[byte >> 4];
    piece.text[piece.length++] = DIGITS[byte & 0x0F];
}

// What the text at `s` (not at its end) begins with, escaped.
Piece next_piece(const unsigned char* s)
{
    Piece piece;
    const unsigned char c = s[0];
    if (c >= 0x80) {
        const std::size_t letter = utf8_letter(s);
        if (letter == 0 || c1_control(s, letter)) {
            // Each byte on its own: a C1 control's two, or the one byte that begins no letter.
            piece.taken = letter == 0 ? 1 : letter;
            for (std::size_t i = 0; i < piece.taken; ++i) {
                put_hex_escape(piece, s[i]);
            }
        } else {
            std::memcpy(piece.text, s, letter);
            piece.length = letter;
            piece.taken = letter;
        }
        return piece;
    }
    piece.taken = 1;
    const char named = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\0';
    const bool reads_as_escape =
        c == '\\' && (s[1] == 't' || s[1] == 'n' || s[1] == 'r' || s[1] == 'x');
    if (named != '\0') {
        piece.text[piece.length++] = '\\';
        piece.text[piece.length++] = named;
    } else if (c < 0x20 || c == 0x7F || reads_as_escape) {
        put_hex_escape(piece, c);
    } else {
        piece.text[piece.length++] = static_cast<char>(c);
    }
    return piece;
}

}  // namespace

void TextWriter::escaped(const char* s)
{
    if (s == nullptr) {
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    while (*bytes != 0) {
        const Piece piece = next_piece(bytes);
        if (static_cast<std::size_t>(end - at) < piece.length) {
            return;
        }
        std::memcpy(at, piece.text, piece.length);
        at += piece.length;
        bytes += piece.taken;
    }
}

const char* escape_text(const char* text, char* out, std::size_t size)
{
    if (size == 0) {
        return out;
    }
    TextWriter writer{out, out + size - 1};
    writer.escaped(text);
    *writer.at = '\0';
    return out;
}

void TextWriter::number(unsigned long long value, int min_digits)
{
    char digits[24];
    int used = 0;
    do {
        digits[used++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (used < min_digits) {
        digits[used++] = '0';
    }
    while (used > 0) {
        put(digits[--used]);
    }
}

void TextWriter::signed_number(long long value)
{
    if (value < 0) {
        put('-');
    }
    number(value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value));
}

void TextWriter::seconds(std::uint64_t micros)
{
    number(micros / 1000000U);
    put('.');
    number(micros % 1000000U, 6);
}

// The civil date of a count of days since 1970-01-01, in the proleptic Gregorian calendar, by
// whole eras of 400 years (146097 days); the era's year begins on 1 March, so that the leap day
// is its last.
void TextWriter::utc(std::uint64_t wall_us)
{
    const std::uint64_t seconds_total = wall_us / 1000000U;
    const std::uint64_t days = seconds_total / 86400U + 719468U;  // since 0000-03-01
    const std::uint64_t of_day = seconds_total % 86400U;
    const std::uint64_t era = days / 146097U;
    const std::uint64_t day_of_era = days - era * 146097U;
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460U + day_of_era / 36524U - day_of_era / 146096U) / 365U;
    const std::uint64_t day_of_year = day_of_era - (365U * year_of_era + year_of_era / 4U - year_of_era / 100U);
    const std::uint64_t month_index = (5U * day_of_year + 2U) / 153U;  // 0: March
    const std::uint64_t day = day_of_year - (153U * month_index + 2U) / 5U + 1U;
    const std::uint64_t month = month_index < 10U ? month_index + 3U : month_index - 9U;
    const std::uint64_t year = year_of_era + era * 400U + (month <= 2U ? 1U : 0U);
    number(year, 4);
    put('-');
    number(month, 2);
    put('-');
    number(day, 2);
    put('T');
    number(of_day / 3600U, 2);
    put(':');
    number(of_day / 60U % 60U, 2);
    put(':');
    number(of_day % 60U, 2);
    put('.');
    number(wall_us % 1000000U, 6);
    put('Z');
}

void TextWriter::address(std::uint32_t a)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        number((a >> shift) & 0xFFU);
        if (shift != 0) {
            put('.');
        }
    }
}
