// The links' traffic: what the controller and the device send each other through the bridge,
// what it prints or reports instead, datagrams held back from a stopped bridge and the system's
// drops at its socket, backlogs of the device's bytes, a controller read its device never
// answers, and reads sent back to back.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "link/turn_bounds.h"
#include "fixtures.h"
#include "proc_counters.h"

namespace e2e {
namespace {

TEST_F(Running, ControllerReadEndToEnd)
{
    read_round_trip();
    ASSERT_FALSE(HasFatalFailure());
    // The reply was forwarded, not printed.
    EXPECT_EQ(bridge->output(), startup_text());
}

TEST_F(Running, AlertIsAnnouncedAndForwarded)
{
    device->write({0x02});
    const auto alert = controller->receive(launch().patience);
    ASSERT_TRUE(alert);
    EXPECT_EQ(hex(*alert), hex({0xB9, 0x02}));
    EXPECT_TRUE(bridge->wait_for("Alert!!!\n", launch().patience)) << bridge->output();
}

TEST_F(Running, OtherDeviceBytesArePrintedOnly)
{
    device->write({0x07});
    EXPECT_TRUE(bridge->wait_for(startup_text() + PRINTED_7, launch().patience)) << bridge->output();
    EXPECT_FALSE(controller->receive(quiet()));
}

TEST_F(Running, DatagramsThatCarryNoFrameAreReported)
{
    struct Case {
        Bytes datagram;
        std::string message;
    };
    const Case cases[] = {
        {{0xA5, 0x01}, "Recieved wrong CRC, calculated: df, recieved: a5\n"},
        {{}, "Dropped a datagram with no operation byte\n"},
        {Bytes(1100, 0x00), "Dropped a datagram of more than 1024 bytes\n"},
    };
    for (const Case& c : cases) {
        controller->send(c.datagram);
        EXPECT_TRUE(bridge->wait_for(c.message, launch().patience)) << hex(c.datagram) << bridge->output();
    }
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
    // Still serving.
    controller_read();
}

TEST_F(Running, SetAndAFramesReachTheLine)
{
    controller->send({0xE0, 0x00, 0x02, 0x0B, 0x64});
    EXPECT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x02, 0x0B, 0x64}));
    controller->send({0xB9, 0x02});
    EXPECT_EQ(hex(device->read(1, launch().patience)), hex({0x02}));
}

// A terminal's defaults would edit lines, translate CR and NL and take XON/XOFF.
TEST_F(Running, EveryByteValuePassesBothWays)
{
    Bytes expected;
    for (unsigned value = 0; value < 256; ++value) {
        const Bytes frame{0x00, 0x01, 0x05, static_cast<std::uint8_t>(value)};
        controller->send(datagram(frame));
        expected.insert(expected.end(), frame.begin(), frame.end());
        if (value % 32 == 31) {
            // Keep the socket's queue short.
            const Bytes got = device->read(expected.size(), launch().patience);
            ASSERT_EQ(hex(got), hex(expected));
            expected.clear();
        }
    }
    for (unsigned value = 0; value < 256; ++value) {
        controller_read();
        device->write({static_cast<std::uint8_t>(value)});
        if (value == 2) {
            // An alert, forwarded as such; the read stays pending for the next byte.
            const auto alert = controller->receive(launch().patience);
            ASSERT_TRUE(alert);
            EXPECT_EQ(hex(*alert), hex(datagram({0x02})));
            device->write({0x03});
            const auto reply = controller->receive(launch().patience);
            ASSERT_TRUE(reply);
            EXPECT_EQ(hex(*reply), hex(datagram({0x03})));
            continue;
        }
        const auto reply = controller->receive(launch().patience);
        ASSERT_TRUE(reply) << value;
        EXPECT_EQ(hex(*reply), hex(datagram({static_cast<std::uint8_t>(value)}))) << value;
    }
}

