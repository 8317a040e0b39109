// The capture's pcapng blocks, read back by a reader of the test's own: lengths at both ends,
// padding, options, timestamps; the IPv4 and UDP checksums, checked as a receiver checks them;
// which packets each event makes, and when the buffer reaches the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "record/capture.h"
#include "record/pcapng.h"
#include "link/link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

std::uint16_t be16(const std::uint8_t* at)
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
std::vector<Block> read_blocks(const Bytes& data)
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
std::vector<Option> read_options(const Bytes& body, std::size_t from)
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

std::string text_of(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

const Option* find_option(const std::vector<Option>& options, std::uint16_t code)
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

Packet packet_of(const Block& block)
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
std::uint32_t fold(std::uint32_t sum)
{
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

std::uint32_t sum_words(const std::uint8_t* data, std::size_t count, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < count; ++i) {
        sum += i % 2 == 0 ? static_cast<std::uint32_t>(data[i]) << 8 : data[i];
    }
    return fold(sum);
}

std::uint32_t ip_check(const Bytes& packet)
{
    return sum_words(packet.data(), 20);
}

std::uint32_t udp_check(const Bytes& packet)
{
    const std::size_t udp_length = be16(&packet[24]);
    std::uint32_t sum = sum_words(&packet[12], 8);
    sum += 17 + static_cast<std::uint32_t>(udp_length);
    return sum_words(&packet[20], udp_length, fold(sum));
}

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

    EXPECT_EQ(pcapng_section_header(out, shb - 1, "combridge 0.1.0"), 0U) << "no room: nothing";
}

