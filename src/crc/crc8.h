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

// Checksum of `count` bytes: the register fed from `initial`, then crc8_finalize, reversing the
// register when the stored bytes reflect_in and reflect_out differ (2 and 1 differ). The link's
// record (crc8_params) is worked out with its lookup tables (crc8_table_update), any other
// record bit by bit (crc8_update); both give the same register for every input.
[[nodiscard]] std::uint8_t crc8(const std::uint8_t* data, std::size_t count, const CrcParams* params);

// The one record the links use: polynomial 0x07, zero start, zero final XOR, no reflection
// (CRC-8/SMBUS, check value 0xF4 over "123456789").
[[nodiscard]] const CrcParams* crc8_params();

// The low `bit_count` bits of `value` in reverse order.
[[nodiscard]] constexpr std::uint8_t reflect_bits(std::uint8_t value, std::uint16_t bit_count)
{
    std::uint8_t result = 0;
    for (std::uint16_t i = 0; i < bit_count; ++i) {
        result = static_cast<std::uint8_t>((static_cast<unsigned>(result) << 1U) | (value & 1U));
        value = static_cast<std::uint8_t>(value >> 1);
    }
    return result;
}

// Register after feeding `count` bytes into `start`. Bit at a time, no table: the reference that
// the tables are built from and checked against. The start value is taken as it is on both
// loops; the reflected loop does not reflect it first.
[[nodiscard]] constexpr std::uint8_t crc8_update(const std::uint8_t* data, std::size_t count, const CrcParams* params,
                                                 std::uint8_t start)
{
    if (params->reflect_in == 0) {
        // The register rides in the top byte of a 32-bit word. Its bit 7 is then the word's top
        // bit, which negation spreads into the mask of the polynomial ("if bit 7 is set, shift
        // and XOR the polynomial, else shift", without a branch), and what a shift drops from
        // the eight bits leaves the word, so no step masks.
        constexpr int TOP = 24;
        std::uint32_t reg = std::uint32_t{start} << TOP;
        const std::uint32_t poly = std::uint32_t{params->polynomial} << TOP;
        for (std::size_t i = 0; i < count; ++i) {
            reg ^= std::uint32_t{data[i]} << TOP;
            for (int bit = 0; bit < 8; ++bit) {
                const std::uint32_t mask = 0U - (reg >> 31);
                reg = (reg << 1) ^ (poly & mask);
            }
        }
        return static_cast<std::uint8_t>(reg >> TOP);
    }
    const unsigned poly = reflect_bits(params->polynomial, 8);
    unsigned reg = start;
    for (std::size_t i = 0; i < count; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const unsigned low = reg & 1U;
            reg = (reg >> 1) ^ (poly & (0U - low));
        }
    }
    return static_cast<std::uint8_t>(reg);
}

[[nodiscard]] constexpr std::uint8_t crc8_finalize(std::uint8_t reg, std::uint8_t final_xor, bool reflect)
{
    if (reflect) {
        reg = reflect_bits(reg, 8);
    }
    return static_cast<std::uint8_t>(reg ^ final_xor);
}

// Bytes fed a lookup each at a time where the data is not zero: eight, so that the register
// waits on one lookup per eight bytes instead of one per byte.
inline constexpr std::size_t CRC8_STRIDE = 8;

// Runs of 2^0 to 2^10 zero bytes each have a table: the padding of a datagram (at most 1023
// bytes) is then at most ten lookups, and a longer run one more lookup per 1024 bytes.
inline constexpr std::size_t CRC8_ZERO_RUN_LEVELS = 11;

// The lookup tables of one record, 5 KiB. Either loop of crc8_update feeds a byte as
// "register ^= byte, then eight bit steps", and the eight bit steps (S) are linear, so one byte
// is S(register ^ byte), and eight bytes b0..b7 are S^8(register ^ b0) ^ S^7(b1) ^ ... ^ S(b7).
// A zero byte is S(register); a run of 2^j zero bytes is S^(2^j)(register).
struct Crc8Table {
    CrcParams params;                                  // the record it was built from
    std::uint8_t ahead[CRC8_STRIDE][256];              // [k]: S applied k + 1 times
    std::uint8_t zero_run[CRC8_ZERO_RUN_LEVELS][256];  // [j]: S applied 2^j times
};

// The tables of `params`, from crc8_update itself; constexpr, so a fixed record's tables are
// built while compiling.
[[nodiscard]] constexpr Crc8Table crc8_make_table(const CrcParams& params)
{
    Crc8Table table{params, {}, {}};
    for (unsigned value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        table.ahead[0][value] = crc8_update(&byte, 1, &params, 0);
    }
    for (std::size_t k = 1; k < CRC8_STRIDE; ++k) {
        for (unsigned value = 0; value < 256; ++value) {
            table.ahead[k][value] = table.ahead[0][table.ahead[k - 1][value]];
        }
    }
    for (unsigned value = 0; value < 256; ++value) {
        table.zero_run[0][value] = table.ahead[0][value];
    }
    for (std::size_t level = 1; level < CRC8_ZERO_RUN_LEVELS; ++level) {
        for (unsigned value = 0; value < 256; ++value) {
            table.zero_run[level][value] = table.zero_run[level - 1][table.zero_run[level - 1][value]];
        }
    }
    return table;
}

// Register after feeding `count` bytes into `start`, as crc8_update with the table's record
// gives it: eight bytes a step up to the last non-zero byte, then the zero bytes after it by
// powers of two.
[[nodiscard]] std::uint8_t crc8_table_update(const std::uint8_t* data, std::size_t count, const Crc8Table* table,
                                             std::uint8_t start);