TEST_F(Running, DeviceByteIsServedBeforeTheDatagramOfTheSameTurn)
{
    ASSERT_EQ(kill(bridge->pid(), SIGSTOP), 0);
    // The byte goes first: the pty passes it on to the line within microseconds, long before
    // the datagram shows in the stopped bridge's socket queue, which is what is waited for.
    device->write({0x07});
    controller->send({0xA5, 0x01});
    const bool queued = socket_queue_holds_some(launch().patience);
    ASSERT_EQ(kill(bridge->pid(), SIGCONT), 0);
    ASSERT_TRUE(queued) << "the datagram never reached the bridge's socket";
    const std::string crc = "Recieved wrong CRC, calculated: df, recieved: a5\n";
    ASSERT_TRUE(bridge->wait_for(crc, launch().patience)) << bridge->output();
    EXPECT_EQ(bridge->output(), startup_text() + PRINTED_7 + crc);
}

// A bridge stopped by a signal (as a debugger or an overloaded machine stops it) takes nothing in
// meanwhile; the ways to it stay open. True once it is seen stopped.
bool stop_bridge(Bridge& bridge)
{
    if (kill(bridge.pid(), SIGSTOP) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + launch().patience;
    while (!bridge.stopped()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

// The counts N of the console's lines "Dropped N datagrams from the controller: <reason>\n".
std::vector<unsigned long> datagrams_said_dropped(const std::string& out, const std::string& reason)
{
    const std::string head = "Dropped ";
    const std::string tail = " datagrams from the controller: " + reason + "\n";
    std::vector<unsigned long> counts;
    for (std::size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + tail.size())) {
        const std::size_t line_start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
        const std::string line = out.substr(line_start, at - line_start);
        EXPECT_EQ(line.rfind(head, 0), 0U) << line;
        counts.push_back(line.rfind(head, 0) == 0 ? std::stoul(line.substr(head.size())) : 0);
    }
    return counts;
}

const std::string TOO_OLD_REASON = "they waited more than 1000 ms";
const std::string LOST_REASON = "the bridge did not take them in time";

// Datagrams held back from a stopped bridge. Either a fixed number, whatever the machine's
// receive buffer limit makes of it, or as many as it takes for the system to drop some at the
// socket (its buffer is then full), so that both ways a datagram is lost are seen on any machine.
struct HeldBack {
    const char* name;
    std::size_t count;               // a fixed number (0: until the system drops some)
};

void PrintTo(const HeldBack& c, std::ostream* os)
{
    *os << c.name;
}

// The most a socket's receive buffer may be given (net.core.rmem_max), as the system says it.
std::string receive_buffer_limit()
{
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    std::string value;
    std::getline(limit, value);
    return value;
}

class TracedWhileStopped : public Traced, public ::testing::WithParamInterface<HeldBack> {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "the Windows build's socket does not tell when a datagram arrived, and what it "
                            "dropped is the system's count (TracedAndStopped)";
        }
        // A parameter's test name holds a '/', which a file name may not.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        file = test_file(name + ".trace");
        start(recorded_console(), {"--trace", file.for_bridge});
    }
};

