#include "crc/crc8.h"

namespace {

constexpr CrcParams LINK_CRC_PARAMS{0x07, 0x00, 0x00, 0, 0};

}  // namespace

std::uint8_t reflect_bits(std::uint8_t value, std::uint16_t bit_count)
{
    std::uint8_t result = 0;
    for (std::uint16_t i = 0; i < bit_count; ++i) {
        result = static_cast<std::uint8_t>((result << 1) | (value & 1U));
        value = static_cast<std::uint8_t>(value >> 1);
    }
    return result;
}

std::uint8_t crc8_update(const std::uint8_t* data, std::size_t count, const CrcParams* params, std::uint8_t start)
{
    unsigned reg = start;
    if (params->reflect_in == 0) {
        const unsigned poly = params->polynomial;
        for (std::size_t i = 0; i < count; ++i) {
            reg ^= data[i];
            for (int bit = 0; bit < 8; ++bit) {
                // Branch-free form of "if bit 7 is set, shift and XOR the polynomial, else shift".
                const unsigned top = (reg >> 7) & 1U;
                reg = ((reg << 1) ^ (poly & (0U - top))) & 0xFFU;
            }
        }
    } else {
        const unsigned poly = reflect_bits(params->polynomial, 8);
        for (std::size_t i = 0; i < count; ++i) {
            reg ^= data[i];
            for (int bit = 0; bit < 8; ++bit) {
                const unsigned low = reg & 1U;
                reg = (reg >> 1) ^ (poly & (0U - low));
            }
        }
    }
    return static_cast<std::uint8_t>(reg);
}

std::uint8_t crc8_finalize(std::uint8_t reg, std::uint8_t final_xor, bool reflect)
{
    if (reflect) {
        reg = reflect_bits(reg, 8);
    }
    return static_cast<std::uint8_t>(reg ^ final_xor);
}

std::uint8_t crc8(const std::uint8_t* data, std::size_t count, const CrcParams* params)
{
    const std::uint8_t reg = crc8_update(data, count, params, params->initial);
    return crc8_finalize(reg, params->final_xor, params->reflect_in != params->reflect_out);
}

const CrcParams* crc8_params()
{
    return &LINK_CRC_PARAMS;
}
