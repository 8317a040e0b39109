#pragma once

// A reader of pcapng of the tests' own, to read back what the capture and its block builders
// wrote: blocks split by their lengths, which must agree at both ends; options, whose padding
// must be zeros; an enhanced packet's fields; and the checks a receiver makes of an IPv4/UDP
// packet's checksums. A fault it finds fails the test that reads.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record_testing.h"

inline std::uint32_t le32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline std::uint16_t le16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

inline std::uint16_t be16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

struct Option {
    std::uint16_t code;
    Bytes value;
};

struct Block {
    std::uint32_t type = 0;
    Bytes body;  // between the leading length and the trailing one
    std::vector<Option> options;
};

// Splits `data` into blocks, failing the test on any block whose lengths disagree, are not a
// multiple of 4 or run past the data.
inline std::vector<Block> read_blocks(const Bytes& data)
{
    std::vector<Block> blocks;
    std::size_t at = 0;
    while (at < data.size()) {
        EXPECT_LE(at + 12, data.size()) << "a block cut short at " << at;
        if (at + 12 > data.size()) {
            break;
        }
        const std::uint32_t total = le32(&data[at + 4]);
        EXPECT_EQ(total % 4, 0U) << "block at " << at;
        EXPECT_LE(at + total, data.size()) << "block at " << at;
        if (total % 4 != 0 || total < 12 || at + total > data.size()) {
            break;
        }
        EXPECT_EQ(le32(&data[at + total - 4]), total) << "trailing length of the block at " << at;
        Block block;
        block.type = le32(&data[at]);
        block.body.assign(data.begin() + static_cast<long>(at) + 8, data.begin() + static_cast<long>(at + total) - 4);
        blocks.push_back(block);
        at += total;
    }
    return blocks;
}

// Reads the options from `from` in the block's body to its end, which must come right after
// the end of options; every option's padding must be zero.
inline std::vector<Option> read_options(const Bytes& body, std::size_t from)
{
    std::vector<Option> options;
    std::size_t at = from;
    for (;;) {
        EXPECT_LE(at + 4, body.size()) << "options run past the block";
        if (at + 4 > body.size()) {
            return options;
        }
        const std::uint16_t code = le16(&body[at]);
        const std::uint16_t length = le16(&body[at + 2]);
        at += 4;
        if (code == 0) {
            EXPECT_EQ(length, 0U);
            EXPECT_EQ(at, body.size()) << "bytes after the end of options";
            return options;
        }
        const std::size_t padded = (std::size_t{length} + 3) / 4 * 4;
        EXPECT_LE(at + padded, body.size());
        if (at + padded > body.size()) {
            return options;
        }
        options.push_back(Option{code, Bytes(body.begin() + static_cast<long>(at),
                                             body.begin() + static_cast<long>(at + length))});
        for (std::size_t i = length; i < padded; ++i) {
            EXPECT_EQ(body[at + i], 0) << "padding of option " << code;
        }
        at += padded;
    }
}

inline std::string text_of(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline const Option* find_option(const std::vector<Option>& options, std::uint16_t code)
{
    for (const Option& option : options) {
        if (option.code == code) {
            return &option;
        }
    }
    return nullptr;
}

// An enhanced packet block's fields.
struct Packet {
    std::uint32_t interface = 0;
    std::uint64_t micros = 0;
    Bytes data;
    std::uint32_t original = 0;
    std::string comment;
    std::uint32_t flags = 0;
};

inline Packet packet_of(const Block& block)
{
    EXPECT_EQ(block.type, 6U);
    Packet packet;
    const Bytes& b = block.body;
    packet.interface = le32(&b[0]);
    packet.micros = static_cast<std::uint64_t>(le32(&b[4])) << 32 | le32(&b[8]);
    const std::uint32_t captured = le32(&b[12]);
    packet.original = le32(&b[16]);
    packet.data.assign(b.begin() + 20, b.begin() + 20 + captured);
    const std::size_t options_at = 20 + (captured + 3U) / 4U * 4U;
    for (std::size_t i = 20 + captured; i < options_at; ++i) {
        EXPECT_EQ(b[i], 0) << "padding of the packet data";
    }
    const std::vector<Option> options = read_options(b, options_at);
    if (const Option* comment = find_option(options, 1)) {
        packet.comment = text_of(comment->value);
    }
    if (const Option* flags = find_option(options, 2)) {
        EXPECT_EQ(flags->value.size(), 4U);
        packet.flags = le32(flags->value.data());
    }
    return packet;
}

// The ones' complement sum over a packet's IPv4 header, and over the UDP pseudo-header, header
// and data: a receiver's checks, which hold when each is 0xFFFF.
inline std::uint32_t fold(std::uint32_t sum)
{
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

inline std::uint32_t sum_words(const std::uint8_t* data, std::size_t count, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < count; ++i) {
        sum += i % 2 == 0 ? static_cast<std::uint32_t>(data[i]) << 8 : data[i];
    }
    return fold(sum);
}

inline std::uint32_t ip_check(const Bytes& packet)
{
    return sum_words(packet.data(), 20);
}

inline std::uint32_t udp_check(const Bytes& packet)
{
    const std::size_t udp_length = be16(&packet[24]);
    std::uint32_t sum = sum_words(&packet[12], 8);
    sum += 17 + static_cast<std::uint32_t>(udp_length);
    return sum_words(&packet[20], udp_length, fold(sum));
}
