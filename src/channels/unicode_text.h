#pragma once

// UTF-8, the program's own text, to and from UTF-16, the text of Windows' wide calls (a name the
// system opens, the command line, a console's characters), and the line ends of Windows' text.
// Stands on no platform: the Win32 channels and the Win32 entry function use it, the unit tests
// run it anywhere. `Unit` is the 16-bit unit of the caller (wchar_t on Windows, char16_t in the
// tests).
//
// Both directions go in pieces: a character whose bytes (or whose two surrogates) are split
// across two pieces is kept in the converter's state and comes out whole with the next, so that
// a piece of output never ends inside a character. What goes in is never refused:
//   - a byte that does not begin or go on with a well-formed UTF-8 character comes out as
//     U+FFFD, one for each such byte;
//   - a surrogate of UTF-16 without its partner (Windows allows one in a file name) becomes its
//     three bytes in the form UTF-8 would give it, and those three bytes become the surrogate
//     again, so that any name the system hands over opens again under the same name.
//
// Line ends: with `crlf` set, each "\n" that does not follow a "\r" goes out as "\r\n", and one
// that does (a text that ends its own line so) as it is: every line then ends in "\r\n", none in
// "\r\r\n".

#include <cstddef>
#include <cstdint>

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The most bytes of UTF-8 that one unit of UTF-16 becomes: 3 (a surrogate pair, two units, makes
// 4).
inline constexpr std::size_t UTF8_BYTES_PER_UNIT = 3;

struct Utf8Decoder {
    char32_t code = 0;        // the character begun, its bits so far
    std::uint8_t needed = 0;  // bytes it still takes
    std::uint8_t lead = 0;    // its first byte, which bounds its second
    bool crlf = false;        // "\n" goes out as "\r\n"
    bool after_cr = false;    // the last character that went out was "\r"
};

namespace unicode_detail {

// Whether `byte` may follow `lead` as a character's second byte: no overlong form, nothing past
// U+10FFFF. ED A0 to ED BF (a surrogate) is taken: see above.
constexpr bool second_byte_fits(std::uint8_t lead, std::uint8_t byte)
{
    if ((byte & 0xC0) != 0x80) {
        return false;
    }
    switch (lead) {
    case 0xE0:
        return byte >= 0xA0;
    case 0xF0:
        return byte >= 0x90;
    case 0xF4:
        return byte <= 0x8F;
    default:
        return true;
    }
}

}  // namespace unicode_detail

// Converts the `length` bytes at `in` into at most `capacity` units at `out`; returns how many
// units it made, and sets `taken` to how many bytes those were (all of them, unless `out` filled:
// a character that does not fit whole is left for the next call, with the bytes after it). The
// bytes of a character begun at the end are kept in `decoder` and taken, not made.
template <typename Unit>
std::size_t utf8_to_utf16(Utf8Decoder& decoder, const char* in, std::size_t length, Unit* out, std::size_t capacity,
                          std::size_t& taken)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 units");
    std::size_t made = 0;
    // Puts out `c`, with its "\r" first where the line ends want one; false when it does not fit.
    const auto put = [&](char32_t c) {
        const bool cr_first = decoder.crlf && c == U'\n' && !decoder.after_cr;
        const std::size_t units = (c > 0xFFFF ? 2U : 1U) + (cr_first ? 1U : 0U);
        if (capacity - made < units) {
            return false;
        }
        if (cr_first) {
            out[made++] = static_cast<Unit>(u'\r');
        }
        if (c > 0xFFFF) {
            out[made++] = static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
            out[made++] = static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[made++] = static_cast<Unit>(c);
        }
        decoder.after_cr = c == U'\r';
        return true;
    };
    taken = 0;
    while (taken < length) {
        const auto byte = static_cast<std::uint8_t>(in[taken]);
        if (decoder.needed != 0) {
            const bool second = decoder.lead != 0;
            if (second ? unicode_detail::second_byte_fits(decoder.lead, byte) : (byte & 0xC0) == 0x80) {
                const char32_t code = (decoder.code << 6) | (byte & 0x3F);
                if (decoder.needed == 1 && !put(code)) {
                    return made;
                }
                decoder.code = code;
                decoder.lead = 0;
                --decoder.needed;
                ++taken;
                continue;
            }
            // The character stops short: what it had is one U+FFFD, and this byte begins anew.
            if (!put(REPLACEMENT_CHARACTER)) {
                return made;
            }
            decoder.needed = 0;
            decoder.lead = 0;
        }
        if (byte < 0x80) {
            if (!put(byte)) {
                return made;
            }
        } else if (byte >= 0xC2 && byte <= 0xF4) {
            decoder.needed = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
            decoder.code = byte & (0x3F >> decoder.needed);
            decoder.lead = byte;
        } else if (!put(REPLACEMENT_CHARACTER)) {
            return made;
        }
        ++taken;
    }
    return made;
}

struct Utf16Decoder {
    char16_t high = 0;  // a high surrogate waiting for its low one (0: none)
};

