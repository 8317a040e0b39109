#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "fake_io.h"

namespace {

const Bytes SET_FRAME = {0x00, 0x01, 0x05, 0x07};
const Bytes READ_FRAME = {0x01, 0x00, 0x00};
const Bytes A_FRAME = {0x02};

PortOpenResult opened()
{
    PortOpenResult result;
    result.step = PortOpenStep::OPENED;
    result.settings = PortSettings{115200, 8, 0, 0};
    return result;
}

PortOpenResult failed(PortOpenStep step, int error)
{
    PortOpenResult result;
    result.step = step;
    result.error = error;
    return result;
}

const std::string REOPENED_TEXT = "opened COM9 115200 8 0 0\n";

// A link started on an open port, with the fake line behind it. The link is large (its queue):
// it lives on the heap.
class DeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        core = make_fake_core("COM9");
        link = &core->line;
    }

    void send(const Bytes& frame, std::uint64_t at)
    {
        device_link_send(*link, LinkEventKind::CONTROLLER_FRAME, frame.data(), frame.size(), at);
    }

    LineChange service(std::uint64_t at) { return device_link_service(*link, at); }

    // Every event but the frames handed to the line, which each send tells of first.
    static std::string drops_described()
    {
        std::string text;
        for (const RecordedEvent& recorded : fake::events) {
            if (recorded.event.kind != LinkEventKind::CONTROLLER_FRAME) {
                text += (text.empty() ? "" : "; ") + fake::describe(recorded);
            }
        }
        return text;
    }

    std::unique_ptr<FakeCore> core;
    DeviceLink* link = nullptr;
    FakePort& port() { return core->port; }
};

// How many recorded events are not the frames handed to the line.
std::size_t drop_events()
{
    std::size_t count = 0;
    for (const RecordedEvent& recorded : fake::events) {
        count += recorded.event.kind != LinkEventKind::CONTROLLER_FRAME ? 1U : 0U;
    }
    return count;
}

// How many recorded events fake::describe gives as `text`.
std::size_t events_described(const std::string& text)
{
    std::size_t count = 0;
    for (const RecordedEvent& recorded : fake::events) {
        count += fake::describe(recorded) == text ? 1U : 0U;
    }
    return count;
}

