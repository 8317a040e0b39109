#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/link.h"
#include "fake_io.h"

namespace {

constexpr std::uint32_t LOOPBACK = LOOPBACK_ADDRESS;

Bytes checksummed(const Bytes& content)
{
    Bytes datagram(content.size() + 1);
    EXPECT_EQ(build_datagram(content.data(), content.size(), datagram.data()), datagram.size());
    return datagram;
}

struct ChecksumCase {
    Bytes content;
    std::uint8_t checksum;
};

TEST(LinkChecksum, WorkedValues)
{
    const std::vector<ChecksumCase> cases = {
        {{}, 0x00},
        {{0x00, 0x00, 0x00}, 0x00},
        {{0x01}, 0xDF},
        {{0x02}, 0xB9},
        {{0x03}, 0x66},
        {{0x07}, 0x13},
        {{0xFF}, 0x44},
        {{0x01, 0x01, 0x03}, 0x50},
        {{0x00, 0x02, 0x0B, 0x64}, 0xE0},
    };
    for (const ChecksumCase& c : cases) {
        EXPECT_EQ(checksummed(c.content)[0], c.checksum) << hex(c.content);
    }
}

TEST(LinkChecksum, RepliesAndContentPastTheBuffer)
{
    for (const std::uint8_t byte : {std::uint8_t{0x07}, ALERT_BYTE, std::uint8_t{0xFF}}) {
        std::uint8_t reply[REPLY_DATAGRAM_SIZE] = {};
        build_reply(byte, reply);
        EXPECT_EQ(hex(Bytes(reply, reply + REPLY_DATAGRAM_SIZE)), hex(checksummed({byte})));
    }
    // Only the first CRC_SPAN bytes fit the buffer a datagram is received into: the rest is cut
    // and counts for nothing, but is sent.
    Bytes content(CRC_SPAN + 2, 0x01);
    content[CRC_SPAN] = 0x55;
    const Bytes datagram = checksummed(content);
    ASSERT_EQ(datagram.size(), content.size() + 1);
    EXPECT_EQ(datagram[0], checksummed(Bytes(CRC_SPAN, 0x01))[0]);
    EXPECT_EQ(datagram[1 + CRC_SPAN], 0x55);
}

struct DatagramCase {
    const char* name;
    Bytes datagram;
    std::size_t length;  // as sent; defaults to the datagram's size when 0 and the datagram is not empty
    std::uint32_t sender;
    std::vector<Bytes> frames;
    std::string told;  // the notices, as fake::describe gives them
    std::uint8_t read_pending_after;
    std::string event;  // as fake::describe gives it
};

void PrintTo(const DatagramCase& c, std::ostream* os)
{
    *os << c.name;
}

class DatagramRule : public ::testing::TestWithParam<DatagramCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(DatagramRule, WritesOnlyTheFrameItCarries)
{
    const DatagramCase& c = GetParam();
    const auto core = make_fake_core();
    FakeDatagram datagram = fake_datagram(c.datagram);
    const std::size_t length = c.length != 0 ? c.length : c.datagram.size();
    handle_datagram(core->link, core->line, datagram.received(length, c.sender), 0);
    (void)device_link_service(core->line, 0);
    ASSERT_EQ(core->port.frames.size(), c.frames.size()) << c.name << " " << hex(c.datagram);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        EXPECT_EQ(hex(core->port.frames[i]), hex(c.frames[i])) << c.name;
    }
    EXPECT_EQ(fake::told, c.told) << c.name;
    EXPECT_EQ(core->line.read_pending, c.read_pending_after != 0) << c.name;
    EXPECT_EQ(fake::describe_all(), c.event) << c.name;
}

const std::string NO_OP_BYTE = "no-operation\n";

