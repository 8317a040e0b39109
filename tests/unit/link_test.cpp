#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "link/link.h"
#include "link/turn_bounds.h"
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
    EXPECT_EQ(device_link_reads_waiting(core->line), c.read_pending_after) << c.name;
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

// A controller read of L A waits for its answer, sent at 0 and gone to the line; what it told,
// and what the line took, are cleared.
void wait_for_a_read(FakeCore& core)
{
    const Bytes read = {0x01, 0x00, 0x00};
    device_link_send(core.line, LinkEventKind::CONTROLLER_FRAME, read.data(), read.size(), 0);
    (void)device_link_service(core.line, 0);
    ASSERT_EQ(device_link_reads_waiting(core.line), 1U);
    fake::events.clear();
    core.port.frames.clear();
    core.port.line.clear();
}

TEST(DatagramRule, BadChecksumKeepsAPendingRead)
{
    fake::reset();
    const auto core = make_fake_core();
    wait_for_a_read(*core);
    FakeDatagram datagram = fake_datagram({0x00, 0x01, 0x00, 0x00});
    handle_datagram(core->link, core->line, datagram.received(4), 0);
    (void)device_link_service(core->line, 0);
    EXPECT_TRUE(core->port.frames.empty());
    EXPECT_EQ(device_link_reads_waiting(core->line), 1U);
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
    if (c.read_pending_before != 0) {
        wait_for_a_read(*core);
    }
    handle_device_byte(core->link, core->line, c.byte, 0);
    const std::vector<Bytes>& sent = core->controller.datagrams;
    ASSERT_EQ(sent.size(), c.datagrams.size()) << c.name;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
        EXPECT_EQ(hex(sent[i]), hex(c.datagrams[i])) << c.name;
    }
    EXPECT_EQ(fake::told, c.told) << c.name;
    EXPECT_EQ(device_link_reads_waiting(core->line), c.read_pending_after) << c.name;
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

// Reads sent one after another, before the device answers: each device byte that is no alert
// answers the oldest read still waiting, the controller's sent to it as its reply, a typed one's
// printed; a read that waited past its bound ends alone, and the others keep their answers. The
// steps, each at its time: a controller read of parameter A, B, C... (its frame 01 00 p), a read
// typed at the console (01 02 p), the line's service, device bytes, a loss of the port.
enum class Step { CONTROLLER_READ, TYPED_READ, SERVICE, BYTES, LOST };

struct ReadStep {
    Step step;
    std::uint64_t at;
    Bytes values;  // CONTROLLER_READ and TYPED_READ: the parameter; BYTES: the device's bytes
};

ReadStep ctl_read(std::uint64_t at, std::uint8_t parameter)
{
    return {Step::CONTROLLER_READ, at, {parameter}};
}

ReadStep typed_read(std::uint64_t at, std::uint8_t parameter)
{
    return {Step::TYPED_READ, at, {parameter}};
}

ReadStep serve(std::uint64_t at)
{
    return {Step::SERVICE, at, {}};
}

ReadStep bytes_at(std::uint64_t at, const Bytes& values)
{
    return {Step::BYTES, at, values};
}

ReadStep lost(std::uint64_t at)
{
    return {Step::LOST, at, {}};
}

struct ReadsCase {
    const char* name;
    std::vector<ReadStep> steps;
    Bytes to_controller;       // the device bytes sent on, in their order
    std::string told;          // the notices
    std::string routed;        // every event but the frames handed to the line, as fake::describe gives them
    std::size_t waiting_after;
};

