// The capture: which packets each event makes on which link, with what time and verdict, its
// statistics, when its buffer reaches the file, and a file opened anew by its name; read back with
// the tests' pcapng reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "pcapng_reader.h"
#include "record/capture.h"
#include "record/pcapng.h"
#include "record_testing.h"

namespace {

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
        path = test_file_path("capture");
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

    Bytes contents() const { return file_bytes(path); }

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

// The printed bytes of a read told in one event are the same packets as told one a byte.
TEST_F(CaptureFile, PrintedBytesToldTogetherAreThePacketsOfThoseToldOneAByte)
{
    Bytes read(CAPTURE_RUN_MAX + 1);
    for (std::size_t i = 0; i < read.size(); ++i) {
        read[i] = static_cast<std::uint8_t>(i);
    }
    capture_record(*capture, at(10), event_of(LinkEventKind::BYTE_PRINTED, {0x41}));
    capture_record(*capture, at(30), event_of(LinkEventKind::BYTE_PRINTED, read));
    ASSERT_EQ(record_writer_flush(capture->writer, at(30)), RecordOutcome::DONE);
    const std::vector<Packet> found = packets();
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].data, Bytes({0x01, 0x41})) << "a new time ends the run";
    ASSERT_EQ(found[1].data.size(), 1 + CAPTURE_RUN_MAX);
    EXPECT_EQ(Bytes(found[1].data.begin() + 1, found[1].data.end()), Bytes(read.begin(), read.end() - 1));
    EXPECT_EQ(found[1].micros, STARTED_WALL_US + 30);
    EXPECT_EQ(found[2].data, Bytes({0x01, static_cast<std::uint8_t>(CAPTURE_RUN_MAX)}));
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

    const std::vector<Block> old_blocks = read_blocks(file_bytes(moved));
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

}  // namespace
