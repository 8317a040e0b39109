#pragma once

// The two links' codes and sizes, which the link rules (link/link.h), the device line
// (link/device_link.h) and whatever speaks either link share; nothing here depends on a rule.
//
// Device frame (to the device, raw, length from the operation byte):
//   set   00 target parameter value
//   read  01 target parameter
//   A     02
// Controller datagram in:  checksum, then a device frame, then anything (at most 1024 bytes).
// Controller datagram out: checksum, device byte (exactly 2 bytes).

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t OP_SET = 0;
inline constexpr std::uint8_t OP_READ = 1;
inline constexpr std::uint8_t OP_A = 2;

inline constexpr std::uint8_t TARGET_L = 0;
inline constexpr std::uint8_t TARGET_R = 1;
inline constexpr std::uint8_t TARGET_H = 2;
inline constexpr std::uint8_t TARGET_COUNT = 3;

// Parameters 0 to 11 stand for the letters A to L.
inline constexpr std::uint8_t PARAMETER_COUNT = 12;

// The letters an operator types for the codes, in either case: operations S (set), R (read) and
// A; targets L, R, H; parameters A to L. False (and `code` untouched) for any other character.
[[nodiscard]] constexpr bool operation_code(int letter, std::uint8_t& code)
{
    switch (letter) {
    case 'S':
    case 's':
        code = OP_SET;
        return true;
    case 'R':
    case 'r':
        code = OP_READ;
        return true;
    case 'A':
    case 'a':
        code = OP_A;
        return true;
    default:
        return false;
    }
}

[[nodiscard]] constexpr bool target_code(int letter, std::uint8_t& code)
{
    switch (letter) {
    case 'L':
    case 'l':
        code = TARGET_L;
        return true;
    case 'R':
    case 'r':
        code = TARGET_R;
        return true;
    case 'H':
    case 'h':
        code = TARGET_H;
        return true;
    default:
        return false;
    }
}

[[nodiscard]] constexpr bool parameter_code(int letter, std::uint8_t& code)
{
    if (letter >= 'A' && letter < 'A' + PARAMETER_COUNT) {
        code = static_cast<std::uint8_t>(letter - 'A');
        return true;
    }
    if (letter >= 'a' && letter < 'a' + PARAMETER_COUNT) {
        code = static_cast<std::uint8_t>(letter - 'a');
        return true;
    }
    return false;
}

// The upper-case letter of a code, or '?' for a code out of range.
[[nodiscard]] constexpr char target_letter(std::uint8_t code)
{
    constexpr char LETTERS[TARGET_COUNT] = {'L', 'R', 'H'};
    return code < TARGET_COUNT ? LETTERS[code] : '?';
}

[[nodiscard]] constexpr char parameter_letter(std::uint8_t code)
{
    return code < PARAMETER_COUNT ? static_cast<char>('A' + code) : '?';
}

inline constexpr std::uint8_t ALERT_BYTE = 2;

inline constexpr std::size_t LINK_BUFFER_SIZE = 1024;
inline constexpr std::size_t CRC_SPAN = LINK_BUFFER_SIZE - 1;
inline constexpr std::size_t REPLY_DATAGRAM_SIZE = 2;

inline constexpr std::uint16_t CONTROLLER_LISTEN_PORT = 8888;
inline constexpr std::uint16_t CONTROLLER_REPLY_PORT = 5555;

// 127.0.0.1 in host byte order: where the endpoint is bound and where it sends.
inline constexpr std::uint32_t LOOPBACK_ADDRESS = 0x7F000001;

// True for an IPv4 address (host byte order) in 127.0.0.0/8.
[[nodiscard]] constexpr bool is_loopback(std::uint32_t address)
{
    return (address >> 24) == 127;
}

// Length of the device frame that starts with `operation`: 4, 3 or 1, or 0 for no frame.
[[nodiscard]] constexpr std::size_t frame_length(std::uint8_t operation)
{
    switch (operation) {
    case OP_SET:
        return 4;
    case OP_READ:
        return 3;
    case OP_A:
        return 1;
    default:
        return 0;
    }
}

// The longest device frame (a set).
inline constexpr std::size_t DEVICE_FRAME_MAX = 4;
static_assert(frame_length(OP_SET) == DEVICE_FRAME_MAX && frame_length(OP_READ) <= DEVICE_FRAME_MAX &&
                  frame_length(OP_A) <= DEVICE_FRAME_MAX,
              "DEVICE_FRAME_MAX holds every frame");
