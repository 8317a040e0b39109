#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

// Every CRC-8 of the public catalogue of parametrised CRC algorithms, with its check value over
// "123456789": through crc8 (bit by bit for these records) and through tables of the record.
struct CatalogueCase {
    const char* name;
    CrcParams params;
    std::uint8_t check;
};

void PrintTo(const CatalogueCase& c, std::ostream* os)
{
    *os << c.name;
}

class Crc8Catalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(Crc8Catalogue, BothEnginesGiveTheCheckValue)
{
    const CatalogueCase& c = GetParam();
    const std::vector<std::uint8_t> data = digits();
    EXPECT_EQ(crc8(data.data(), data.size(), &c.params), c.check) << c.name;
    const Crc8Table table = crc8_make_table(c.params);
    const std::uint8_t reg = crc8_table_update(data.data(), data.size(), &table, c.params.initial);
    EXPECT_EQ(crc8_finalize(reg, c.params.final_xor, c.params.reflect_in != c.params.reflect_out), c.check) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Crc8, Crc8Catalogue,
    ::testing::Values(CatalogueCase{"AUTOSAR", {0x2F, 0xFF, 0xFF, 0, 0}, 0xDF},
                      CatalogueCase{"BLUETOOTH", {0xA7, 0x00, 0x00, 1, 1}, 0x26},
                      CatalogueCase{"CDMA2000", {0x9B, 0xFF, 0x00, 0, 0}, 0xDA},
                      CatalogueCase{"DARC", {0x39, 0x00, 0x00, 1, 1}, 0x15},
                      CatalogueCase{"DVB_S2", {0xD5, 0x00, 0x00, 0, 0}, 0xBC},
                      CatalogueCase{"GSM_A", {0x1D, 0x00, 0x00, 0, 0}, 0x37},
                      CatalogueCase{"GSM_B", {0x49, 0x00, 0xFF, 0, 0}, 0x94},
                      CatalogueCase{"HITAG", {0x1D, 0xFF, 0x00, 0, 0}, 0xB4},
                      CatalogueCase{"I_432_1", {0x07, 0x00, 0x55, 0, 0}, 0xA1},
                      CatalogueCase{"I_CODE", {0x1D, 0xFD, 0x00, 0, 0}, 0x7E},
                      CatalogueCase{"LTE", {0x9B, 0x00, 0x00, 0, 0}, 0xEA},
                      CatalogueCase{"MAXIM_DOW", {0x31, 0x00, 0x00, 1, 1}, 0xA1},
                      CatalogueCase{"MIFARE_MAD", {0x1D, 0xC7, 0x00, 0, 0}, 0x99},
                      CatalogueCase{"NRSC_5", {0x31, 0xFF, 0x00, 0, 0}, 0xF7},
                      CatalogueCase{"OPENSAFETY", {0x2F, 0x00, 0x00, 0, 0}, 0x3E},
                      CatalogueCase{"ROHC", {0x07, 0xFF, 0x00, 1, 1}, 0xD0},
                      CatalogueCase{"SAE_J1850", {0x1D, 0xFF, 0xFF, 0, 0}, 0x4B},
                      CatalogueCase{"SMBUS", {0x07, 0x00, 0x00, 0, 0}, 0xF4},
                      CatalogueCase{"TECH_3250", {0x1D, 0xFF, 0x00, 1, 1}, 0x97},
                      CatalogueCase{"WCDMA", {0x9B, 0x00, 0x00, 1, 1}, 0x25}),
    [](const auto& info) { return std::string(info.param.name); });

// The table engine skips the zero bytes at the end and applies their run at once: runs of
// every size class, after data that itself ends in zeros or in a byte with its top or bottom
// bit set, against the reference, for a record of each reflection.
TEST(Crc8TableUpdate, ZeroTailsGiveTheReferenceRegister)
{
    struct Shape {
        std::vector<std::uint8_t> head;
        std::size_t zeros;
    };
    const Shape shapes[] = {
        {{}, 0},          {{}, 1023},          {{0x01}, 0},          {{0x01}, 1},
        {{0x80}, 7},      {{0x01, 0x00, 0x00}, 1020}, {{0x00, 0x02, 0x0B, 0xFF}, 1019},
        {{0xFF}, 1022},   {{0x01}, 1024},      {{0x5A, 0x00}, 2047}, {{0x01}, 5000},
    };
    const CrcParams records[] = {*crc8_params(), {0x31, 0xFF, 0x00, 1, 1}, {0x1D, 0xC7, 0x55, 0, 1}};
    for (const CrcParams& params : records) {
        const Crc8Table table = crc8_make_table(params);
        for (const Shape& shape : shapes) {
            std::vector<std::uint8_t> data = shape.head;
            data.resize(shape.head.size() + shape.zeros, 0);
            for (const std::uint8_t start : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0xA7}}) {
                EXPECT_EQ(crc8_table_update(data.data(), data.size(), &table, start),
                          crc8_update(data.data(), data.size(), &params, start))
                    << "polynomial " << int{params.polynomial} << ", " << shape.head.size() << " bytes then "
                    << shape.zeros << " zeros, start " << int{start};
            }
        }
    }
}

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