Bytes repeated(const std::vector<Bytes>& frames, std::size_t times)
{
    Bytes stream;
    for (std::size_t i = 0; i < times; ++i) {
        for (const Bytes& frame : frames) {
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
    }
    return stream;
}

// However few bytes the line takes at a time, it gets whole frames in order: a frame begun is
// finished before any other byte.
TEST_F(DeviceLinkTest, FramesReachTheLineWholeAndInOrderWhateverItTakesAtATime)
{
    for (const std::size_t per_turn : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
        SetUp();
        port().room = 0;
        const std::vector<Bytes> frames = {SET_FRAME, READ_FRAME, A_FRAME};
        for (int i = 0; i < 10; ++i) {
            for (const Bytes& frame : frames) {
                send(frame, 0);
            }
        }
        for (int turn = 0; turn < 200 && port().line.size() < repeated(frames, 10).size(); ++turn) {
            port().room = per_turn;
            EXPECT_EQ(service(0), LineChange::NONE);
        }
        EXPECT_EQ(hex(port().line), hex(repeated(frames, 10))) << per_turn << " bytes a turn";
        EXPECT_FALSE(device_link_writing(*link));
        EXPECT_EQ(fake::told, "") << per_turn << " bytes a turn";
    }
}

TEST_F(DeviceLinkTest, AFullQueueDropsNewFramesWholeAndSaysHowManyOnceTheLineKeepsUp)
{
    port().room = 0;
    for (std::size_t i = 0; i < DEVICE_QUEUE_FRAMES + 25; ++i) {
        send(SET_FRAME, 10);
    }
    EXPECT_TRUE(device_link_writing(*link));
    // Nothing said while the burst goes on; the record has each frame as it is dropped.
    EXPECT_EQ(fake::told, "");
    EXPECT_EQ(events_described("unsent full [00 01 05 07]"), 25U);
    EXPECT_EQ(drop_events(), 25U);
    port().room = SIZE_MAX;
    service(20);
    EXPECT_EQ(port().line.size(), DEVICE_QUEUE_FRAMES * SET_FRAME.size());
    EXPECT_EQ(fake::told, "held-back 25\n");
    // A later burst is said on its own.
    fake::told.clear();
    service(30);
    EXPECT_EQ(fake::told, "");
}

// A flood into a line that never takes a byte: a line every HELD_BACK_REPORT_MS at most, and
// every frame accounted for.
TEST_F(DeviceLinkTest, ALineHeldBackForLongIsSaidAtABoundedPace)
{
    port().room = 0;
    constexpr std::uint64_t DURATION_MS = 25000;
    constexpr std::uint64_t STEP_MS = 100;
    constexpr unsigned long PER_STEP = 100;
    std::size_t lines = 0;
    for (std::uint64_t at = 0; at <= DURATION_MS; at += STEP_MS) {
        for (unsigned long i = 0; i < PER_STEP; ++i) {
            send(A_FRAME, at);
        }
        service(at);
    }
    port().room = SIZE_MAX;
    service(DURATION_MS + HELD_FRAME_MAX_AGE_MS + 1);
    unsigned long dropped = 0;
    const std::string& text = fake::told;
    for (std::size_t at = text.find("held-back "); at != std::string::npos; at = text.find("held-back ", at + 1)) {
        dropped += std::stoul(text.substr(at + 10));
        ++lines;
    }
    EXPECT_EQ(dropped, (DURATION_MS / STEP_MS + 1) * PER_STEP) << text;
    EXPECT_LE(lines, DURATION_MS / HELD_BACK_REPORT_MS + 1) << text;
    EXPECT_EQ(hex(port().line), hex({})) << "every frame was too old by the time the line took bytes";
}

// A frame that waited longer than the age bound is not sent; one the line has begun is finished.
TEST_F(DeviceLinkTest, FramesTooOldAreDroppedButABegunFrameIsFinished)
{
    port().room = 2;
    send(SET_FRAME, 0);
    service(0);  // half on the line
    send(READ_FRAME, 0);
    send(A_FRAME, 500);
    port().room = SIZE_MAX;
    service(HELD_FRAME_MAX_AGE_MS + 1);
    EXPECT_EQ(hex(port().line), hex({0x00, 0x01, 0x05, 0x07, 0x02}));
    EXPECT_EQ(fake::told, "held-back 1\n");
    EXPECT_EQ(drops_described(), "unsent old [01 00 00]");
}

TEST_F(DeviceLinkTest, AFailingWriteDropsWhatIsQueuedAndSaysSo)
{
    port().room = 0;
    send(SET_FRAME, 0);
    send(READ_FRAME, 0);
    port().write_fails = true;
    service(1);
    EXPECT_FALSE(device_link_writing(*link));
    EXPECT_EQ(fake::told, "held-back 2\n");
    EXPECT_EQ(drops_described(), "unsent failed 5 [00 01 05 07]; unsent failed 5 [01 00 00]");
}

TEST_F(DeviceLinkTest, APortLostIsLookedForAtOnceThenAtItsIntervalAndFramesMeanwhileAreDropped)
{
    port().room = 0;
    send(SET_FRAME, 0);  // queued when the port goes: dropped with the rest
    port().opens = std::vector<PortOpenResult>{failed(PortOpenStep::OPEN_FAILED, 2), failed(PortOpenStep::OPEN_FAILED, 2), opened()};
    device_link_lost(*link, 1000, 5);
    EXPECT_EQ(link->state, LineState::LOST);
    EXPECT_EQ(port().close_calls, 1U);
    EXPECT_EQ(fake::told, "lost read 5\naway\n");
    EXPECT_EQ(drops_described(), "lost 5; unsent away [00 01 05 07]");
    fake::told.clear();
    fake::events.clear();
    for (int i = 0; i < 199; ++i) {
        send(READ_FRAME, 1000);
    }
    EXPECT_EQ(fake::told, "") << "one line at the first drop only";
    EXPECT_EQ(events_described("unsent away [01 00 00]"), 199U) << "each one in the record";
    EXPECT_EQ(drop_events(), 199U);
    fake::events.clear();

    // At once, then every REOPEN_INTERVAL_MS, with no attempt in between; a port that is not
    // there says nothing.
    EXPECT_EQ(device_link_due_ms(*link, 1000), 0);
    EXPECT_EQ(service(1000), LineChange::NONE);
    EXPECT_EQ(port().open_calls, 1U);
    EXPECT_EQ(link->state, LineState::REOPENING);
    EXPECT_EQ(device_link_due_ms(*link, 1000), static_cast<long>(REOPEN_INTERVAL_MS));
    service(1000 + REOPEN_INTERVAL_MS - 1);
    EXPECT_EQ(port().open_calls, 1U);
    service(1000 + REOPEN_INTERVAL_MS);
    EXPECT_EQ(port().open_calls, 2U);
    EXPECT_EQ(port().close_calls, 3U) << "a failed attempt releases what it opened";
    EXPECT_EQ(fake::told, "");

    EXPECT_EQ(drops_described(), "") << "attempts that fail are not in the record";
    EXPECT_EQ(service(1000 + 2 * REOPEN_INTERVAL_MS), LineChange::REOPENED);
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(drops_described(), "back");
    EXPECT_EQ(fake::told, REOPENED_TEXT + "away-dropped 200\n");
    EXPECT_EQ(device_link_due_ms(*link, 1000 + 2 * REOPEN_INTERVAL_MS), -1);

    // None of them reaches the new line; new frames do.
    port().room = SIZE_MAX;
    send(A_FRAME, 3000);
    service(3000);
    EXPECT_EQ(hex(port().line), hex(A_FRAME));
}

TEST_F(DeviceLinkTest, SettingsRefusedOnReopeningAreSaidOnceAndRetried)
{
    port().opens = std::vector<PortOpenResult>{failed(PortOpenStep::SET_FAILED, 5), failed(PortOpenStep::SET_FAILED, 5),
                  failed(PortOpenStep::GET_FAILED, 31), opened()};
    device_link_lost(*link, 0, 5);
    for (std::uint64_t at = 0; at <= 3 * REOPEN_INTERVAL_MS; at += REOPEN_INTERVAL_MS) {
        service(at);
    }
    EXPECT_EQ(port().open_calls, 4U);
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(fake::told, "lost read 5\nrefused set 5\n" + REOPENED_TEXT);

    // Said again after the next loss.
    fake::told.clear();
    port().opens.push_back(failed(PortOpenStep::SET_FAILED, 5));
    device_link_lost(*link, 10000, 5);
    service(10000);
    EXPECT_EQ(fake::told, "lost read 5\nrefused set 5\n");
}

TEST_F(DeviceLinkTest, WhatTheLineHeldBackIsSaidApartFromWhatTheLossDrops)
{
    port().room = 0;
    for (std::size_t i = 0; i < DEVICE_QUEUE_FRAMES + 3; ++i) {
        send(A_FRAME, 0);
    }
    device_link_lost(*link, 5, 5);
    EXPECT_EQ(fake::told, "lost read 5\n"
                          "held-back 3\n"
                          "away\n");
    port().opens = std::vector<PortOpenResult>{opened()};
    service(5);
    EXPECT_NE(fake::told.find("away-dropped 4096\n"), std::string::npos)
        << fake::told;
}

TEST_F(DeviceLinkTest, FramesOfNoLengthOrTooLongAreNotQueued)
{
    const std::uint8_t five[5] = {0, 1, 2, 3, 4};
    device_link_send(*link, LinkEventKind::OPERATOR_FRAME, five, 0, 0);
    device_link_send(*link, LinkEventKind::OPERATOR_FRAME, five, 5, 0);
    EXPECT_EQ(hex(port().line), hex({}));
    EXPECT_EQ(fake::told, "");
}

}  // namespace
