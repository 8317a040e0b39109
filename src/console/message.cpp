#include "console/message.h"

#include <cstring>

#include "bridge/link.h"

void Message::set_operation(char c)
{
    switch (c) {
    case 'S':
    case 's':
        operation = OP_SET;
        break;
    case 'R':
    case 'r':
        operation = OP_READ;
        break;
    case 'A':
    case 'a':
        operation = OP_A;
        break;
    default:
        break;
    }
    encode();
}

void Message::set_target(char c)
{
    switch (c) {
    case 'L':
    case 'l':
        target = TARGET_L;
        break;
    case 'R':
    case 'r':
        target = TARGET_R;
        break;
    case 'H':
    case 'h':
        target = TARGET_H;
        break;
    default:
        break;
    }
    encode();
}

void Message::set_parameter(char c)
{
    if (c >= 'A' && c <= 'L') {
        parameter = c - 'A';
    } else if (c >= 'a' && c <= 'l') {
        parameter = c - 'a';
    }
    encode();
}

void Message::set_value(const void* bytes)
{
    std::memcpy(value, bytes, sizeof value);
    encode();
}

void Message::encode()
{
    frame[0] = static_cast<std::uint8_t>(operation & 0xFF);
    frame[1] = static_cast<std::uint8_t>(target & 0xFF);
    frame[2] = static_cast<std::uint8_t>(parameter & 0xFF);
    std::memcpy(frame + 3, value, sizeof value);
}