// Set frames sent to a stopped bridge and left waiting there longer than a frame may: once it goes
// on, none of them reaches the device. Each was dropped one of two ways, and the console and the
// trace say how many each way, once: too old (the socket's receive time), or dropped by the system
// for want of room at the socket (its drop count, which the next datagram taken in carries).
TEST_P(TracedWhileStopped, DatagramsThatWaitedTooLongAreDroppedAndCounted)
{
    const HeldBack& c = GetParam();
    const long system_before = proc::udp_socket_drops(CONTROLLER_LISTEN_PORT);
    ASSERT_GE(system_before, 0);
    ASSERT_TRUE(stop_bridge(*bridge)) << "the bridge did not stop";
    std::size_t sent = 0;
    const auto system_dropped = [&] { return proc::udp_socket_drops(CONTROLLER_LISTEN_PORT) - system_before; };
    constexpr std::size_t SEND_BOUND = 1000000;
    while (c.count != 0 ? sent < c.count : (system_dropped() == 0 && sent < SEND_BOUND)) {
        for (std::size_t i = 0; i < 100 && (c.count == 0 || sent < c.count); ++i, ++sent) {
            controller->send(datagram({0x00, static_cast<std::uint8_t>(sent >> 16),
                                       static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)}));
        }
    }
    // What is tested is their age: a turn of the wall clock, not a wait for the bridge.
    usleep(1300000);
    const long by_system = system_dropped();
    ASSERT_EQ(kill(bridge->pid(), SIGCONT), 0);
    ASSERT_LT(sent, SEND_BOUND) << "the system dropped none of " << sent;
    ASSERT_LT(static_cast<std::size_t>(by_system), sent);
    std::printf("%zu datagrams held back from a stopped bridge; the system dropped %ld (net.core.rmem_max %s)\n",
                sent, by_system, receive_buffer_limit().c_str());
    std::fflush(stdout);

    ASSERT_TRUE(bridge->wait_for(TOO_OLD_REASON + "\n", launch().patience)) << bridge->output();
    EXPECT_EQ(hex(device->drain(quiet())), hex({})) << "a datagram that waited too long reached the device";
    // A fresh read is served as ever; it carries the system's count of drops, if any.
    read_round_trip();
    if (by_system > 0) {
        EXPECT_TRUE(bridge->wait_for(LOST_REASON + "\n", launch().patience)) << bridge->output();
    }
    barrier(1);
    end_by_request(*bridge);

    const std::string& out = bridge->output();
    const std::vector<unsigned long> too_old = datagrams_said_dropped(out, TOO_OLD_REASON);
    const std::vector<unsigned long> lost = datagrams_said_dropped(out, LOST_REASON);
    ASSERT_EQ(too_old.size(), 1U) << out;
    EXPECT_LE(lost.size(), 1U) << out;
    const unsigned long said_lost = lost.empty() ? 0 : lost[0];
    EXPECT_EQ(too_old[0] + said_lost, sent) << out;
    EXPECT_EQ(said_lost, static_cast<unsigned long>(by_system)) << out;

    const std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    unsigned long waited_lines = 0;
    unsigned long system_lines = 0;
    unsigned long traced_lost = 0;
    for (const std::string& event : events) {
        const std::size_t note = event.find(" waited too long: ");
        if (event.rfind("ctl-x ", 0) == 0 && note != std::string::npos) {
            ++waited_lines;
            EXPECT_GT(std::stol(event.substr(note + std::string(" waited too long: ").size())), 1000L) << event;
            EXPECT_TRUE(event.ends_with(" ms")) << event;
        } else if (event.rfind("sock-x - ", 0) == 0) {
            ++system_lines;
            EXPECT_TRUE(event.ends_with(" datagrams dropped by the system")) << event;
            traced_lost += std::stoul(event.substr(std::string("sock-x - ").size()));
        }
        if (event.rfind("ctl>dev ", 0) == 0) {
            EXPECT_TRUE(event == "ctl>dev 01 00 00 read L A" || event == "ctl>dev 00 01 00 01 set R A 1")
                << "forwarded: " << event;
        }
    }
    EXPECT_EQ(waited_lines, too_old[0]);
    EXPECT_EQ(traced_lost, said_lost);
    EXPECT_LE(system_lines, 1U);
    EXPECT_EQ(waited_lines + traced_lost, sent);
    EXPECT_TRUE(events.back().ends_with("; datagrams that waited too long " + std::to_string(waited_lines) +
                                        ", dropped by the system " + std::to_string(traced_lost)))
        << events.back();
}

