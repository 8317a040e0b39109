// The pcapng blocks the capture is made of, read back by a reader of the test's own: lengths at
// both ends, padding, options, timestamps; and the IPv4 and UDP checksums of a controller
// datagram's packet, checked as a receiver checks them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/link.h"
#include "pcapng_reader.h"
#include "record/pcapng.h"

namespace {

// The interface block is written right behind the section header in the same buffer, so its start
// and its remaining room both come from the length the first call returned.
TEST(PcapngBlocks, SectionHeaderAndInterfacesAreWholeAndSayWhatTheyAre)
{
    std::uint8_t out[512];
    const std::size_t shb = pcapng_section_header(out, sizeof out, "combridge 0.1.0");
    const std::size_t idb = pcapng_interface(out + shb, sizeof out - shb, PCAPNG_LINKTYPE_USER0, 193, "/dev/ttyUSB0",
                                             "device line");
    ASSERT_NE(shb, 0U);
    ASSERT_NE(idb, 0U);
    const std::vector<Block> blocks = read_blocks(Bytes(out, out + shb + idb));
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(blocks[0].type, 0x0A0D0D0AU);
    // A block's body starts after its type and leading length, 8 bytes into the block. The magic
    // is therefore at 0, the two halves of the version at 4 and 6, the section length at 8 to 15,
    // and the options begin at 16.
    EXPECT_EQ(le32(&blocks[0].body[0]), 0x1A2B3C4DU) << "byte-order magic";
    EXPECT_EQ(le16(&blocks[0].body[4]), 1U);
    EXPECT_EQ(le16(&blocks[0].body[6]), 0U);
    EXPECT_EQ(Bytes(blocks[0].body.begin() + 8, blocks[0].body.begin() + 16), Bytes(8, 0xFF)) << "length unknown";
    const std::vector<Option> shb_options = read_options(blocks[0].body, 16);
    ASSERT_EQ(shb_options.size(), 1U);
    EXPECT_EQ(shb_options[0].code, 4U);
    EXPECT_EQ(text_of(shb_options[0].value), "combridge 0.1.0");

    EXPECT_EQ(blocks[1].type, 1U);
    EXPECT_EQ(le16(&blocks[1].body[0]), 147U);
    EXPECT_EQ(le32(&blocks[1].body[4]), 193U);
    const std::vector<Option> idb_options = read_options(blocks[1].body, 8);
    ASSERT_EQ(idb_options.size(), 2U);
    EXPECT_EQ(text_of(idb_options[0].value), "/dev/ttyUSB0");
    EXPECT_EQ(text_of(idb_options[1].value), "device line");
    EXPECT_EQ(find_option(idb_options, 9), nullptr) << "if_tsresol left at its default, microseconds";

    // One byte less than the block needs must give 0, not a shortened block. The buffer can be
    // written again here because the blocks read from it are copies.
    EXPECT_EQ(pcapng_section_header(out, shb - 1, "combridge 0.1.0"), 0U) << "no room: nothing";
}

// Every length of data and comment around a multiple of 4 pads to it, each with its own zeros.
TEST(PcapngBlocks, PacketDataAndCommentArePaddedEachOnItsOwn)
{
    // The one-byte head and the data share one padded field, so the packet data runs from 1 to 6
    // bytes: a data_length of 3 fills a word exactly, while 4 makes 5 bytes and needs three zeros.
    // The comment is padded by its own length, so all 36 pairs are tried.
    for (std::size_t data_length = 0; data_length <= 5; ++data_length) {
        for (std::size_t comment_length = 0; comment_length <= 5; ++comment_length) {
            SCOPED_TRACE("data " + std::to_string(data_length) + ", comment " + std::to_string(comment_length));
            const Bytes data(data_length, 0xAB);
            const std::string comment(comment_length, 'c');
            const std::uint8_t head = 0x01;
            PcapngPacket packet;
            packet.interface = 1;
            // The two 32-bit halves differ and neither is zero, 0x1234 and 0x56789ABC, so swapping
            // them or dropping one changes the value read back.
            packet.micros = 0x123456789ABCULL;
            packet.head = &head;
            packet.head_length = 1;
            packet.body = data.data();
            packet.body_length = data.size();
            packet.flags = PCAPNG_INBOUND;
            packet.comment = comment.c_str();
            packet.comment_length = comment.size();
            std::uint8_t out[256];
            const std::size_t length = pcapng_packet(out, sizeof out, packet);
            ASSERT_NE(length, 0U);
            EXPECT_LE(length, pcapng_packet_room(1 + data_length, comment_length));
            const std::vector<Block> blocks = read_blocks(Bytes(out, out + length));
            ASSERT_EQ(blocks.size(), 1U);
            const Packet read = packet_of(blocks[0]);
            EXPECT_EQ(read.interface, 1U);
            EXPECT_EQ(read.micros, 0x123456789ABCULL) << "high word, then low";
            Bytes expected(1 + data.size(), 0x01);
            std::copy(data.begin(), data.end(), expected.begin() + 1);
            EXPECT_EQ(read.data, expected);
            EXPECT_EQ(read.original, 1 + data_length);
            EXPECT_EQ(read.comment, comment);
            EXPECT_EQ(read.flags, PCAPNG_INBOUND);
            EXPECT_EQ(pcapng_packet(out, length - 1, packet), 0U) << "no room: nothing";
        }
    }
}

// The name also becomes part of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct DatagramCase {
    const char* name;
    Bytes payload;
};

