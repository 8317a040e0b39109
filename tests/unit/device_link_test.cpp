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

PortOpenResult failed(PortOpenStep step, int error, PortUnavailable why = PortUnavailable::NO_SUCH_PORT)
{
    PortOpenResult result;
    result.step = step;
    result.error = error;
    result.unavailable = why;
    return result;
}

PortOpenResult stranger(const char* found)
{
    PortOpenResult result;
    result.step = PortOpenStep::NOT_THE_DEVICE;
    result.expected_identity = "0403:6001 A10KXYZ";
    result.found_identity = found;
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
    // The read, as old as its frame, has waited for its answer as long as it may, too.
    EXPECT_EQ(drops_described(), "read-expired 1001 [01 00 00]; unsent old [01 00 00]");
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
    EXPECT_EQ(device_link_reads_waiting(*link), 0U) << "a read never sent has no answer to wait for";
}

// The reads a failed write drops are the newest that wait: those the line took before keep
// waiting, and keep their answers.
TEST_F(DeviceLinkTest, AFailingWriteLeavesTheReadsTheLineTookWaiting)
{
    const Bytes read_b = {0x01, 0x00, 0x01};
    const Bytes read_c = {0x01, 0x00, 0x02};
    send(READ_FRAME, 0);
    service(0);
    port().room = 0;
    send(read_b, 1);
    send(SET_FRAME, 1);
    send(read_c, 1);
    port().write_fails = true;
    service(2);
    EXPECT_EQ(hex(port().line), hex(READ_FRAME));
    ASSERT_EQ(device_link_reads_waiting(*link), 1U);
    WaitingRead oldest;
    std::size_t waiting = 0;
    ASSERT_TRUE(device_link_take_read(*link, oldest, waiting));
    EXPECT_EQ(hex(Bytes(oldest.frame, oldest.frame + sizeof oldest.frame)), hex(READ_FRAME));
    EXPECT_EQ(waiting, 1U);
}

