#pragma once

#include <cstddef>
#include <cstdint>

// The five-parameter CRC model, narrowed to 8 bits.
struct CrcParams {
    std::uint8_t polynomial;   // generator, x^8 implied
    std::uint8_t initial;      // register start value
    std::uint8_t final_xor;    // XORed into the result at the end
    std::uint8_t reflect_in;   // non-zero: bytes are fed least significant bit first
    std::uint8_t reflect_out;  // non-zero: the result is wanted bit-reversed
};

// Checksum of `count` bytes: crc8_update from `initial`, then crc8_finalize, reversing the
// register when the stored bytes reflect_in and reflect_out differ (2 and 1 differ).
[[nodiscard]] std::uint8_t crc8(const std::uint8_t* data, std::size_t count, const CrcParams* params);

// Register after feeding `count` bytes into `start`. Bit at a time, no table. The start value is
// taken as it is on both loops; the reflected loop does not reflect it first.
[[nodiscard]] std::uint8_t crc8_update(const std::uint8_t* data, std::size_t count, const CrcParams* params,
                                       std::uint8_t start);

[[nodiscard]] std::uint8_t crc8_finalize(std::uint8_t reg, std::uint8_t final_xor, bool reflect);

// The low `bit_count` bits of `value` in reverse order.
[[nodiscard]] std::uint8_t reflect_bits(std::uint8_t value, std::uint16_t bit_count);

// The one record the links use: polynomial 0x07, zero start, zero final XOR, no reflection
// (CRC-8/SMBUS, check value 0xF4 over "123456789").
[[nodiscard]] const CrcParams* crc8_params();
