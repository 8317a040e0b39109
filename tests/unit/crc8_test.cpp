#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "crc/crc8.h"

namespace {

const std::string DIGITS = "123456789";

struct CrcCase {
    const char* name;
    CrcParams params;
    std::vector<std::uint8_t> data;
    std::uint8_t expected;
};

void PrintTo(const CrcCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::uint8_t> digits()
{
    return {DIGITS.begin(), DIGITS.end()};
}

class Crc8Vectors : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc8Vectors, GivesThePublishedValue)
{
    const CrcCase& c = GetParam();
    EXPECT_EQ(crc8(c.data.data(), c.data.size(), &c.params), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Crc8, Crc8Vectors,
    ::testing::Values(
        CrcCase{"smbus_check", *crc8_params(), digits(), 0xF4},
        CrcCase{"smbus_empty", *crc8_params(), {}, 0x00},
        CrcCase{"smbus_one", *crc8_params(), {0x01}, 0x07},
        CrcCase{"smbus_two", *crc8_params(), {0x02}, 0x0E},
        CrcCase{"smbus_ff", *crc8_params(), {0xFF}, 0xF3},
        CrcCase{"zeros_1023", *crc8_params(), std::vector<std::uint8_t>(1023, 0), 0x00},
        CrcCase{"empty_with_start_and_xor", {0x07, 0x5A, 0x33, 1, 0}, {}, 0x69},
        CrcCase{"empty_start_not_reflected", {0x07, 0x01, 0x00, 1, 1}, {}, 0x01},
        CrcCase{"reflect_in_and_out", {0x07, 0, 0, 1, 1}, digits(), 0x20},
        CrcCase{"reflect_in_only", {0x07, 0, 0, 1, 0}, digits(), 0x04},
        CrcCase{"flags_compared_as_bytes", {0x07, 0, 0, 2, 1}, digits(), 0x04},
        CrcCase{"reflect_out_only", {0x07, 0, 0, 0, 1}, digits(), 0x2F},
        CrcCase{"maxim_dow", {0x31, 0, 0, 1, 1}, digits(), 0xA1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crc8Update, ZeroBytesLeaveTheStartRegister)
{
    const std::uint8_t none = 0;
    EXPECT_EQ(crc8_update(&none, 0, crc8_params(), 0xA7), 0xA7);
    const CrcParams reflected{0x31, 0, 0, 1, 1};
    EXPECT_EQ(crc8_update(&none, 0, &reflected, 0x5C), 0x5C);
}

TEST(Crc8, ConstantRecordIsSmbus)
{
    const CrcParams* params = crc8_params();
    EXPECT_EQ(params, crc8_params());
    EXPECT_EQ(params->polynomial, 0x07);
    EXPECT_EQ(params->initial, 0x00);
    EXPECT_EQ(params->final_xor, 0x00);
    EXPECT_EQ(params->reflect_in, 0);
    EXPECT_EQ(params->reflect_out, 0);
}

TEST(ReflectBits, ReversesTheLowBits)
{
    EXPECT_EQ(reflect_bits(0x01, 8), 0x80);
    EXPECT_EQ(reflect_bits(0x07, 8), 0xE0);
    EXPECT_EQ(reflect_bits(0x31, 8), 0x8C);
    EXPECT_EQ(reflect_bits(0x03, 4), 0x0C);
    EXPECT_EQ(reflect_bits(0xFF, 0), 0x00);
}

TEST(Crc8Finalize, ReflectsBeforeTheFinalXor)
{
    EXPECT_EQ(crc8_finalize(0x01, 0x00, false), 0x01);
    EXPECT_EQ(crc8_finalize(0x01, 0x00, true), 0x80);
    EXPECT_EQ(crc8_finalize(0x01, 0x0F, true), 0x8F);
}

}  // namespace