// The reads that may wait at once are bounded (READS_WAITING_MAX): one more, with the line open,
// is not sent but dropped and said as one that finds the queue full, and its answer would be no
// one's. Once an answer frees a place, a read waits again.
TEST_F(DeviceLinkTest, ReadsPastTheBoundOfThoseWaitingAreDroppedAndSaid)
{
    for (std::size_t i = 0; i < READS_WAITING_MAX; ++i) {
        send(READ_FRAME, 0);
        if (i % DEVICE_QUEUE_FRAMES == DEVICE_QUEUE_FRAMES - 1) {
            service(0);
        }
    }
    service(0);
    EXPECT_EQ(device_link_reads_waiting(*link), READS_WAITING_MAX);
    EXPECT_EQ(port().line.size(), READS_WAITING_MAX * READ_FRAME.size());
    EXPECT_EQ(drops_described(), "") << "every read up to the bound is sent";
    const Bytes past = {0x01, 0x02, 0x0B};
    send(past, 1);
    service(1);
    EXPECT_EQ(device_link_reads_waiting(*link), READS_WAITING_MAX);
    EXPECT_EQ(port().line.size(), READS_WAITING_MAX * READ_FRAME.size()) << "the read past the bound is not sent";
    EXPECT_EQ(drops_described(), "unsent full [01 02 0b]");
    EXPECT_EQ(fake::told, "held-back 1\n");

    WaitingRead oldest;
    std::size_t waiting = 0;
    ASSERT_TRUE(device_link_take_read(*link, oldest, waiting));
    EXPECT_EQ(waiting, READS_WAITING_MAX);
    send(past, 2);
    service(2);
    EXPECT_EQ(device_link_reads_waiting(*link), READS_WAITING_MAX);
    EXPECT_EQ(hex(Bytes(port().line.end() - 3, port().line.end())), hex(past)) << "sent once there is room";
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
    // there says so once, and why.
    EXPECT_EQ(device_link_due_ms(*link, 1000), 0);
    EXPECT_EQ(service(1000), LineChange::NONE);
    EXPECT_EQ(fake::told, "waiting COM9 no-port 2\n");
    fake::told.clear();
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

// However the port's removal shows (a read that fails with a loss code, a write that does, reads
// that keep coming back empty as the Win32 port reports them), it is said once, the frames
// queued are dropped as away, and the port is opened again as at start-up.
TEST_F(DeviceLinkTest, EveryRouteOfARemovedPortEndsInOneReportAndAReopen)
{
    struct Case {
        const char* name;
        bool by_write;
        int error;
        const char* told;
        const char* recorded;
    };
    const std::vector<Case> cases = {
        {"read fails with a loss code", false, 433, "lost read 433\n", "lost 433"},
        {"reads keep coming back empty", false, 1167, "lost read 1167\n", "lost 1167"},
        {"write fails with a loss code", true, 1117, "lost write 1117\n", "lost 1117 on write"},
    };
    for (const Case& c : cases) {
        SetUp();
        port().room = 0;
        send(SET_FRAME, 0);
        send(READ_FRAME, 0);
        if (c.by_write) {
            port().write_loses = true;
            port().write_error = c.error;
            service(10);
        } else {
            device_link_lost(*link, 10, c.error, PortLoss::READ);
        }
        EXPECT_EQ(link->state, LineState::LOST) << c.name;
        EXPECT_EQ(device_link_reads_waiting(*link), 0U) << c.name;
        EXPECT_EQ(port().close_calls, 1U) << c.name;
        EXPECT_EQ(fake::told, std::string(c.told) + "away\n") << c.name;
        EXPECT_EQ(drops_described(),
                  std::string(c.recorded) + "; unsent away [00 01 05 07]; unsent away [01 00 00]")
            << c.name;
        // Nothing more is said while it is away, however often the line is served, but once why.
        fake::told.clear();
        port().write_loses = false;
        port().room = SIZE_MAX;
        port().opens = std::vector<PortOpenResult>{failed(PortOpenStep::OPEN_FAILED, 2), opened()};
        for (std::uint64_t at = 10; at < 10 + REOPEN_INTERVAL_MS; at += 10) {
            service(at);
        }
        EXPECT_EQ(fake::told, "waiting COM9 no-port 2\n") << c.name;
        fake::told.clear();
        EXPECT_EQ(service(10 + REOPEN_INTERVAL_MS), LineChange::REOPENED) << c.name;
        EXPECT_EQ(fake::told, REOPENED_TEXT + "away-dropped 2\n") << c.name;
        send(A_FRAME, 600);
        service(600);
        EXPECT_EQ(hex(port().line), hex(A_FRAME)) << c.name;
    }
}

// A full queue that drains into a write finding the port gone: the new frame is dropped as away,
// not queued on a port that is closed.
TEST_F(DeviceLinkTest, AFrameThatFindsTheQueueFullWhenTheWriteFindsThePortGoneIsDroppedAsAway)
{
    port().room = 0;
    for (std::size_t i = 0; i < DEVICE_QUEUE_FRAMES; ++i) {
        send(A_FRAME, 0);
    }
    port().write_loses = true;
    send(SET_FRAME, 1);
    EXPECT_EQ(link->state, LineState::LOST);
    EXPECT_EQ(link->count, 0U);
    EXPECT_EQ(fake::told, "lost write 5\naway\n");
    EXPECT_EQ(events_described("unsent away [00 01 05 07]"), 1U);
}

// A failed write that is no loss leaves the port open: what was queued is dropped as held back.
TEST_F(DeviceLinkTest, AWriteFailureThatIsNoLossKeepsThePort)
{
    port().room = 0;
    send(SET_FRAME, 0);
    port().write_fails = true;
    port().write_error = 1121;
    service(1);
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(port().close_calls, 0U);
    EXPECT_EQ(fake::told, "held-back 1\n");
}

// A frame the line took only part of is not counted as sent: its rest goes first, and if the
// line then fails, the frame is among those dropped.
TEST_F(DeviceLinkTest, AShortWriteIsNotTakenAsTheWholeFrame)
{
    port().room = 3;
    send(SET_FRAME, 0);
    send(A_FRAME, 0);
    service(0);
    EXPECT_EQ(hex(port().line), hex({0x00, 0x01, 0x05}));
    EXPECT_TRUE(device_link_writing(*link));
    EXPECT_EQ(link->head_taken, 3U);
    port().write_fails = true;
    service(1);
    EXPECT_EQ(drops_described(), "unsent failed 5 [00 01 05 07]; unsent failed 5 [02]");
    port().write_fails = false;
    port().room = SIZE_MAX;
    send(READ_FRAME, 2);
    service(2);
    EXPECT_EQ(hex(port().line), hex({0x00, 0x01, 0x05, 0x01, 0x00, 0x00}))
        << "a dropped frame's rest is not sent before the next";
}

// Counts of the lines said, by their first word.
std::size_t told_lines(const std::string& start)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < fake::told.size();) {
        const std::size_t end = fake::told.find('\n', at);
        count += fake::told.compare(at, start.size(), start) == 0 ? 1U : 0U;
        at = end == std::string::npos ? fake::told.size() : end + 1;
    }
    return count;
}