// Every length of data and comment around a multiple of 4 pads to it, each with its own zeros.
TEST(PcapngBlocks, PacketDataAndCommentArePaddedEachOnItsOwn)
{
    for (std::size_t data_length = 0; data_length <= 5; ++data_length) {
        for (std::size_t comment_length = 0; comment_length <= 5; ++comment_length) {
            SCOPED_TRACE("data " + std::to_string(data_length) + ", comment " + std::to_string(comment_length));
            const Bytes data(data_length, 0xAB);
            const std::string comment(comment_length, 'c');
            const std::uint8_t head = 0x01;
            PcapngPacket packet;
            packet.interface = 1;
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

struct DatagramCase {
    const char* name;
    Bytes payload;
};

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
    EXPECT_NE(be16(&packet[26]), 0U) << "a checksum is there";
    EXPECT_EQ(udp_check(packet), 0xFFFFU) << "UDP checksum";
}

Bytes ramp(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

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
    for (std::uint32_t word = 0; word <= 0xFFFF && !found; ++word) {
        const std::uint8_t payload[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
        std::uint8_t header[IPV4_UDP_HEADER_SIZE];
        ipv4_udp_header(header, endpoints, 0, payload, 2, 2);
        Bytes packet(header, header + sizeof header);
        packet.insert(packet.end(), payload, payload + 2);
        // The payload whose sum needs no more: the checksum field must then be all ones.
        std::uint8_t zeroed[IPV4_UDP_HEADER_SIZE];
        std::memcpy(zeroed, header, sizeof zeroed);
        zeroed[26] = 0;
        zeroed[27] = 0;
        Bytes without(zeroed, zeroed + sizeof zeroed);
        without.insert(without.end(), payload, payload + 2);
        if (udp_check(without) == 0xFFFF) {
            found = true;
            EXPECT_EQ(be16(&packet[26]), 0xFFFFU) << "payload " << word;
            EXPECT_EQ(udp_check(packet), 0xFFFFU);
        }
    }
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
    const Bytes packet(header, header + sizeof header);
    EXPECT_EQ(be16(&packet[2]), 28U + 1100U);
    EXPECT_EQ(be16(&packet[24]), 8U + 1100U);
    EXPECT_EQ(be16(&packet[26]), 0U);
    EXPECT_EQ(ip_check(packet), 0xFFFFU);
}

// A file of the test's own, emptied, in the test's temporary directory.
std::string temporary_path(const std::string& name)
{
    std::string path = ::testing::TempDir() + "combridge-capture-test-" + name;
    std::remove(path.c_str());
    return path;
}

constexpr std::uint64_t STARTED_WALL_US = 1'800'000'000'000'000ULL;

// A time `micros` after the start, on both clocks.
RecordTime at(std::uint64_t micros)
{
    RecordTime time;
    time.since_start_us = micros;
    time.wall_us = STARTED_WALL_US + micros;
    return time;
}

// A capture into a temporary file, read back as blocks.
class CaptureFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = temporary_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setup.version = "0.1.0";
        setup.port_name = "/dev/ttyUSB0";
        setup.listen_port = 8888;
        setup.reply_port = 5555;
        setup.started = at(0);
        int error = 0;
        ASSERT_TRUE(capture_attach(*capture, path.c_str(), setup, error)) << error;
    }

    void TearDown() override
    {
        capture_close(*capture, 0);
        std::remove(path.c_str());
    }

    Bytes contents() const
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<Packet> packets() const
    {
        std::vector<Packet> found;
        for (const Block& block : read_blocks(contents())) {
            if (block.type == 6) {
                found.push_back(packet_of(block));
            }
        }
        return found;
    }

    std::string path;
    CaptureSetup setup;
    // Static-sized, as the program keeps it: off the stack.
    std::unique_ptr<Capture> capture = std::make_unique<Capture>();
};

LinkEvent event_of(LinkEventKind kind, const Bytes& bytes)
{
    LinkEvent event;
    event.kind = kind;
    event.bytes = bytes.data();
    event.count = bytes.size();
    return event;
}

DatagramSeen seen_of(const Bytes& datagram, std::size_t length = 0)
{
    DatagramSeen seen;
    seen.bytes = datagram.data();
    seen.count = datagram.size();
    seen.length = length != 0 ? length : datagram.size();
    seen.sender = LOOPBACK_ADDRESS;
    seen.sender_port = 40000;
    return seen;
}

TEST_F(CaptureFile, EachEventIsThePacketsOfBothLinks)
{
    capture_header(*capture);
    const Bytes read_datagram = {0xDF, 0x01, 0x00, 0x00};
    const Bytes read_frame = {0x01, 0x00, 0x00};
    LinkEvent forwarded = event_of(LinkEventKind::CONTROLLER_FRAME, read_frame);
    forwarded.datagram = seen_of(read_datagram);
    capture_record(*capture, at(1000), forwarded);
    const Bytes reply = {0x13, 0x07};
    capture_record(*capture, at(2000), event_of(LinkEventKind::REPLY_SENT, reply));
    const Bytes printed = {0x41};
    capture_record(*capture, at(3000), event_of(LinkEventKind::BYTE_PRINTED, printed));
    const Bytes bad = {0xA5, 0x01};
    LinkEvent dropped = event_of(LinkEventKind::DATAGRAM_DROPPED, bad);
    dropped.drop = DropReason::WRONG_CHECKSUM;
    dropped.calculated = 0xDF;
    dropped.received = 0xA5;
    dropped.datagram = seen_of(bad);
    capture_record(*capture, at(4000), dropped);
    const Bytes typed = {0x00, 0x00, 0x00, 0x05};
    capture_record(*capture, at(5000), event_of(LinkEventKind::OPERATOR_FRAME, typed));
    LinkEvent not_sent = event_of(LinkEventKind::FRAME_DROPPED, typed);
    not_sent.frame_drop = FrameDrop::PORT_AWAY;
    capture_record(*capture, at(5000), not_sent);
    LinkEvent lost = event_of(LinkEventKind::PORT_LOST, {});
    lost.error = 5;
    capture_record(*capture, at(6000), lost);
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);

    const std::vector<Block> blocks = read_blocks(contents());
    ASSERT_GE(blocks.size(), 3U);
    EXPECT_EQ(blocks[0].type, 0x0A0D0D0AU);
    EXPECT_EQ(blocks[1].type, 1U);
    EXPECT_EQ(le16(&blocks[1].body[0]), PCAPNG_LINKTYPE_RAW);
    EXPECT_EQ(blocks[2].type, 1U);
    EXPECT_EQ(le16(&blocks[2].body[0]), PCAPNG_LINKTYPE_USER0);

    const std::vector<Packet> found = packets();
    struct Expected {
        std::uint32_t interface;
        std::uint64_t micros;
        Bytes data;  // the device line's whole packet; the controller's payload behind its headers
        std::string comment;
        std::uint32_t flags;
    };
    const std::vector<Expected> expected = {
        {0, 1000, read_datagram, "forwarded: read L A", PCAPNG_INBOUND},
        {1, 1000, {0x00, 0x01, 0x00, 0x00}, "forwarded: read L A", PCAPNG_OUTBOUND},
        {1, 2000, {0x01, 0x07}, "reply", PCAPNG_INBOUND},
        {0, 2000, reply, "reply", PCAPNG_OUTBOUND},
        {1, 3000, {0x01, 0x41}, "printed", PCAPNG_INBOUND},
        {0, 4000, bad, "wrong checksum: calculated df, received a5", PCAPNG_INBOUND},
        {1, 5000, {0x02, 0x00, 0x00, 0x00, 0x05}, "typed: set L A 5", PCAPNG_OUTBOUND},
        {1, 5000, {0x03, 0x00, 0x00, 0x00, 0x05}, "dropped: port away", 0},
        {1, 6000, {0x04, 'p', 'o', 'r', 't', ' ', 'l', 'o', 's', 't', ':', ' ', 'e', 'r', 'r', 'o', 'r', ' ', '5'},
         "port lost: error 5", 0},
    };
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(found[i].interface, expected[i].interface);
        EXPECT_EQ(found[i].micros, STARTED_WALL_US + expected[i].micros);
        EXPECT_EQ(found[i].comment, expected[i].comment);
        EXPECT_EQ(found[i].flags, expected[i].flags);
        if (expected[i].interface == CAPTURE_INTERFACE_DEVICE) {
            EXPECT_EQ(found[i].data, expected[i].data);
            continue;
        }
        ASSERT_EQ(found[i].data.size(), IPV4_UDP_HEADER_SIZE + expected[i].data.size());
        EXPECT_EQ(Bytes(found[i].data.begin() + IPV4_UDP_HEADER_SIZE, found[i].data.end()), expected[i].data);
        const bool inbound = expected[i].flags == PCAPNG_INBOUND;
        EXPECT_EQ(be16(&found[i].data[20]), inbound ? 40000U : 8888U) << "source port";
        EXPECT_EQ(be16(&found[i].data[22]), inbound ? 8888U : 5555U) << "destination port";
        EXPECT_EQ(ip_check(found[i].data), 0xFFFFU);
        EXPECT_EQ(udp_check(found[i].data), 0xFFFFU);
    }
}