INSTANTIATE_TEST_SUITE_P(
    Link, DatagramRule,
    ::testing::Values(
        DatagramCase{"read", {0xDF, 0x01, 0x00, 0x00}, 0, LOOPBACK, {{0x01, 0x00, 0x00}}, "", 1,
                     "controller [01 00 00]"},
        DatagramCase{"read_r_d", {0x50, 0x01, 0x01, 0x03}, 0, LOOPBACK, {{0x01, 0x01, 0x03}}, "", 1,
                     "controller [01 01 03]"},
        DatagramCase{"set_h_l_100", {0xE0, 0x00, 0x02, 0x0B, 0x64}, 0, LOOPBACK, {{0x00, 0x02, 0x0B, 0x64}}, "", 0,
                     "controller [00 02 0b 64]"},
        DatagramCase{"op_a", {0xB9, 0x02}, 0, LOOPBACK, {{0x02}}, "", 0, "controller [02]"},
        DatagramCase{"short_set_zero_completed", {0x52, 0x00, 0x02}, 0, LOOPBACK, {{0x00, 0x02, 0x00, 0x00}}, "", 0,
                     "controller [00 02 00 00]"},
        DatagramCase{"short_read_zero_completed", {0xDF, 0x01, 0x00}, 0, LOOPBACK, {{0x01, 0x00, 0x00}}, "", 1,
                     "controller [01 00 00]"},
        DatagramCase{"two_zero_bytes_is_a_set", {0x00, 0x00}, 0, LOOPBACK, {{0x00, 0x00, 0x00, 0x00}}, "", 0,
                     "controller [00 00 00 00]"},
        DatagramCase{"unknown_operation", checksummed({0x03, 0x01, 0x02}), 0, LOOPBACK, {}, "", 0,
                     "dropped ignored 03 " + hex(checksummed({0x03, 0x01, 0x02}))},
        DatagramCase{"operation_ff", checksummed({0xFF}), 0, LOOPBACK, {}, "", 0, "dropped ignored ff [44 ff]"},
        DatagramCase{"empty", {}, 0, LOOPBACK, {}, NO_OP_BYTE, 0, "dropped no-operation []"},
        DatagramCase{"single_zero_byte", {0x00}, 1, LOOPBACK, {}, NO_OP_BYTE, 0, "dropped no-operation [00]"},
        DatagramCase{"single_byte_bad_checksum", {0x05}, 1, LOOPBACK, {},
                     "wrong-checksum 00 05\n", 0, "dropped wrong-checksum 00 05 [05]"},
        DatagramCase{"bad_checksum", {0xA5, 0x01}, 0, LOOPBACK, {},
                     "wrong-checksum df a5\n",
                     0, "dropped wrong-checksum df a5 [a5 01]"},
        DatagramCase{"tail_changes_only_the_checksum", {0xDF, 0x01, 0x00, 0x00, 0x00, 0x01}, 0, LOOPBACK, {},
                     "wrong-checksum b4 df\n", 0,
                     "dropped wrong-checksum b4 df [df 01 00 00]+"},
        DatagramCase{"tail_with_its_checksum", checksummed({0x02, 0x00, 0x00, 0x00, 0x77, 0x88}), 0, LOOPBACK,
                     {{0x02}}, "", 0, "controller [02]"},
        DatagramCase{"full_buffer", checksummed(Bytes(1023, 0x01)), 0, LOOPBACK, {{0x01, 0x01, 0x01}}, "", 1,
                     "controller [01 01 01]"},
        DatagramCase{"oversized", {0xDF, 0x01, 0x00, 0x00}, 1025, LOOPBACK, {},
                     "too-long\n", 0, "dropped too-long 1025 [df 01 00 00]+"},
        DatagramCase{"other_loopback_sender", {0xDF, 0x01, 0x00, 0x00}, 0, 0x7F0000FE, {{0x01, 0x00, 0x00}}, "", 1,
                     "controller [01 00 00]"},
        DatagramCase{"foreign_sender", {0xDF, 0x01, 0x00, 0x00}, 0, 0xC0A80105, {},
                     "not-loopback c0a80105\n", 0,
                     "dropped not-loopback c0a80105 [df 01 00 00]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramRule, BadChecksumKeepsAPendingRead)
{
    fake::reset();
    const auto core = make_fake_core();
    core->line.read_pending = true;
    FakeDatagram datagram = fake_datagram({0x00, 0x01, 0x00, 0x00});
    handle_datagram(core->link, core->line, datagram.received(4), 0);
    (void)device_link_service(core->line, 0);
    EXPECT_TRUE(core->port.frames.empty());
    EXPECT_TRUE(core->line.read_pending);
}

struct DeviceByteCase {
    const char* name;
    std::uint8_t byte;
    std::uint8_t read_pending_before;
    std::vector<Bytes> datagrams;
    std::string told;  // the notices, as fake::describe gives them
    std::uint8_t read_pending_after;
    std::string event;  // as fake::describe gives it
};

void PrintTo(const DeviceByteCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceByteRule : public ::testing::TestWithParam<DeviceByteCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(DeviceByteRule, AnnouncesForwardsOrPrints)
{
    const DeviceByteCase& c = GetParam();
    const auto core = make_fake_core();
    core->line.read_pending = c.read_pending_before != 0;
    handle_device_byte(core->link, core->line, c.byte);
    const std::vector<Bytes>& sent = core->controller.datagrams;
    ASSERT_EQ(sent.size(), c.datagrams.size()) << c.name;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
        EXPECT_EQ(hex(sent[i]), hex(c.datagrams[i])) << c.name;
    }
    EXPECT_EQ(fake::told, c.told) << c.name;
    EXPECT_EQ(core->line.read_pending, c.read_pending_after != 0) << c.name;
    EXPECT_EQ(fake::describe_all(), c.event) << c.name;
}

const std::string PRINTED_7 = "byte 7\n";

INSTANTIATE_TEST_SUITE_P(
    Link, DeviceByteRule,
    ::testing::Values(
        DeviceByteCase{"alert", 2, 0, {{0xB9, 0x02}}, "alert\n", 0, "alert [b9 02]"},
        DeviceByteCase{"alert_keeps_pending_read", 2, 1, {{0xB9, 0x02}}, "alert\n", 1, "alert [b9 02]"},
        DeviceByteCase{"printed", 7, 0, {}, PRINTED_7, 0, "printed [07]"},
        DeviceByteCase{"printed_255", 255, 0, {}, "byte 255\n", 0, "printed [ff]"},
        DeviceByteCase{"reply", 7, 1, {{0x13, 0x07}}, "", 0, "reply [13 07]"},
        DeviceByteCase{"reply_zero", 0, 1, {{0x00, 0x00}}, "", 0, "reply [00 00]"},
        DeviceByteCase{"reply_ff", 0xFF, 1, {{0x44, 0xFF}}, "", 0, "reply [44 ff]"},
        DeviceByteCase{"reply_one", 1, 1, {{0xDF, 0x01}}, "", 0, "reply [df 01]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceByteRule, TwoReadsInARowForwardOnlyTheFirstReply)
{
    fake::reset();
    const auto core = make_fake_core();
    for (int i = 0; i < 2; ++i) {
        FakeDatagram datagram = fake_datagram({0xDF, 0x01, 0x00, 0x00});
        handle_datagram(core->link, core->line, datagram.received(4), 0);
    }
    handle_device_byte(core->link, core->line, 7);
    handle_device_byte(core->link, core->line, 7);
    ASSERT_EQ(core->controller.datagrams.size(), 1U);
    EXPECT_EQ(hex(core->controller.datagrams[0]), hex({0x13, 0x07}));
    EXPECT_EQ(fake::told, PRINTED_7);
}

TEST(SendToController, EveryByteValueGoesOutAsTwoCheckedBytes)
{
    const auto core = make_fake_core();
    for (unsigned value = 0; value < 256; ++value) {
        send_to_controller(core->link, static_cast<std::uint8_t>(value));
    }
    ASSERT_EQ(core->controller.datagrams.size(), 256U);
    for (unsigned value = 0; value < 256; ++value) {
        const Bytes& sent = core->controller.datagrams[value];
        ASSERT_EQ(sent.size(), 2U) << value;
        EXPECT_EQ(sent[1], value);
        std::uint8_t buffer[LINK_BUFFER_SIZE] = {};
        buffer[1] = sent[1];
        EXPECT_EQ(sent[0], link_checksum(buffer)) << value;
    }
}

// Runs of one byte reuse the checksum of the last reply: a change of byte must not.
TEST(SendToController, RunsAndChangesOfByteKeepEachDatagramsOwnChecksum)
{
    const auto core = make_fake_core();
    const Bytes sequence = {2, 2, 2, 7, 2, 7, 7, 0, 0, 2, 0xFF, 2};
    for (const std::uint8_t value : sequence) {
        send_to_controller(core->link, value);
    }
    ASSERT_EQ(core->controller.datagrams.size(), sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        EXPECT_EQ(hex(core->controller.datagrams[i]), hex(checksummed({sequence[i]}))) << "datagram " << i;
    }
}

// A datagram that waited at the socket longer than a frame may wait for the line is not looked at
// (not even its checksum); the drops are said in one line once the socket is drained, or every
// DATAGRAM_DROPS_REPORT_MS while it is not.
TEST(DatagramAge, OneThatWaitedTooLongIsCountedAndSaidOnceTheSocketIsDrained)
{
    struct AgeCase {
        long waited_ms;
        bool forwarded;
    };
    fake::reset();
    const auto core = make_fake_core();
    const std::vector<AgeCase> cases = {{-1, true}, {0, true}, {1000, true}, {1001, false}, {5512, false}};
    FakeDatagram read = fake_datagram({0xDF, 0x01, 0x00, 0x00});
    FakeDatagram bad = fake_datagram({0xA5, 0x01});
    for (const AgeCase& c : cases) {
        fake::events.clear();
        core->port.frames.clear();
        handle_datagram(core->link, core->line, read.received(4, LOOPBACK, c.waited_ms), 0);
        (void)device_link_service(core->line, 0);
        EXPECT_EQ(core->port.frames.size(), c.forwarded ? 1U : 0U) << c.waited_ms << " ms";
        if (!c.forwarded) {
            EXPECT_EQ(fake::describe_all(), "dropped too-old " + std::to_string(c.waited_ms) + " [df 01 00 00]");
        }
    }
    // Old, and with a wrong checksum too: only its age is said, and nothing at once.
    handle_datagram(core->link, core->line, bad.received(2, LOOPBACK, 2000), 0);
    EXPECT_EQ(fake::told, "");
    controller_link_service(core->link, false, 5);
    EXPECT_EQ(fake::told, "") << "the socket still holds more";
    EXPECT_EQ(controller_link_due_ms(core->link, 5), static_cast<long>(DATAGRAM_DROPS_REPORT_MS - 5));
    controller_link_service(core->link, true, 6);
    EXPECT_EQ(fake::told, "datagrams-too-old 3\n");
    EXPECT_EQ(controller_link_due_ms(core->link, 6), -1);
}

TEST(DatagramAge, WhatTheSystemDroppedAtTheSocketIsRecordedAndSaidAtABoundedPace)
{
    fake::reset();
    const auto core = make_fake_core();
    controller_link_lost(core->link, 0, 0);
    EXPECT_EQ(fake::describe_all(), "") << "no drop, no event";
    // A flood the bridge does not keep up with: drops in every turn for 25 s.
    for (std::uint64_t at = 0; at <= 25000; at += 100) {
        controller_link_lost(core->link, 10, at);
        controller_link_service(core->link, false, at);
    }
    EXPECT_EQ(fake::told, "datagrams-lost 1010\ndatagrams-lost 1010\n") << "every 10 s while it goes on";
    fake::told.clear();
    controller_link_service(core->link, true, 25001);
    EXPECT_EQ(fake::told, "datagrams-lost 490\n") << "the rest once the bridge keeps up again";
    std::size_t recorded = 0;
    for (const RecordedEvent& e : fake::events) {
        recorded += e.event.kind == LinkEventKind::DATAGRAMS_LOST ? e.event.length : 0;
    }
    EXPECT_EQ(recorded, 2510U) << "the record has every drop";
}

}  // namespace