// A port that fails every other read (no loss: the reads between bring bytes) for a minute, at the
// pace the loop reads a failing port (every FAILING_DEVICE_BOUND_MS): the first said at once with
// its code, then a count at most every REPORT_PACE_MS, every failure accounted for, the last error
// given.
TEST_F(DeviceLinkTest, AReadFailureThatGoesOnIsSaidInABoundedNumberOfLines)
{
    constexpr std::uint64_t DURATION_MS = 60000;
    constexpr std::uint64_t STEP_MS = 10;
    unsigned long failures = 0;
    for (std::uint64_t at = 0; at < DURATION_MS; at += STEP_MS) {
        device_link_read_failed(*link, at, at < DURATION_MS / 2 ? 87 : 121);
        ++failures;
        device_link_read_worked(*link);
        service(at);
    }
    EXPECT_EQ(fake::told.rfind("read-failed 87\n", 0), 0U) << fake::told;
    EXPECT_EQ(told_lines("read-failed 87"), 1U);
    EXPECT_LE(told_lines("read-failed-again"), DURATION_MS / REPORT_PACE_MS + 1) << fake::told;
    // The count still waiting is said when it is due, with no failure to bring it.
    const long due = device_link_due_ms(*link, DURATION_MS);
    ASSERT_GE(due, 0);
    EXPECT_LE(due, static_cast<long>(REPORT_PACE_MS));
    service(DURATION_MS + static_cast<std::uint64_t>(due));
    unsigned long said = 1;
    const std::string& text = fake::told;
    for (std::size_t at = text.find("read-failed-again "); at != std::string::npos;
         at = text.find("read-failed-again ", at + 1)) {
        said += std::stoul(text.substr(at + 18));
    }
    EXPECT_EQ(said, failures) << text;
    EXPECT_NE(text.find(" 121\n", text.size() - 6), std::string::npos) << "the last error is given: " << text;
    EXPECT_EQ(device_link_due_ms(*link, DURATION_MS + REPORT_PACE_MS), -1);

    // After a quiet spell, a new failure is said whole again, as a first.
    fake::told.clear();
    device_link_read_failed(*link, 2 * DURATION_MS, 87);
    EXPECT_EQ(fake::told, "read-failed 87\n");
    EXPECT_EQ(link->state, LineState::OPEN) << "a failure that is no loss keeps the port";
}

// Failed reads that wait for their count are said before the loss they led up to.
TEST_F(DeviceLinkTest, FailedReadsNotYetSaidComeBeforeTheLoss)
{
    device_link_read_failed(*link, 0, 87);
    device_link_read_failed(*link, 10, 87);
    device_link_read_failed(*link, 20, 87);
    device_link_lost(*link, 30, 5, PortLoss::READ);
    EXPECT_EQ(fake::told, "read-failed 87\nread-failed-again 2 87\nlost read 5\n");
    EXPECT_EQ(device_link_due_ms(*link, 30), 0) << "only the reopening is due";
}

