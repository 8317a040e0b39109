#pragma once

// Byte lists as the tests print them in failure messages: [df 01 00 00].

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text = "[";
    char cell[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += cell;
    }
    return text + "]";
}