// The printed bytes of one read are one packet; a new time, any other event or a full run ends it,
// and each packet keeps its bytes in order.
TEST_F(CaptureFile, PrintedBytesOfOneReadAreOnePacket)
{
    const auto print = [this](std::uint64_t micros, std::uint8_t byte) {
        const Bytes bytes = {byte};
        capture_record(*capture, at(micros), event_of(LinkEventKind::BYTE_PRINTED, bytes));
    };
    print(10, 0x41);
    print(10, 0x42);
    print(10, 0x43);
    print(20, 0x44);
    const Bytes alert = {0xB9, 0x02};
    capture_record(*capture, at(20), event_of(LinkEventKind::ALERT_SENT, alert));
    print(20, 0x45);
    for (std::size_t i = 0; i < CAPTURE_RUN_MAX + 1; ++i) {
        print(30, static_cast<std::uint8_t>(i));
    }
    ASSERT_EQ(record_writer_flush(capture->writer, at(30)), RecordOutcome::DONE);
    const std::vector<Packet> found = packets();
    ASSERT_EQ(found.size(), 7U);
    EXPECT_EQ(found[0].data, Bytes({0x01, 0x41, 0x42, 0x43}));
    EXPECT_EQ(found[0].micros, STARTED_WALL_US + 10);
    EXPECT_EQ(found[0].comment, "printed");
    EXPECT_EQ(found[1].data, Bytes({0x01, 0x44}));
    EXPECT_EQ(found[2].data, Bytes({0x01, 0x02})) << "the alert, after the bytes before it";
    EXPECT_EQ(found[2].comment, "alert");
    EXPECT_EQ(found[3].interface, CAPTURE_INTERFACE_CONTROLLER) << "the alert's datagram";
    EXPECT_EQ(found[4].data, Bytes({0x01, 0x45}));
    ASSERT_EQ(found[5].data.size(), 1 + CAPTURE_RUN_MAX);
    EXPECT_EQ(found[5].data[1 + CAPTURE_RUN_MAX - 1], static_cast<std::uint8_t>(CAPTURE_RUN_MAX - 1));
    EXPECT_EQ(found[6].data, Bytes({0x01, static_cast<std::uint8_t>(CAPTURE_RUN_MAX)}));
}