INSTANTIATE_TEST_SUITE_P(Bridge, TracedWhileStopped,
                         ::testing::Values(HeldBack{"a_thousand", 1000}, HeldBack{"more_than_the_socket_holds", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bridge that keeps a trace, stopped and continued by POSIX signals (under wine too: the
// Windows build is a Linux process there, and its socket's queue fills while it is stopped).
using TracedAndStopped = Traced;

// What the Windows build says of the drops at its socket: the system's count of every socket's
// drops while the bridge's had a backlog.
const std::string SYSTEM_LOST_HEAD = "The system dropped ";
const std::string SYSTEM_LOST_TAIL =
    " datagrams while the bridge did not take the controller's in time (its count for every program)\n";

// The counts N of the console's lines SYSTEM_LOST_HEAD N SYSTEM_LOST_TAIL.
std::vector<unsigned long> system_said_dropped(const std::string& out)
{
    std::vector<unsigned long> counts;
    for (std::size_t at = out.find(SYSTEM_LOST_TAIL); at != std::string::npos;
         at = out.find(SYSTEM_LOST_TAIL, at + SYSTEM_LOST_TAIL.size())) {
        const std::size_t line_start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
        const std::string line = out.substr(line_start, at - line_start);
        EXPECT_EQ(line.rfind(SYSTEM_LOST_HEAD, 0), 0U) << line;
        counts.push_back(line.rfind(SYSTEM_LOST_HEAD, 0) == 0 ? std::stoul(line.substr(SYSTEM_LOST_HEAD.size())) : 0);
    }
    return counts;
}

// A burst past the room of a stopped bridge's socket, and then nothing: the system drops the
// burst's tail, and no datagram queued after the drops carries their count. Once the bridge goes
// on it says them all the same, within a moment and with the controller silent: as many as the
// system counts at the socket, on the console's one line and in the trace.
TEST_F(TracedAndStopped, DropsAtTheTailOfABurstAreSaidWithTheControllerSilent)
{
    // The longest the console may take to say them once the bridge goes on.
    constexpr Millis SAID_WITHIN{2000};
    // Sent on once the system has dropped one, all of them dropped at the tail (the socket is
    // full, and nothing is taken from it), so that no datagram after them tells of them.
    constexpr std::size_t PAST_THE_FIRST_DROP = 100;
    constexpr std::size_t SEND_BOUND = 1000000;
    // An operation the bridge ignores: each is only traced, so that nothing of the burst reaches
    // the device or the console, and all the console says is the drops.
    const Bytes ignored = datagram({0x07});
    const long system_before = proc::udp_socket_drops(CONTROLLER_LISTEN_PORT);
    ASSERT_GE(system_before, 0);
    const long machine_before = proc::udp_counter("InErrors");
    const auto system_dropped = [&] { return proc::udp_socket_drops(CONTROLLER_LISTEN_PORT) - system_before; };
    ASSERT_TRUE(stop_bridge(*bridge)) << "the bridge did not stop";
    std::size_t sent = 0;
    while (system_dropped() == 0 && sent < SEND_BOUND) {
        for (std::size_t i = 0; i < 100; ++i, ++sent) {
            controller->send(ignored);
        }
    }
    for (std::size_t i = 0; i < PAST_THE_FIRST_DROP; ++i, ++sent) {
        controller->send(ignored);
    }
    const long by_system = system_dropped();
    ASSERT_EQ(kill(bridge->pid(), SIGCONT), 0);
    // Under wine the system's count is read once a second at most, and each datagram costs a
    // round trip to wine's server: the burst takes longer to work off there.
    const bool wine = launch().wine;
    const std::string said_text = wine ? SYSTEM_LOST_TAIL : LOST_REASON + "\n";
    const bool said = bridge->wait_for(said_text, wine ? launch().patience : SAID_WITHIN);
    ASSERT_LT(sent, SEND_BOUND) << "the system dropped none of " << sent;
    std::printf("%zu datagrams sent to a stopped bridge, then none; the system dropped %ld (net.core.rmem_max %s)\n",
                sent, by_system, receive_buffer_limit().c_str());
    std::fflush(stdout);
    ASSERT_GE(by_system, static_cast<long>(PAST_THE_FIRST_DROP));
    ASSERT_TRUE(said) << "not said within " << SAID_WITHIN.count() << " ms of " << by_system << " dropped\n"
                      << bridge->output();
    EXPECT_EQ(system_dropped(), by_system) << "the system dropped more once the bridge went on";
    const std::vector<unsigned long> lost =
        wine ? system_said_dropped(bridge->output()) : datagrams_said_dropped(bridge->output(), LOST_REASON);
    ASSERT_EQ(lost.size(), 1U) << bridge->output();
    if (wine) {
        // The system's count holds this socket's drops, and no more than all the machine's since
        // the bridge last read it (at its start, just before).
        EXPECT_GE(lost[0], static_cast<unsigned long>(by_system)) << bridge->output();
        EXPECT_LE(lost[0], static_cast<unsigned long>(proc::udp_counter("InErrors") - machine_before))
            << bridge->output();
        EXPECT_EQ(datagrams_said_dropped(bridge->output(), LOST_REASON).size(), 0U) << bridge->output();
    } else {
        EXPECT_EQ(lost[0], static_cast<unsigned long>(by_system)) << bridge->output();
        // Its backlog taken and its drops said, it sleeps in its wait again: no look at the
        // socket is owed any more.
        const pid_t pid = bridge->pid();
        const auto deadline = std::chrono::steady_clock::now() + launch().patience;
        while (!(proc::state(pid) == 'S' && proc::wait_channel(pid).find("poll") != std::string::npos) &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        EXPECT_NE(proc::wait_channel(pid).find("poll"), std::string::npos)
            << "not asleep in its wait but in " << proc::wait_channel(pid);
    }

    ASSERT_TRUE(socket_queue_empty(launch().patience)) << "the bridge stopped taking datagrams in";
    barrier(1);
    end_by_request(*bridge);
    EXPECT_EQ(wine ? system_said_dropped(bridge->output()).size()
                   : datagrams_said_dropped(bridge->output(), LOST_REASON).size(),
              1U)
        << bridge->output();
    const std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    unsigned long ignored_lines = 0;
    unsigned long traced_lost = 0;
    for (const std::string& event : events) {
        if (event.rfind("ctl-x ", 0) == 0) {
            EXPECT_NE(event.find(" operation ignored: "), std::string::npos) << event;
            ++ignored_lines;
        } else if (event.rfind("sock-x - ", 0) == 0) {
            EXPECT_TRUE(event.ends_with(" datagrams dropped by the system")) << event;
            traced_lost += std::stoul(event.substr(std::string("sock-x - ").size()));
        }
    }
    EXPECT_EQ(traced_lost, lost[0]);
    EXPECT_EQ(ignored_lines + static_cast<unsigned long>(by_system), sent);
    EXPECT_TRUE(events.back().ends_with(", dropped by the system " + std::to_string(traced_lost))) << events.back();
}

// A controller read is answered by the first device byte after those already waiting when it
// came, however many wait: the bridge reads the device in turns of a bounded size (512), and a
// read must not be sent on while bytes before it are still to be read, or one of them would be
// taken for its reply. The bridge is stopped while the device's bytes and then the read come, so
// that all of them wait for it at once.
class Backlogged : public Traced {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "POSIX signals stop the Linux build only; wine's server goes on serving the Windows "
                            "build's port and socket";
        }
        Traced::SetUp();
    }

    // For each of `sizes`, that many printed bytes and then a read wait for the bridge; the read
    // must reach the device, and its answer the controller, and the trace show every byte of the
    // backlog printed before the read went on.
    void reads_are_answered_after(const std::vector<std::size_t>& sizes);
};

void Backlogged::reads_are_answered_after(const std::vector<std::size_t>& sizes)
{
    const Bytes read_frame{0x01, 0x00, 0x00};
    const Bytes answer{0x09};  // not a byte of the backlog (07), nor the alert byte
    std::vector<std::string> expected;
    for (const std::size_t size : sizes) {
        ASSERT_TRUE(stop_bridge(*bridge)) << size << ": the bridge did not stop";
        device->write(Bytes(size, 0x07));
        // All of them on the bridge's side of the line before the read is sent.
        const auto deadline = std::chrono::steady_clock::now() + launch().patience;
        long waiting = device->waiting_for_bridge();
        while (waiting >= 0 && static_cast<std::size_t>(waiting) < size &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
            waiting = device->waiting_for_bridge();
        }
        if (waiting >= 0) {
            ASSERT_EQ(static_cast<std::size_t>(waiting), size) << "the line does not hold the bytes at once";
        }
        controller->send({0xDF, 0x01, 0x00, 0x00});
        const bool queued = socket_queue_holds_some(launch().patience);
        ASSERT_EQ(kill(bridge->pid(), SIGCONT), 0);
        ASSERT_TRUE(queued) << size << ": the read never reached the bridge's socket";

        // Read what is printed meanwhile, so that the console keeps up with the backlog.
        Bytes at_device;
        const auto until = std::chrono::steady_clock::now() + launch().patience;
        while (at_device.size() < read_frame.size() && std::chrono::steady_clock::now() < until) {
            (void)bridge->output();
            const Bytes got = device->read(read_frame.size() - at_device.size(), Millis(10));
            at_device.insert(at_device.end(), got.begin(), got.end());
        }
        ASSERT_EQ(hex(at_device), hex(read_frame)) << "behind " << size << " bytes: the read never reached the device";
        device->write(answer);
        const auto reply = controller->receive(launch().patience);
        ASSERT_TRUE(reply) << size << ": the read went unanswered";
        EXPECT_EQ(hex(*reply), hex(datagram(answer))) << size << ": a byte of the backlog was taken for the reply";
        expected.insert(expected.end(), size, "dev>op 07");
        expected.push_back("ctl>dev 01 00 00 read L A");
        expected.push_back("dev>ctl " + trace_hex(datagram(answer)) + " reply");
    }
    EXPECT_FALSE(controller->receive(quiet())) << "more sent to the controller than the replies";
    barrier(1);
    expected.emplace_back("ctl>dev 00 01 00 01 set R A 1");
    end_by_request(*bridge);

    // Every byte of the backlogs printed, each before its read went to the device.
    std::vector<std::string> events;
    for (const std::string& event : printed_one_a_line(events_of(lines_of(file.path)))) {
        // The console may have dropped text of a backlog, which the trace still has in full.
        if (event.rfind("con-x ", 0) != 0) {
            events.push_back(event);
        }
    }
    ASSERT_FALSE(events.empty()) << file.path;
    events.pop_back();  // the end line
    EXPECT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < std::min(events.size(), expected.size()); ++i) {
        if (events[i] != expected[i]) {
            ADD_FAILURE() << "trace line " << i + 1 << ": " << events[i] << " where " << expected[i] << " was due";
            break;
        }
    }
}

// Less than a turn's bound, one more than it (the read waits one turn), and many turns' worth;
// and exactly one or two turns' bounds, where the last turn that reads the device reads a full
// bound, so the read is kept for a next turn that nothing else makes ready: a kept datagram must
// make the next wait only look.
TEST_F(Backlogged, AReadIsAnsweredByTheByteAfterThoseWaitingBeforeIt)
{
    reads_are_answered_after({1, 511, 512, 513, 1024, 4000});
}

// A controller read that its device never answers ends once it has waited READ_ANSWER_BOUND_MS
// (its end is in the trace, which goes with the console's output here): a read typed at the
// console after that has its answer printed, and the controller is sent nothing.
TEST(ControllerReadBound, AReadTypedAfterAnUnansweredOneHasItsAnswerPrinted)
{
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(recorded_console(), {}, {"--trace", "-"});
    // Not the start-up text whole: under wine the trace's header may come inside it.
    ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << bridge.output();
    if (launch().wine) {
        ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    }
    controller.send({0xDF, 0x01, 0x00, 0x00});
    ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00}));

    const std::string expired = " read-x 01 00 00 read L A, no answer in ";
    ASSERT_TRUE(bridge.wait_for(expired, launch().patience)) << bridge.output();
    // (Under wine the trace's line ends are the C runtime's "\r\n".)
    ASSERT_TRUE(bridge.wait_for(" ms", launch().patience)) << bridge.output();
    {
        const std::string& text = bridge.output();
        const std::size_t at = text.find(expired) + expired.size();
        const long waited = std::stol(text.substr(at, text.find(" ms", at) - at));
        EXPECT_GT(waited, static_cast<long>(READ_ANSWER_BOUND_MS)) << text;
        EXPECT_LT(waited, static_cast<long>(READ_ANSWER_BOUND_MS) + launch().patience.count()) << text;
    }

    bridge.type("RHB\n");
    ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x02, 0x01}));
    device.write({0x07});
    EXPECT_TRUE(bridge.wait_for(PRINTED_7, launch().patience)) << bridge.output();
    EXPECT_TRUE(bridge.wait_for(" dev>op 07", launch().patience)) << bridge.output();
    EXPECT_FALSE(controller.receive(quiet())) << "the answer went to the controller";
    EXPECT_EQ(bridge.output().find(" dev>ctl "), std::string::npos) << bridge.output();
}

