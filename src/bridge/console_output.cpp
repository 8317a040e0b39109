#include <cstdio>

#include "bridge/link_io.h"

void console_print(const char* text)
{
    std::fputs(text, stdout);
}