void PrintTo(const ReadsCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadsInOrder : public ::testing::TestWithParam<ReadsCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(ReadsInOrder, EachAnswerGoesToItsRead)
{
    const ReadsCase& c = GetParam();
    const auto core = make_fake_core();
    for (const ReadStep& step : c.steps) {
        switch (step.step) {
        case Step::CONTROLLER_READ:
        case Step::TYPED_READ: {
            const bool from_controller = step.step == Step::CONTROLLER_READ;
            const Bytes frame = {OP_READ, from_controller ? TARGET_L : TARGET_H, step.values[0]};
            device_link_send(core->line,
                             from_controller ? LinkEventKind::CONTROLLER_FRAME : LinkEventKind::OPERATOR_FRAME,
                             frame.data(), frame.size(), step.at);
            break;
        }
        case Step::SERVICE:
            (void)device_link_service(core->line, step.at);
            break;
        case Step::BYTES:
            handle_device_read(core->link, core->line, PortRead::BYTES, step.values.data(), step.values.size(), 0,
                               step.at);
            break;
        case Step::LOST:
            device_link_lost(core->line, step.at, 5);
            break;
        }
    }
    Bytes sent;
    for (const Bytes& datagram : core->controller.datagrams) {
        ASSERT_EQ(datagram.size(), REPLY_DATAGRAM_SIZE) << c.name;
        EXPECT_EQ(hex(datagram), hex(checksummed({datagram[1]}))) << c.name;
        sent.push_back(datagram[1]);
    }
    EXPECT_EQ(hex(sent), hex(c.to_controller)) << c.name;
    EXPECT_EQ(fake::told, c.told) << c.name;
    std::string routed;
    for (const RecordedEvent& recorded : fake::events) {
        if (recorded.event.kind != LinkEventKind::CONTROLLER_FRAME &&
            recorded.event.kind != LinkEventKind::OPERATOR_FRAME) {
            routed += (routed.empty() ? "" : "; ") + fake::describe(recorded);
        }
    }
    EXPECT_EQ(routed, c.routed) << c.name;
    EXPECT_EQ(device_link_reads_waiting(core->line), c.waiting_after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReadsInOrder,
    ::testing::Values(
        ReadsCase{"one", {ctl_read(0, 0), serve(0), bytes_at(10, {7})}, {7}, "", "reply [13 07]", 0},
        ReadsCase{"two",
                  {ctl_read(0, 0), ctl_read(0, 1), serve(0), bytes_at(10, {7, 9})},
                  {7, 9},
                  "",
                  "reply [13 07] to [01 00 00] after 10 of 2; reply [35 09]",
                  0},
        ReadsCase{"three",
                  {ctl_read(0, 0), ctl_read(1, 1), ctl_read(2, 2), serve(2), bytes_at(10, {7, 9}), bytes_at(12, {11})},
                  {7, 9, 11},
                  "",
                  "reply [13 07] to [01 00 00] after 10 of 3; reply [35 09] to [01 00 01] after 9 of 2; reply [8c 0b]",
                  0},
        // One answered before the next is sent: one read at a time each, as ever.
        ReadsCase{"one_after_another",
                  {ctl_read(0, 0), serve(0), bytes_at(5, {7}), ctl_read(6, 1), serve(6), bytes_at(9, {9})},
                  {7, 9},
                  "",
                  "reply [13 07]; reply [35 09]",
                  0},
        ReadsCase{"an_alert_among_the_answers",
                  {ctl_read(0, 0), ctl_read(0, 1), serve(0), bytes_at(10, {ALERT_BYTE, 7, ALERT_BYTE, 9})},
                  {ALERT_BYTE, 7, ALERT_BYTE, 9},
                  "alert\nalert\n",
                  "alert [b9 02]; reply [13 07] to [01 00 00] after 10 of 2; alert [b9 02]; reply [35 09]",
                  0},
        ReadsCase{"more_bytes_than_reads",
                  {ctl_read(0, 0), ctl_read(0, 1), serve(0), bytes_at(10, {7, 9, 11})},
                  {7, 9},
                  "byte 11\n",
                  "reply [13 07] to [01 00 00] after 10 of 2; reply [35 09]; printed [0b]",
                  0},
        ReadsCase{"answers_still_to_come",
                  {ctl_read(0, 0), ctl_read(0, 1), ctl_read(0, 2), serve(0), bytes_at(10, {7})},
                  {7},
                  "",
                  "reply [13 07] to [01 00 00] after 10 of 3",
                  2},
        // The oldest ends at its time, by the line's service; the answers that come after are the
        // others', each its own.
        ReadsCase{"the_oldest_expires_among_them",
                  {ctl_read(0, 0), serve(0), ctl_read(600, 1), ctl_read(700, 2), serve(700), serve(1001),
                   bytes_at(1100, {9, 11})},
                  {9, 11},
                  "",
                  "read-expired 1001 [01 00 00]; reply [35 09] to [01 00 01] after 500 of 2; reply [8c 0b]",
                  0},
        // Ended by the byte that comes after its time, which is then the next read's answer.
        ReadsCase{"the_oldest_expires_as_a_byte_comes",
                  {ctl_read(0, 0), ctl_read(500, 1), serve(500), bytes_at(1200, {9})},
                  {9},
                  "",
                  "read-expired 1200 [01 00 00]; reply [35 09]",
                  0},
        ReadsCase{"all_expire_each_alone",
                  {ctl_read(0, 0), ctl_read(0, 1), ctl_read(300, 2), serve(300), serve(1001), serve(1301),
                   bytes_at(1400, {7})},
                  {},
                  "byte 7\n",
                  "read-expired 1001 [01 00 00]; read-expired 1001 [01 00 01]; read-expired 1001 [01 00 02]; "
                  "printed [07]",
                  0},
        // A read typed at the console keeps its place: its answer is printed, the controller's go on.
        ReadsCase{"a_typed_read_among_them",
                  {ctl_read(0, 0), typed_read(0, 1), ctl_read(0, 2), serve(0), bytes_at(10, {7, 9, 11})},
                  {7, 11},
                  "byte 9\n",
                  "reply [13 07] to [01 00 00] after 10 of 3; printed [09]; reply [8c 0b]",
                  0},
        ReadsCase{"a_typed_read_first",
                  {typed_read(0, 0), ctl_read(0, 1), serve(0), bytes_at(10, {7, 9})},
                  {9},
                  PRINTED_7,
                  "printed [07]; reply [35 09]",
                  0},
        // A typed read that goes unanswered ends unsaid, as it always did, and the next is answered.
        ReadsCase{"a_typed_read_expires_unsaid",
                  {typed_read(0, 0), ctl_read(500, 1), serve(500), serve(1001), bytes_at(1100, {9})},
                  {9},
                  "",
                  "reply [35 09]",
                  0},
        // The answers cannot come on the port that returns.
        ReadsCase{"a_loss_forgets_them_all",
                  {ctl_read(0, 0), ctl_read(0, 1), serve(0), lost(5), bytes_at(10, {7})},
                  {},
                  "lost read 5\nbyte 7\n",
                  "lost 5; printed [07]",
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// A controller read waits for its answer READ_ANSWER_BOUND_MS from when its frame is handed to the
// line; a device byte after that is routed as if that read were not there, and the read's end is
// recorded. Each read waits its own bound: none starts another's anew.
struct ReadBoundCase {
    const char* name;
    std::vector<std::uint64_t> controller_reads;  // when each is handed to the line
    std::vector<std::uint64_t> typed_reads;       // the same, for reads typed at the console
    std::uint8_t byte;
    std::uint64_t byte_at;
    std::vector<Bytes> datagrams;  // to the controller
    std::string told;
    std::size_t waiting_after;  // reads still waiting for their answers
    std::string expired;  // the READ_EXPIRED event, as fake::describe gives it; "" for none
};

void PrintTo(const ReadBoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadAnswerBound : public ::testing::TestWithParam<ReadBoundCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(ReadAnswerBound, AByteAfterItIsNoAnswer)
{
    const ReadBoundCase& c = GetParam();
    const auto core = make_fake_core();
    const Bytes read = {0x01, 0x00, 0x00};
    const Bytes typed = {0x01, 0x02, 0x01};
    std::vector<std::pair<std::uint64_t, bool>> sends;  // when, and whether from the controller
    for (const std::uint64_t at : c.controller_reads) {
        sends.emplace_back(at, true);
    }
    for (const std::uint64_t at : c.typed_reads) {
        sends.emplace_back(at, false);
    }
    std::sort(sends.begin(), sends.end());
    for (const auto& [at, from_controller] : sends) {
        const Bytes& frame = from_controller ? read : typed;
        device_link_send(core->line, from_controller ? LinkEventKind::CONTROLLER_FRAME : LinkEventKind::OPERATOR_FRAME,
                         frame.data(), frame.size(), at);
        (void)device_link_service(core->line, at);
    }
    handle_device_byte(core->link, core->line, c.byte, c.byte_at);
    EXPECT_EQ(core->controller.datagrams, c.datagrams) << c.name;
    EXPECT_EQ(fake::told, c.told) << c.name;
    EXPECT_EQ(device_link_reads_waiting(core->line), c.waiting_after) << c.name;
    // Ended by the byte, or by the line's service at the typed read's turn.
    std::string expired;
    for (const RecordedEvent& recorded : fake::events) {
        if (recorded.event.kind == LinkEventKind::READ_EXPIRED) {
            expired += fake::describe(recorded);
        }
    }
    EXPECT_EQ(expired, c.expired) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReadAnswerBound,
    ::testing::Values(
        ReadBoundCase{"answered_at_the_bound", {0}, {}, 7, READ_ANSWER_BOUND_MS, {{0x13, 0x07}}, "", 0, ""},
        ReadBoundCase{"a_millisecond_late_is_printed", {0}, {}, 7, READ_ANSWER_BOUND_MS + 1, {}, PRINTED_7, 0,
                      "read-expired 1001 [01 00 00]"},
        ReadBoundCase{"a_stray_byte_a_minute_later", {5}, {}, 0xFF, 60005, {}, "byte 255\n", 0,
                      "read-expired 60000 [01 00 00]"},
        // Each read waits its own bound: the first ends alone, and the answer is the second's.
        ReadBoundCase{"a_second_read_waits_its_own_bound", {0, 800}, {}, 7, 1500, {{0x13, 0x07}}, "", 0,
                      "read-expired 1500 [01 00 00]"},
        ReadBoundCase{"an_alert_late_still_goes_and_ends_the_read", {0}, {}, ALERT_BYTE, 1001, {{0xB9, 0x02}},
                      "alert\n", 0, "read-expired 1001 [01 00 00]"},
        ReadBoundCase{"an_alert_in_time_leaves_it_waiting", {0}, {}, ALERT_BYTE, 999, {{0xB9, 0x02}}, "alert\n",
                      1, ""},
        // The operator's read after a controller read its device never answered: its answer is
        // the operator's, once the controller's read has ended.
        ReadBoundCase{"a_typed_read_after_one_unanswered", {0}, {1500}, 7, 1600, {}, PRINTED_7, 0,
                      "read-expired 1500 [01 00 00]"},
        ReadBoundCase{"a_typed_read_does_not_wait_anew", {0}, {900}, 7, 1001, {}, PRINTED_7, 0,
                      "read-expired 1001 [01 00 00]"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no device byte at all, the read ends when its time is up: the line's service ends it and
// says when it is due, so that the loop's wait wakes for it.
TEST(ReadAnswerBound, AnUnansweredReadEndsOnItsOwnAtItsTime)
{
    fake::reset();
    const auto core = make_fake_core();
    EXPECT_EQ(device_link_due_ms(core->line, 0), -1);
    const Bytes read = {0x01, 0x01, 0x03};
    device_link_send(core->line, LinkEventKind::CONTROLLER_FRAME, read.data(), read.size(), 100);
    (void)device_link_service(core->line, 100);
    EXPECT_EQ(device_link_due_ms(core->line, 100), static_cast<long>(READ_ANSWER_BOUND_MS + 1));
    EXPECT_EQ(device_link_due_ms(core->line, 600), static_cast<long>(READ_ANSWER_BOUND_MS + 1 - 500));
    fake::events.clear();
    (void)device_link_service(core->line, 100 + READ_ANSWER_BOUND_MS);
    EXPECT_EQ(device_link_reads_waiting(core->line), 1U) << "not past the bound yet";
    (void)device_link_service(core->line, 101 + READ_ANSWER_BOUND_MS);
    EXPECT_EQ(device_link_reads_waiting(core->line), 0U);
    EXPECT_EQ(fake::describe_all(), "read-expired 1001 [01 01 03]") << "told once";
    EXPECT_EQ(device_link_due_ms(core->line, 101 + READ_ANSWER_BOUND_MS), -1);
    (void)device_link_service(core->line, 5000);
    handle_device_byte(core->link, core->line, 7, 5000);
    EXPECT_EQ(fake::describe_all(), "read-expired 1001 [01 01 03]; printed [07]");
    EXPECT_EQ(fake::told, PRINTED_7);
    EXPECT_TRUE(core->controller.datagrams.empty());
}

// The bound is looked at once for all the bytes of one port read: past it, the read is ended
// before the first byte, told once, and none of them answers it (an alert among them still goes);
// an empty read ends nothing, as no byte is routed.
TEST(ReadAnswerBound, ABurstPastTheBoundEndsTheReadBeforeItsFirstByte)
{
    fake::reset();
    const auto core = make_fake_core();
    const Bytes read = {0x01, 0x00, 0x00};
    device_link_send(core->line, LinkEventKind::CONTROLLER_FRAME, read.data(), read.size(), 0);
    (void)device_link_service(core->line, 0);
    fake::events.clear();
    const Bytes none;
    handle_device_read(core->link, core->line, PortRead::BYTES, none.data(), 0, 0, READ_ANSWER_BOUND_MS + 1);
    EXPECT_EQ(device_link_reads_waiting(core->line), 1U) << "no byte, nothing ended here";
    EXPECT_EQ(fake::describe_all(), "");
    const Bytes burst = {7, ALERT_BYTE, 9};
    handle_device_read(core->link, core->line, PortRead::BYTES, burst.data(), burst.size(), 0,
                       READ_ANSWER_BOUND_MS + 1);
    EXPECT_EQ(device_link_reads_waiting(core->line), 0U);
    EXPECT_EQ(fake::describe_all(), "read-expired 1001 [01 00 00]; printed [07]; alert [b9 02]; printed [09]");
    EXPECT_EQ(fake::told, std::string(PRINTED_7) + "alert\nbyte 9\n");
    EXPECT_EQ(core->controller.datagrams, std::vector<Bytes>({{0xB9, 0x02}}));
}

// What a read of the port found, taken to the rules: bytes routed one by one in their order, a
// failure said, a loss taking the line to LOST.
struct DeviceReadCase {
    const char* name;
    PortRead read;
    Bytes bytes;
    int error;
    std::string told;    // the notices, as fake::describe gives them
    std::string events;  // as fake::describe_all gives them
    LineState state_after;
    bool read_pending_after;
};

void PrintTo(const DeviceReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceReadRule : public ::testing::TestWithParam<DeviceReadCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(DeviceReadRule, TakesWhatTheReadFound)
{
    const DeviceReadCase& c = GetParam();
    const auto core = make_fake_core();
    // A controller read waits for its answer: the first byte that is no alert.
    FakeDatagram read = fake_datagram({0xDF, 0x01, 0x00, 0x00});
    handle_datagram(core->link, core->line, read.received(4), 0);
    (void)device_link_service(core->line, 0);
    fake::events.clear();
    handle_device_read(core->link, core->line, c.read, c.bytes.data(), c.bytes.size(), c.error, 10);
    EXPECT_EQ(fake::told, c.told) << c.name;
    EXPECT_EQ(fake::describe_all(), c.events) << c.name;
    EXPECT_EQ(core->line.state, c.state_after) << c.name;
    EXPECT_EQ(core->port.close_calls, c.state_after == LineState::OPEN ? 0U : 1U) << c.name;
    EXPECT_EQ(device_link_reads_waiting(core->line), c.read_pending_after ? 1U : 0U) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Link, DeviceReadRule,
    ::testing::Values(
        DeviceReadCase{"bytes_in_their_order", PortRead::BYTES, {ALERT_BYTE, 7, 9, ALERT_BYTE}, 0,
                       "alert\nbyte 9\nalert\n", "alert [b9 02]; reply [13 07]; printed [09]; alert [b9 02]",
                       LineState::OPEN, false},
        // Each printed byte is said on the console; the record is told the printed bytes between
        // the read's other events as one event each, in their places.
        DeviceReadCase{"printed_bytes_as_runs_between_the_other_events", PortRead::BYTES,
                       {7, 4, 5, ALERT_BYTE, 6, 0, ALERT_BYTE, ALERT_BYTE, 255}, 0,
                       "byte 4\nbyte 5\nalert\nbyte 6\nbyte 0\nalert\nalert\nbyte 255\n",
                       "reply [13 07]; printed [04 05]; alert [b9 02]; printed [06 00]; alert [b9 02]; alert [b9 02]; "
                       "printed [ff]",
                       LineState::OPEN, false},
        DeviceReadCase{"a_failure_is_said", PortRead::FAILED, {}, 87, "read-failed 87\n", "", LineState::OPEN, true},
        // The pending read goes with the port: its answer cannot come on the port that returns.
        DeviceReadCase{"a_loss_takes_the_line_to_lost", PortRead::LOST, {}, 5, "lost read 5\n", "lost 5",
                       LineState::LOST, false},
        DeviceReadCase{"nothing", PortRead::NONE, {}, 0, "", "", LineState::OPEN, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The read-hold rule over one turn's datagrams, each named by a letter: S a set, R a read, A the
// A operation, r a read with a wrong checksum (held all the same: its checksum is not looked at
// until it is handled), L a read cut for being too long (no read: it is dropped).
struct ReadHoldCase {
    const char* name;
    bool device_behind;
    unsigned turns_before;
    std::string datagrams;
    std::size_t handled;
    unsigned turns_after;
    std::string to_line;  // the frames the line took, by the letters of their datagrams
};

void PrintTo(const ReadHoldCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadHoldRule : public ::testing::TestWithParam<ReadHoldCase> {
protected:
    void SetUp() override { fake::reset(); }
};

const Bytes HOLD_SET = {0x00, 0x01, 0x05, 0x07};
const Bytes HOLD_READ = {0x01, 0x00, 0x00};
const Bytes HOLD_A = {0x02};

// The datagram for a letter of a ReadHoldCase, and the length it was sent with.
FakeDatagram hold_datagram(char letter, std::size_t& length)
{
    const Bytes& frame = letter == 'S' ? HOLD_SET : letter == 'A' ? HOLD_A : HOLD_READ;
    Bytes datagram = checksummed(frame);
    length = datagram.size();
    if (letter == 'r') {
        datagram[0] ^= 0xFF;
    } else if (letter == 'L') {
        length = LINK_BUFFER_SIZE + 1;
    }
    return fake_datagram(datagram);
}

TEST_P(ReadHoldRule, KeepsAReadBehindTheDeviceBacklogForABoundedRun)
{
    const ReadHoldCase& c = GetParam();
    const auto core = make_fake_core();
    std::vector<FakeDatagram> buffers(c.datagrams.size());
    std::vector<ReceivedDatagram> received(c.datagrams.size());
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
        std::size_t length = 0;
        buffers[i] = hold_datagram(c.datagrams[i], length);
        received[i] = buffers[i].received(length);
    }
    ReadHold hold;
    hold.turns = c.turns_before;
    const std::size_t handled =
        handle_datagrams(core->link, core->line, hold, received.data(), received.size(), c.device_behind, 0);
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(hold.turns, c.turns_after) << c.name;
    (void)device_link_service(core->line, 0);
    Bytes expected;
    for (const char letter : c.to_line) {
        const Bytes& frame = letter == 'S' ? HOLD_SET : letter == 'A' ? HOLD_A : HOLD_READ;
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(hex(core->port.line), hex(expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReadHoldRule,
    ::testing::Values(
        ReadHoldCase{"no_backlog_reads_go", false, 0, "SRSR", 4, 0, "SRSR"},
        ReadHoldCase{"backlog_without_a_read", true, 0, "SAS", 3, 0, "SAS"},
        ReadHoldCase{"backlog_a_read_first", true, 0, "RS", 0, 1, ""},
        ReadHoldCase{"backlog_a_read_between", true, 0, "SARS", 2, 1, "SA"},
        ReadHoldCase{"backlog_a_read_last", true, 0, "SSR", 2, 1, "SS"},
        ReadHoldCase{"backlog_a_read_with_a_wrong_checksum", true, 0, "Sr", 1, 1, "S"},
        ReadHoldCase{"backlog_a_read_too_long_is_no_read", true, 0, "LS", 2, 0, "S"},
        ReadHoldCase{"no_datagrams", true, 0, "", 0, 0, ""},
        ReadHoldCase{"a_run_goes_on", true, 5, "RS", 0, 6, ""},
        ReadHoldCase{"the_last_turn_held", true, READ_HOLD_TURNS - 1, "SR", 1, READ_HOLD_TURNS, "S"},
        ReadHoldCase{"past_the_bound_all_go", true, READ_HOLD_TURNS, "SRSR", 4, 0, "SRSR"},
        ReadHoldCase{"the_backlog_gone_ends_a_run", false, 30, "RS", 2, 0, "RS"},
        ReadHoldCase{"a_turn_with_no_read_ends_a_run", true, 30, "SS", 2, 0, "SS"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that never pauses: the batch's read waits READ_HOLD_TURNS turns in a row, the kept
// datagrams handed back each turn as the controller channel keeps them, and goes the turn after;
// a read held anew after that starts a new run.
TEST(ReadHoldRule, ADeviceThatNeverPausesHoldsAReadBackReadHoldTurnsAtMost)
{
    fake::reset();
    const auto core = make_fake_core();
    std::size_t set_length = 0;
    std::size_t read_length = 0;
    FakeDatagram set = hold_datagram('S', set_length);
    FakeDatagram read = hold_datagram('R', read_length);
    const std::vector<ReceivedDatagram> batch = {set.received(set_length), read.received(read_length),
                                                 set.received(set_length)};
    ReadHold hold;
    std::size_t kept_from = 0;
    unsigned turns_held = 0;
    for (unsigned turn = 0; kept_from < batch.size() && turn <= 2 * READ_HOLD_TURNS; ++turn) {
        const std::size_t handled =
            handle_datagrams(core->link, core->line, hold, batch.data() + kept_from, batch.size() - kept_from, true, turn);
        kept_from += handled;
        if (kept_from < batch.size()) {
            ++turns_held;
        }
    }
    EXPECT_EQ(kept_from, batch.size()) << "the read went in the end";
    EXPECT_EQ(turns_held, READ_HOLD_TURNS);
    EXPECT_EQ(hold.turns, 0U);
    EXPECT_EQ(handle_datagrams(core->link, core->line, hold, batch.data() + 1, 2, true, 0), 0U)
        << "a new run holds again";
    EXPECT_EQ(hold.turns, 1U);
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