// Reads sent back to back, before the device answers any: every answer reaches the controller as
// its read's reply, in their order, and nothing is printed. The first `unanswered` reads are sent
// half a bound before the others and left unanswered by the device: each ends at its time, and
// the others, still waiting, have their own answers. The trace names the read each reply
// answered while more than one waited, and says nothing more of the last.
struct BackToBack {
    const char* name;
    std::size_t unanswered;
    Bytes answers;  // of the reads after those, in their order; none the alert byte
};

void PrintTo(const BackToBack& c, std::ostream* os)
{
    *os << c.name;
}

class ReadsBackToBack : public ::testing::TestWithParam<BackToBack> {};

TEST_P(ReadsBackToBack, EveryAnswerReachesTheControllerInOrder)
{
    const BackToBack& c = GetParam();
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(recorded_console(), {}, {"--trace", "-"});
    // Not the start-up text whole: under wine the trace's header may come inside it.
    ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << c.name << bridge.output();

    // Reads of L A, L B, L C... in turn, sent back to back and seen at the device together.
    std::uint8_t parameter = 0;
    const auto send_reads = [&](std::size_t count) {
        Bytes frames;
        for (std::size_t i = 0; i < count; ++i, ++parameter) {
            const Bytes frame{0x01, 0x00, parameter};
            controller.send(datagram(frame));
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        return hex(device.read(frames.size(), launch().patience)) == hex(frames);
    };
    if (c.unanswered > 0) {
        ASSERT_TRUE(send_reads(c.unanswered)) << c.name << ": the reads never reached the device";
        // Nothing for the controller while they wait; the reads after them wait from half a bound
        // later, and so are still waiting once these have ended.
        EXPECT_FALSE(controller.receive(Millis(READ_ANSWER_BOUND_MS / 2))) << c.name;
    }
    const std::uint8_t first_answered = parameter;
    ASSERT_TRUE(send_reads(c.answers.size())) << c.name << ": the reads never reached the device";
    if (c.unanswered > 0) {
        ASSERT_TRUE(bridge.wait_for_count(" read-x ", c.unanswered, launch().patience)) << c.name << bridge.output();
    }
    device.write(c.answers);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        const auto reply = controller.receive(launch().patience);
        ASSERT_TRUE(reply) << c.name << ": answer " << i + 1 << " never reached the controller";
        EXPECT_EQ(hex(*reply), hex(datagram({c.answers[i]}))) << c.name << ": answer " << i + 1;
    }
    EXPECT_FALSE(controller.receive(quiet())) << c.name << ": more sent to the controller than the answers";

    const std::string last = " dev>ctl " + trace_hex(datagram({c.answers.back()})) + " reply";
    ASSERT_TRUE(bridge.wait_for(last, launch().patience)) << c.name << bridge.output();
    const std::string text = bridge.output();
    EXPECT_EQ(text.find(" dev>op "), std::string::npos) << c.name << ": an answer was printed\n" << text;
    EXPECT_EQ(occurrences(text, " read-x "), c.unanswered) << c.name << text;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        const std::string line = " dev>ctl " + trace_hex(datagram({c.answers[i]})) + " reply";
        const std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << ": no trace line " << line << "\n" << text;
        std::string note = text.substr(at + line.size(), text.find('\n', at) - at - line.size());
        if (!note.empty() && note.back() == '\r') {
            note.pop_back();  // under wine the trace's line ends are the C runtime's
        }
        const std::size_t waiting = c.answers.size() - i;
        if (waiting == 1) {
            EXPECT_EQ(note, "") << c.name << ": the last read's reply, one read waiting";
            continue;
        }
        const std::string read = " to read L " + std::string(1, static_cast<char>('A' + first_answered + i)) + " after ";
        EXPECT_EQ(note.rfind(read, 0), 0U) << c.name << ": answer " << i + 1 << ": " << note;
        EXPECT_TRUE(note.ends_with(" ms, " + std::to_string(waiting - 1) + " more waiting"))
            << c.name << ": answer " << i + 1 << ": " << note;
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, ReadsBackToBack,
                         ::testing::Values(BackToBack{"two", 0, {0x07, 0x09}},
                                           BackToBack{"three", 0, {0x07, 0x09, 0x0B}},
                                           BackToBack{"the_first_of_three_expires", 1, {0x09, 0x0B}},
                                           BackToBack{"two_expire_then_two", 2, {0x09, 0x0B}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