TEST_F(CaptureFile, ADatagramTooLongIsCapturedInPartWithItsLengthAsSent)
{
    const Bytes part(LINK_BUFFER_SIZE, 0x00);
    LinkEvent dropped = event_of(LinkEventKind::DATAGRAM_DROPPED, part);
    dropped.drop = DropReason::TOO_LONG;
    dropped.length = 1100;
    dropped.datagram = seen_of(part, 1100);
    capture_record(*capture, at(1), dropped);
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);
    const std::vector<Packet> found = packets();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].data.size(), IPV4_UDP_HEADER_SIZE + LINK_BUFFER_SIZE);
    EXPECT_EQ(found[0].original, IPV4_UDP_HEADER_SIZE + 1100U);
    EXPECT_EQ(found[0].comment, "more than 1024 bytes: 1100");
}

TEST_F(CaptureFile, StatisticsCountThePacketsAndWhatTheSystemDropped)
{
    const Bytes printed = {0x41};
    capture_record(*capture, at(1), event_of(LinkEventKind::BYTE_PRINTED, printed));
    LinkEvent lost = event_of(LinkEventKind::DATAGRAMS_LOST, {});
    lost.length = 12;
    capture_record(*capture, at(2), lost);
    capture_end(*capture, at(3));
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);
    const std::vector<Block> blocks = read_blocks(contents());
    std::vector<const Block*> statistics;
    for (const Block& block : blocks) {
        if (block.type == 5) {
            statistics.push_back(&block);
        }
    }
    // Two at the drop, two at the end: one for each interface.
    ASSERT_EQ(statistics.size(), 4U);
    const Block& controller = *statistics[2];
    const Block& device = *statistics[3];
    EXPECT_EQ(le32(&controller.body[0]), CAPTURE_INTERFACE_CONTROLLER);
    EXPECT_EQ(le32(&device.body[0]), CAPTURE_INTERFACE_DEVICE);
    const auto u64 = [](const Option* option) {
        EXPECT_NE(option, nullptr);
        return option == nullptr ? 0 : static_cast<std::uint64_t>(le32(&option->value[4])) << 32 | le32(&option->value[0]);
    };
    const std::vector<Option> controller_options = read_options(controller.body, 12);
    const std::vector<Option> device_options = read_options(device.body, 12);
    EXPECT_EQ(u64(find_option(controller_options, 7)), 12U) << "isb_osdrop";
    EXPECT_EQ(u64(find_option(controller_options, 4)), 0U) << "isb_ifrecv";
    EXPECT_EQ(u64(find_option(device_options, 4)), 1U) << "isb_ifrecv";
}