// Converts the `length` units at `in` into at most `capacity` bytes at `out`, as utf8_to_utf16
// does the other way; a high surrogate at the end is kept in `decoder` for the next call.
template <typename Unit>
std::size_t utf16_to_utf8(Utf16Decoder& decoder, const Unit* in, std::size_t length, char* out, std::size_t capacity,
                          std::size_t& taken)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 units");
    std::size_t made = 0;
    const auto put = [&](char32_t c) {
        const std::size_t bytes = c < 0x80 ? 1U : c < 0x800 ? 2U : c < 0x10000 ? 3U : 4U;
        if (capacity - made < bytes) {
            return false;
        }
        if (bytes == 1) {
            out[made++] = static_cast<char>(c);
            return true;
        }
        constexpr std::uint8_t LEADS[] = {0, 0, 0xC0, 0xE0, 0xF0};
        out[made++] = static_cast<char>(LEADS[bytes] | (c >> (6 * (bytes - 1))));
        for (std::size_t i = bytes - 1; i > 0; --i) {
            out[made++] = static_cast<char>(0x80 | ((c >> (6 * (i - 1))) & 0x3F));
        }
        return true;
    };
    taken = 0;
    while (taken < length) {
        const auto unit = static_cast<char16_t>(in[taken]);
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (decoder.high != 0) {
            if (low) {
                const char32_t high_bits = char32_t{decoder.high} - char32_t{0xD800};
                const char32_t low_bits = char32_t{unit} - char32_t{0xDC00};
                if (!put(char32_t{0x10000} + (high_bits << 10U) + low_bits)) {
                    return made;
                }
                decoder.high = 0;
                ++taken;
                continue;
            }
            if (!put(decoder.high)) {
                return made;
            }
            decoder.high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            decoder.high = unit;
        } else if (!put(unit)) {
            return made;
        }
        ++taken;
    }
    return made;
}

// What a high surrogate kept at the end of the input becomes, into `out` (room for 3 bytes);
// how many bytes that was.
inline std::size_t utf16_finish(Utf16Decoder& decoder, char* out)
{
    if (decoder.high == 0) {
        return 0;
    }
    const char16_t high = decoder.high;
    decoder.high = 0;
    out[0] = static_cast<char>(0xE0 | (high >> 12));
    out[1] = static_cast<char>(0x80 | ((high >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (high & 0x3F));
    return 3;
}

// The UTF-8 bytes at `in` as they stand but for the line ends (`crlf`, see above), into at most
// `capacity` bytes at `out`; returns how many bytes it made and sets `taken` as utf8_to_utf16
// does. Only the line ends are looked at: for a file or a pipe the bytes go out as they are.
inline std::size_t utf8_with_crlf(Utf8Decoder& decoder, const char* in, std::size_t length, char* out,
                                  std::size_t capacity, std::size_t& taken)
{
    std::size_t made = 0;
    for (taken = 0; taken < length; ++taken) {
        const char c = in[taken];
        const bool cr_first = decoder.crlf && c == '\n' && !decoder.after_cr;
        if (capacity - made < (cr_first ? 2U : 1U)) {
            break;
        }
        if (cr_first) {
            out[made++] = '\r';
        }
        out[made++] = c;
        decoder.after_cr = c == '\r';
    }
    return made;
}

// A whole text: the zero-terminated `in` into `out`, zero-terminated, at most `capacity` units
// with the zero. False, with `out` empty, when it does not fit.
template <typename Unit>
bool utf8_to_utf16_text(const char* in, Unit* out, std::size_t capacity)
{
    if (capacity == 0) {
        return false;
    }
    std::size_t length = 0;
    while (in[length] != '\0') {
        ++length;
    }
    Utf8Decoder decoder;
    std::size_t taken = 0;
    std::size_t made = utf8_to_utf16(decoder, in, length, out, capacity - 1, taken);
    // A text that stops inside a character ends in one U+FFFD.
    const std::size_t last = decoder.needed != 0 ? 1 : 0;
    if (taken != length || capacity - 1 - made < last) {
        out[0] = 0;
        return false;
    }
    if (last != 0) {
        out[made++] = static_cast<Unit>(REPLACEMENT_CHARACTER);
    }
    out[made] = 0;
    return true;
}

// A whole text the other way: the zero-terminated units at `in` into `out`, zero-terminated, at
// most `capacity` bytes with the zero. False, with `out` empty, when it does not fit.
template <typename Unit>
bool utf16_to_utf8_text(const Unit* in, char* out, std::size_t capacity)
{
    if (capacity == 0) {
        return false;
    }
    std::size_t length = 0;
    while (in[length] != 0) {
        ++length;
    }
    Utf16Decoder decoder;
    std::size_t taken = 0;
    std::size_t made = utf16_to_utf8(decoder, in, length, out, capacity - 1, taken);
    if (taken != length || (decoder.high != 0 && capacity - 1 - made < 3)) {
        out[0] = '\0';
        return false;
    }
    made += utf16_finish(decoder, out + made);
    out[made] = '\0';
    return true;
}
