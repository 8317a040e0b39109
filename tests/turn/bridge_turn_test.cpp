// The bridge as one value, driven a turn at a time from the test's own thread: made, bound, its
// port opened on a pseudo-terminal, then turned until what the test sent has come through. The
// channels are the real ones (a pty as the device, UDP on 127.0.0.1 as the controller, a pipe as
// the console); the test holds the machine's lock of the fixed ports for its whole run.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <vector>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge.h"
#include "app/notices.h"
#include "channels/console_output.h"
#include "link/link.h"
#include "link/turn_bounds.h"
#include "ports_lock.h"
#include "rig.h"

namespace {

using rig::Clock;

// How long a test may take at most: then SIGALRM, which the bridge takes as a request to end, so
// that a turn that waits for what never comes returns instead of holding the test.
constexpr unsigned PATIENCE_SECONDS = 10;

// The most turns a test drives before it gives up: each turn waits for something to do, so a
// bridge that serves what came needs one or two.
constexpr int TURNS_MAX = 50;

class OneBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bridge's console output goes to /dev/null (the alerts of a backlog are hundreds of
        // lines), opened while that is standard output; the test's own output stays where it was.
        static const bool output_opened = [] {
            std::fflush(stdout);
            const int saved = dup(STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            (void)dup2(null, STDOUT_FILENO);
            console_output_open(console_drop_notice, ConsolePriority::WARNING, nullptr);
            (void)dup2(saved, STDOUT_FILENO);
            (void)close(null);
            (void)close(saved);
            return true;
        }();
        (void)output_opened;
        (void)alarm(PATIENCE_SECONDS);
        std::string error;
        ASSERT_TRUE(device.open(error)) << error;
        // Room for every alert of a turn that routes a full read of them.
        ASSERT_TRUE(controller.open(rig::ControllerMode{false, true}, error)) << error;
        // The console: a pipe the test holds, that carries nothing.
        ASSERT_EQ(pipe(console), 0);
        ASSERT_GE(saved_input = dup(STDIN_FILENO), 0);
        ASSERT_EQ(dup2(console[0], STDIN_FILENO), STDIN_FILENO);
        ASSERT_TRUE(bridge_bind(*bridge, CONTROLLER_LISTEN_PORT, CONTROLLER_REPLY_PORT));
        const PortOpenResult opened = bridge_open_port(*bridge, device.slave_path().c_str(), LineOptions{});
        ASSERT_EQ(opened.step, PortOpenStep::OPENED) << opened.error;
        bridge_serve(*bridge);
    }

    void TearDown() override
    {
        (void)alarm(0);
        bridge_end(*bridge, 0, 0);
        (void)dup2(saved_input, STDIN_FILENO);
        (void)close(saved_input);
        (void)close(console[0]);
        (void)close(console[1]);
    }

    // Turns the bridge until `done` says so, at most TURNS_MAX turns; false when it never did.
    template <typename Done>
    bool turn_until(Done done)
    {
        for (int turn = 0; turn < TURNS_MAX; ++turn) {
            if (done()) {
                return true;
            }
            if (bridge_turn(*bridge) != TurnEnd::RUNNING) {
                return false;
            }
        }
        return done();
    }

    // Sends the datagram that carries `content`, its checksum in front.
    void send(std::initializer_list<std::uint8_t> content) const
    {
        std::uint8_t datagram[8] = {};
        const std::size_t length = build_datagram(content.begin(), content.size(), datagram);
        ASSERT_TRUE(controller.send(datagram, length));
    }

    const ports_lock::Holding ports{std::chrono::seconds(900)};
    rig::Pty device;
    rig::ControllerSocket controller;
    int console[2] = {-1, -1};
    int saved_input = -1;
    // Off the stack, as the program keeps it.
    std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>();
};

TEST_F(OneBridge, ADatagramIsOnTheLineAfterTheTurnThatReceivedIt)
{
    send({OP_SET, 0x00, 0x01, 0x77});
    std::uint8_t frame[4] = {};
    std::size_t got = 0;
    ASSERT_TRUE(turn_until([&] {
        got += device.read(frame + got, sizeof frame - got, Clock::now());
        return got == sizeof frame;
    }));
    EXPECT_EQ(frame[0], OP_SET);
    EXPECT_EQ(frame[3], 0x77);
}

TEST_F(OneBridge, TheDeviceAnswerToARead)
{
    send({OP_READ, 0x00, 0x00});
    std::uint8_t frame[3] = {};
    std::size_t got = 0;
    ASSERT_TRUE(turn_until([&] {
        got += device.read(frame + got, sizeof frame - got, Clock::now());
        return got == sizeof frame;
    }));
    const std::uint8_t answer = 0x07;
    ASSERT_EQ(write(device.fd(), &answer, 1), 1);
    std::uint8_t reply[REPLY_DATAGRAM_SIZE + 1] = {};
    long length = -1;
    ASSERT_TRUE(turn_until([&] {
        length = controller.receive(reply, sizeof reply);
        return length >= 0;
    }));
    ASSERT_EQ(static_cast<std::size_t>(length), REPLY_DATAGRAM_SIZE);
    EXPECT_EQ(reply[1], answer);
}

// A backlog on both links: the device's alerts and the controller's datagrams wait in the pty and
// at the socket before the first turn. Each link is served up to its share of a turn, so that
// neither waits behind the other's whole bound.
struct Backlog {
    const char* name;
    bool read_first;             // the first datagram is a read, which waits for the device's backlog
    std::size_t device_turn[2];  // device bytes routed by each of the first two turns
};

void PrintTo(const Backlog& c, std::ostream* os)
{
    *os << c.name;
}

class Backlogged : public OneBridge, public ::testing::WithParamInterface<Backlog> {
protected:
    // The alerts that have reached the controller since the last count.
    std::size_t alerts_sent() const
    {
        std::size_t count = 0;
        std::uint8_t datagram[LINK_BUFFER_SIZE];
        while (controller.receive(datagram, sizeof datagram) >= 0) {
            count += datagram[1] == ALERT_BYTE ? 1 : 0;
        }
        return count;
    }
};

TEST_P(Backlogged, EachLinkIsServedItsShareOfATurn)
{
    const Backlog& c = GetParam();
    constexpr std::size_t ALERTS = 4 * DEVICE_BYTES_PER_TURN;
    constexpr std::size_t DATAGRAMS = 4 * DATAGRAMS_PER_TURN;
    const std::vector<std::uint8_t> alerts(ALERTS, ALERT_BYTE);
    std::string error;
    ASSERT_TRUE(rig::write_all(device.fd(), alerts.data(), alerts.size(), std::chrono::milliseconds(1000), error)) << error;
    for (std::size_t i = 0; i < DATAGRAMS; ++i) {
        if (i == 0 && c.read_first) {
            send({OP_READ, 0x00, 0x00});
        } else {
            send({OP_SET, 0x00, 0x01, static_cast<std::uint8_t>(i)});
        }
    }
    for (const std::size_t routed : c.device_turn) {
        ASSERT_EQ(bridge_turn(*bridge), TurnEnd::RUNNING);
        EXPECT_EQ(alerts_sent(), routed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Turn, Backlogged,
    ::testing::Values(
        // The controller found behind by the first turn: the device's next turn is its share.
        Backlog{"sets", false, {DEVICE_BYTES_PER_TURN, DEVICE_BYTES_BESIDE_BACKLOG}},
        // The datagrams are kept back for the device's backlog: it is served its whole bound.
        Backlog{"a_read_then_sets", true, {DEVICE_BYTES_PER_TURN, DEVICE_BYTES_PER_TURN}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
