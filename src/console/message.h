#pragma once

#include <cstdint>

// The operator's command record: each setter takes one typed character (or the value), turns it
// into a code and re-encodes `frame` at once, so the frame is always ready to be written.
// Only the first 1, 3 or 4 bytes of `frame` ever reach the device.
class Message {
public:
    std::int32_t operation = 0;
    std::int32_t target = 0;
    std::int32_t parameter = 0;
    std::uint8_t value[4] = {};  // a 32-bit signed integer as it lies in memory
    std::uint8_t frame[7] = {};  // operation, target, parameter, then the four bytes of value

    // 'S' 'R' 'A' (either case) give OP_SET, OP_READ, OP_A; anything else leaves it unchanged.
    void set_operation(char c);
    // 'L' 'R' 'H' (either case) give 0, 1, 2; anything else leaves it unchanged.
    void set_target(char c);
    // 'A' to 'L' (either case) give 0 to 11; anything else leaves it unchanged.
    void set_parameter(char c);
    // Copies the 4 bytes at `bytes`.
    void set_value(const void* bytes);
    void encode();
};