// Failures of any code that go on are the port lost, said once after the count not said yet, and
// the port is looked for again; failures with reads of bytes or a pause between are not.
TEST_F(DeviceLinkTest, ARunOfFailedReadsIsTheLossOfThePort)
{
    struct Case {
        const char* name;
        std::uint64_t step_ms;     // between failures
        bool bytes_between;        // a read of bytes after each failure
        unsigned long failures;    // how many are made
        unsigned long lost_after;  // the failure that makes the loss, 0 for none
    };
    const Case cases[] = {
        {"failing at the loop's pace", 10, false, 40, FAILED_READS_LOST},
        {"failing slowly, for FAILING_LOST_MS", 400, false, 20, FAILING_LOST_MS / 400 + 1},
        {"working between the failures", 10, true, 200, 0},
        {"pauses between the failures", FAILURE_RUN_GAP_MS, false, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        port().opens = std::vector<PortOpenResult>{opened()};
        unsigned long lost_at = 0;
        for (unsigned long i = 1; i <= c.failures && lost_at == 0; ++i) {
            device_link_read_failed(*link, i * c.step_ms, 1784);
            if (c.bytes_between) {
                device_link_read_worked(*link);
            }
            lost_at = link->state == LineState::OPEN ? 0 : i;
        }
        EXPECT_EQ(lost_at, c.lost_after) << fake::told;
        if (c.lost_after == 0) {
            EXPECT_EQ(fake::told.find("lost"), std::string::npos) << fake::told;
            continue;
        }
        EXPECT_EQ(fake::told, "read-failed 1784\nread-failed-again " + std::to_string(c.lost_after - 1) +
                                  " 1784\nlost failing " + std::to_string(c.lost_after) + " 1784\n");
        EXPECT_EQ(port().close_calls, 1U) << "the port is closed once";
        EXPECT_EQ(events_described("lost 1784"), 1U) << "and the loss is recorded once";
        // Looked for and opened again as after any loss, its run forgotten.
        fake::told.clear();
        EXPECT_EQ(service(c.lost_after * c.step_ms), LineChange::REOPENED);
        EXPECT_EQ(fake::told, REOPENED_TEXT);
        device_link_read_failed(*link, c.lost_after * c.step_ms + 1, 1784);
        EXPECT_EQ(link->state, LineState::OPEN) << "a failure after the reopening starts a run of its own";
    }
}

// A port not there at start-up with --wait: the line says that it waits, and why, but nothing
// of a loss, and looks for the port; attempts that fail for the same reason say nothing more.
TEST_F(DeviceLinkTest, APortNotThereAtStartIsWaitedForWithItsReasonAndNoLossSaid)
{
    port().opens = std::vector<PortOpenResult>{failed(PortOpenStep::OPEN_FAILED, 2), opened()};
    device_link_wait(*link, 0, failed(PortOpenStep::OPEN_FAILED, 2));
    EXPECT_EQ(fake::told, "waiting COM9 no-port 2\n");
    EXPECT_EQ(drops_described(), "lost 2");
    EXPECT_EQ(link->state, LineState::LOST);
    service(0);
    service(REOPEN_INTERVAL_MS);
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(fake::told, "waiting COM9 no-port 2\n" + REOPENED_TEXT);
}

// Why the port cannot be had, once per loss, and again when that changes: the adapter is back but
// another program took it first, then the operator ends that program.
TEST_F(DeviceLinkTest, WhyThePortCannotBeHadIsSaidOncePerLossAndWhenItChanges)
{
    port().opens = std::vector<PortOpenResult>{
        failed(PortOpenStep::OPEN_FAILED, 2),  failed(PortOpenStep::OPEN_FAILED, 2),
        failed(PortOpenStep::OPEN_FAILED, 11, PortUnavailable::HELD), failed(PortOpenStep::OPEN_FAILED, 11, PortUnavailable::HELD),
        failed(PortOpenStep::OPEN_FAILED, 13, PortUnavailable::DENIED), opened()};
    device_link_lost(*link, 0, 5);
    for (std::uint64_t at = 0; at <= 5 * REOPEN_INTERVAL_MS; at += REOPEN_INTERVAL_MS) {
        service(at);
    }
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(fake::told,
              "lost read 5\nwaiting COM9 no-port 2\nwaiting COM9 held 11\nwaiting COM9 denied 13\n" + REOPENED_TEXT);

    fake::told.clear();
    port().opens.push_back(failed(PortOpenStep::OPEN_FAILED, 2));
    device_link_lost(*link, 10000, 5);
    service(10000);
    EXPECT_EQ(fake::told, "lost read 5\nwaiting COM9 no-port 2\n") << "said again after the next loss";
}

// Another device at the port's name is said once, with what was expected and what was found, and
// left alone (the opener has not opened it) until the right one is back; a port found at another
// name than the one asked for is said by the name it was found at, and one whose line could not
// be checked says so.
TEST_F(DeviceLinkTest, AnotherDeviceAtThePortsNameIsSaidOnceAndNotTaken)
{
    PortOpenResult found_elsewhere = opened();
    found_elsewhere.found_name = "/dev/ttyUSB3";
    port().opens = std::vector<PortOpenResult>{stranger("1a86:7523"), stranger("1a86:7523"),
                                               failed(PortOpenStep::OPEN_FAILED, 2), stranger("none"),
                                               found_elsewhere};
    device_link_lost(*link, 0, 5);
    for (std::uint64_t at = 0; at <= 4 * REOPEN_INTERVAL_MS; at += REOPEN_INTERVAL_MS) {
        EXPECT_EQ(device_link_writing(*link), false);
        service(at);
    }
    EXPECT_EQ(port().open_calls, 5U);
    EXPECT_EQ(link->state, LineState::OPEN);
    EXPECT_EQ(fake::told, "lost read 5\nstranger COM9 0403:6001 A10KXYZ / 1a86:7523\nwaiting COM9 no-port 2\n"
                          "opened /dev/ttyUSB3 115200 8 0 0\n");

    fake::told.clear();
    PortOpenResult unchecked = opened();
    unchecked.unchecked = true;
    port().opens = std::vector<PortOpenResult>{stranger("none"), unchecked};
    port().open_calls = 0;
    device_link_lost(*link, 10000, 5);
    service(10000);
    service(10000 + REOPEN_INTERVAL_MS);
    EXPECT_EQ(fake::told, "lost read 5\nstranger COM9 0403:6001 A10KXYZ / none\nopened COM9 115200 8 0 0 unchecked\n");
}

// A noisy line, for a minute, the port handing up a few errors with every read: the first said at
// once, the rest added up and said at most every REPORT_PACE_MS, each also in the record, and
// every error counted in the lines said.
TEST_F(DeviceLinkTest, LineErrorsAreSaidInABoundedNumberOfLinesAndRecorded)
{
    constexpr std::uint64_t DURATION_MS = 60000;
    constexpr std::uint64_t STEP_MS = 10;
    LineErrors each;
    each.overrun = 1;
    each.framing = 2;
    unsigned long handed = 0;
    for (std::uint64_t at = 0; at < DURATION_MS; at += STEP_MS) {
        device_link_line_errors(*link, at, each);
        device_link_line_errors(*link, at, LineErrors{});  // a read with none says nothing
        handed += 3;
        service(at);
    }
    service(DURATION_MS + REPORT_PACE_MS);
    EXPECT_EQ(fake::told.rfind("line-errors 1 0 2 0 0\n", 0), 0U) << fake::told;
    const std::size_t lines = told_lines("line-errors");
    EXPECT_LE(lines, DURATION_MS / REPORT_PACE_MS + 2) << fake::told;
    EXPECT_EQ(told_lines(""), lines) << "nothing else is said: " << fake::told;
    unsigned long said = 0;
    std::size_t recorded = 0;
    for (const RecordedEvent& r : fake::events) {
        if (r.event.kind == LinkEventKind::LINE_ERRORS) {
            said += line_errors_total(r.event.line_errors);
            ++recorded;
        }
    }
    EXPECT_EQ(recorded, lines);
    EXPECT_EQ(said, handed);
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
