#pragma once

// A name as Windows' wide calls take it: the program's own text is UTF-8 (the command line as
// the entry function converted it from UTF-16), and every path and port name goes back to
// UTF-16 as it came, whatever letters it holds, none mapped to another through the ANSI code
// page. See channels/unicode_text.h.

#include <cstddef>

#include "channels/unicode_text.h"

// The longest name the wide calls take, 32 767 units and the terminating zero: a path the
// "\\?\" form names, or any path where the system allows long paths.
inline constexpr std::size_t WIDE_NAME_UNITS = 32768;

struct WideName {
    wchar_t units[WIDE_NAME_UNITS];
};

// `name` into `wide`; false when it is longer than any name the system opens.
[[nodiscard]] inline bool wide_name(const char* name, WideName& wide)
{
    return utf8_to_utf16_text(name, wide.units, WIDE_NAME_UNITS);
}