// By its name, in the test list and in failure messages, not as the bytes of its vector.
void PrintTo(const DatagramCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpChecksum : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(UdpChecksum, HoldsAsAReceiverChecksIt)
{
    const Bytes& payload = GetParam().payload;
    UdpEndpoints endpoints;
    endpoints.source = LOOPBACK_ADDRESS;
    endpoints.source_port = 40123;
    endpoints.destination = LOOPBACK_ADDRESS;
    endpoints.destination_port = 8888;
    std::uint8_t header[IPV4_UDP_HEADER_SIZE];
    ipv4_udp_header(header, endpoints, 7, payload.data(), payload.size(), payload.size());
    Bytes packet(header, header + sizeof header);
    packet.insert(packet.end(), payload.begin(), payload.end());
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ(be16(&packet[2]), packet.size()) << "IPv4 total length";
    EXPECT_EQ(packet[9], 17) << "UDP";
    EXPECT_EQ(ip_check(packet), 0xFFFFU) << "IPv4 header checksum";
    EXPECT_EQ(be16(&packet[20]), 40123U);
    EXPECT_EQ(be16(&packet[22]), 8888U);
    EXPECT_EQ(be16(&packet[24]), 8 + payload.size()) << "UDP length";
    // Needed besides the sum below: where the other words already add to 0xFFFF, a field of 0
    // would pass that sum too.
    EXPECT_NE(be16(&packet[26]), 0U) << "a checksum is there";
    EXPECT_EQ(udp_check(packet), 0xFFFFU) << "UDP checksum";
}

Bytes ramp(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The value wraps modulo 256: index 7 gives 270, stored as 14. Since 37 is odd, any 256
        // neighbouring bytes are all different.
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

// An odd length makes the last byte the high half of a word: read_odd is summed as 0xDF01, 0x0000
// and 0x8000. The all_ones case makes the carries pile up: its 512 words of 0xFFFF add to
// 0x1FFFE00, which folds to 0xFFFF.
INSTANTIATE_TEST_SUITE_P(Datagrams, UdpChecksum,
                         ::testing::Values(DatagramCase{"empty", {}}, DatagramCase{"one_byte", {0xFF}},
                                           DatagramCase{"reply", {0x13, 0x07}},
                                           DatagramCase{"read_odd", {0xDF, 0x01, 0x00, 0x00, 0x80}},
                                           DatagramCase{"all_ones", Bytes(1024, 0xFF)},
                                           DatagramCase{"longest_odd", ramp(1023)},
                                           DatagramCase{"longest", ramp(1024)}),
                         [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.name; });

// A sum that comes to 0 is sent as 0xFFFF: a 0 would say there is no checksum at all.
TEST(UdpChecksumZero, IsSentAsItsOtherForm)
{
    UdpEndpoints endpoints;
    endpoints.source = LOOPBACK_ADDRESS;
    endpoints.source_port = 1;
    endpoints.destination = LOOPBACK_ADDRESS;
    endpoints.destination_port = 2;
    bool found = false;
    // The counter is 32 bits wide because a 16-bit one could never exceed 0xFFFF and end the loop.
    // The two payload bytes form one aligned word, so stepping through its values reaches a sum of
    // 0xFFFF whatever the other fields add.
    for (std::uint32_t word = 0; word <= 0xFFFF && !found; ++word) {
        const std::uint8_t payload[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
        std::uint8_t header[IPV4_UDP_HEADER_SIZE];
        ipv4_udp_header(header, endpoints, 0, payload, 2, 2);
        Bytes packet(header, header + sizeof header);
        packet.insert(packet.end(), payload, payload + 2);
        // The payload whose sum needs no more: the checksum field must then be all ones.
        std::uint8_t zeroed[IPV4_UDP_HEADER_SIZE];
        std::memcpy(zeroed, header, sizeof zeroed);
        // The checksum field lies 6 bytes into the UDP header, which follows 20 bytes of IPv4
        // header. Clearing it leaves the sum that the checksum is the complement of.
        zeroed[26] = 0;
        zeroed[27] = 0;
        Bytes without(zeroed, zeroed + sizeof zeroed);
        without.insert(without.end(), payload, payload + 2);
        if (udp_check(without) == 0xFFFF) {
            found = true;
            EXPECT_EQ(be16(&packet[26]), 0xFFFFU) << "payload " << word;
            // In ones' complement arithmetic 0xFFFF counts as zero: 0xFFFF + 0xFFFF is 0x1FFFE,
            // which folds back to 0xFFFF, so the receiver's check still holds.
            EXPECT_EQ(udp_check(packet), 0xFFFFU);
        }
    }
    // Without this, a search that matched no payload would pass without having checked anything.
    EXPECT_TRUE(found);
}

// A datagram longer than the bridge's buffer is captured in part: the headers give its length as
// sent, and its checksum, which cannot be known, as none.
TEST(UdpChecksumPart, IsNoneWhereOnlyAPartWasCaptured)
{
    const Bytes part(1024, 0);
    UdpEndpoints endpoints;
    endpoints.source = LOOPBACK_ADDRESS;
    endpoints.destination = LOOPBACK_ADDRESS;
    std::uint8_t header[IPV4_UDP_HEADER_SIZE];
    ipv4_udp_header(header, endpoints, 0, part.data(), part.size(), 1100);
    // Only the headers are kept, which is enough for ip_check and its 20 bytes. udp_check cannot
    // be used on this packet: it would read the 1108 bytes the UDP length gives, more than the
    // packet holds.
    const Bytes packet(header, header + sizeof header);
    EXPECT_EQ(be16(&packet[2]), 28U + 1100U);
    EXPECT_EQ(be16(&packet[24]), 8U + 1100U);
    EXPECT_EQ(be16(&packet[26]), 0U);
    EXPECT_EQ(ip_check(packet), 0xFFFFU);
}

}  // namespace