TEST_F(CaptureFile, BlocksReachTheFileWhenFlushedAndAlwaysWhole)
{
    const Bytes printed = {0x41};
    capture_record(*capture, at(1), event_of(LinkEventKind::BYTE_PRINTED, printed));
    EXPECT_TRUE(contents().empty());
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(packets().size(), 1U);

    // More than the buffer holds: written early, on whole blocks, and nothing lost.
    const Bytes datagram(LINK_BUFFER_SIZE, 0x5A);
    LinkEvent dropped = event_of(LinkEventKind::DATAGRAM_DROPPED, datagram);
    dropped.drop = DropReason::WRONG_CHECKSUM;
    dropped.datagram = seen_of(datagram);
    const std::size_t many = 3 * CAPTURE_BUFFER_SIZE / LINK_BUFFER_SIZE;
    for (std::size_t i = 0; i < many; ++i) {
        capture_record(*capture, at(2 + i), dropped);
        const Bytes written = contents();
        if (!written.empty()) {
            (void)read_blocks(written);
        }
    }
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);
    EXPECT_EQ(packets().size(), 1 + many);
}

// A rotation: the file moved away and its name opened again. What came before goes to the old
// file; the new one begins with its own section header and interfaces, so that each reads alone.
TEST_F(CaptureFile, AFileOpenedAgainByItsNameBeginsWithItsHeader)
{
#ifdef _WIN32
    GTEST_SKIP() << "on Windows a moved file is followed by the look at its name, which the trace's tests show";
#endif
    capture_header(*capture);
    const Bytes printed = {0x41};
    capture_record(*capture, at(1), event_of(LinkEventKind::BYTE_PRINTED, printed));
    const std::string moved = path + ".1";
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(record_writer_reopen(capture->writer, at(2)), RecordOutcome::DONE);
    const Bytes typed = {0x02};
    capture_record(*capture, at(3), event_of(LinkEventKind::OPERATOR_FRAME, typed));
    ASSERT_EQ(record_writer_flush(capture->writer, at(3)), RecordOutcome::DONE);

    std::ifstream in(moved, std::ios::binary);
    const std::vector<Block> old_blocks =
        read_blocks(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ASSERT_EQ(old_blocks.size(), 4U);
    EXPECT_EQ(old_blocks[0].type, 0x0A0D0D0AU);
    EXPECT_EQ(packet_of(old_blocks[3]).data, Bytes({0x01, 0x41}));
    const std::vector<Block> blocks = read_blocks(contents());
    ASSERT_EQ(blocks.size(), 4U);
    EXPECT_EQ(blocks[0].type, 0x0A0D0D0AU);
    EXPECT_EQ(blocks[1].type, 1U);
    EXPECT_EQ(blocks[2].type, 1U);
    EXPECT_EQ(packet_of(blocks[3]).data, Bytes({0x02, 0x02}));
    std::remove(moved.c_str());
}

// A write that fails is handed back once; the capture is off from then on.
TEST(CaptureFailure, AFailedWriteStopsTheCapture)
{
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full here";
    }
    std::fclose(full);
    auto capture = std::make_unique<Capture>();
    int error = 0;
    ASSERT_TRUE(capture_attach(*capture, "/dev/full", CaptureSetup{}, error)) << error;
    capture_header(*capture);
    ASSERT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::FAILED);
    EXPECT_EQ(capture->writer.error, ENOSPC);
    EXPECT_FALSE(capture_on(*capture));
    const Bytes printed = {0x41};
    capture_record(*capture, at(2), event_of(LinkEventKind::BYTE_PRINTED, printed));
    EXPECT_EQ(capture->writer.used, 0U);
    EXPECT_EQ(record_writer_flush(capture->writer, at(0)), RecordOutcome::DONE);
}

TEST(CaptureFailure, AFileThatCannotBeOpenedLeavesTheCaptureOff)
{
    auto capture = std::make_unique<Capture>();
    int error = 0;
    EXPECT_FALSE(capture_open(*capture, "no-such-directory/capture.pcapng", CaptureSetup{}, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(capture_on(*capture));
}

}  // namespace
