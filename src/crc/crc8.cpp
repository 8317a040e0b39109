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
    if (params->reflect_in == 0) {
        // The register rides in the top byte of a 32-bit word. Its bit 7 is then the word's top
        // bit, which negation spreads into the mask of the polynomial ("if bit 7 is set, shift
        // and XOR the polynomial, else shift", without a branch; compilers make it one
        // arithmetic shift), and what a shift drops from the eight bits leaves the word, so no
        // step masks. Each step waits on three
        // operations instead of six: over the 1023 bytes of a datagram that is most of its cost.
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
