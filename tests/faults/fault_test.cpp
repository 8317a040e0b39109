// The bridge against peers that misbehave: a controller that floods it with a mix of good and
// bad datagrams, a controller that is not there, a second bridge on the same port. Each scenario
// prints what it measured (frames lost and where, CPU used). The device hanging up, port 8888
// taken and standard input closed are scenarios of the end-to-end suite.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "link/link_codes.h"
#include "proc_counters.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t OVERSIZED = 1100;

// Datagrams the kernel dropped at the bridge's socket (127.0.0.1:8888) for want of room in its
// receive buffer.
long socket_drops()
{
    return proc::udp_socket_drops(CONTROLLER_LISTEN_PORT);
}

// The machine's count of UDP receive-buffer errors, all sockets together.
long rcvbuf_errors()
{
    return proc::udp_counter("RcvbufErrors");
}

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// Datagram i of the mix, out of every ten: five set frames whose target, parameter and value
// bytes carry i (so each frame that reaches the device names the datagram it came from), three
// of the same with a wrong checksum, one empty, one of OVERSIZED bytes.
enum class Kind { VALID, BAD_CHECKSUM, EMPTY, OVERSIZED_DATAGRAM };

Kind kind_of(std::size_t i)
{
    const std::size_t slot = i % 10;
    if (slot < 5) {
        return Kind::VALID;
    }
    if (slot < 8) {
        return Kind::BAD_CHECKSUM;
    }
    return slot == 8 ? Kind::EMPTY : Kind::OVERSIZED_DATAGRAM;
}

Bytes mix_datagram(std::size_t i)
{
    const Bytes set{0x00, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i)};
    switch (kind_of(i)) {
    case Kind::VALID:
        return datagram(set);
    case Kind::BAD_CHECKSUM: {
        Bytes bad = datagram(set);
        bad[0] ^= 0x5A;
        return bad;
    }
    case Kind::EMPTY:
        return {};
    case Kind::OVERSIZED_DATAGRAM: {
        Bytes big = set;
        big.resize(OVERSIZED - 1, 0x33);
        return datagram(big);
    }
    }
    return {};
}

// Sent behind a flood once the bridge's socket queue is empty: when it reaches the device, the
// bridge has done with every datagram before it and printed what it had to say of them. Its
// index is past any the mix gives.
const Bytes SENTINEL_FRAME{0x00, 0xFF, 0xFF, 0xFF};

bool ends_with_sentinel(const Bytes& frames)
{
    return frames.size() >= 4 && frames.size() % 4 == 0 &&
           std::equal(SENTINEL_FRAME.begin(), SENTINEL_FRAME.end(), frames.end() - 4);
}

struct FloodFigures {
    std::size_t sent = 0;
    std::size_t valid = 0;
    std::size_t reached = 0;       // frames at the device
    std::size_t reported = 0;      // datagrams reported as dropped by the bridge
    unsigned long long console_dropped = 0;  // bytes of those reports the console dropped
    long kernel_drops = 0;         // at the bridge's socket
    long rcvbuf_errors = 0;        // the machine's, over the same time
    Millis cpu{0};
    double seconds = 0;            // sending
    double held_back = 0;          // of those, waiting for the bridge to catch up
    bool stalled = false;          // the bridge took nothing in for the whole patience
};

// A running bridge whose device side and console output are read continuously on threads of
// their own, so that neither a full terminal nor a full pipe slows it down.
class Flooded : public ::testing::Test, protected Rig {
protected:
    // Under wine the bridge's socket is a Linux socket too (wine's server holds it), so the
    // kernel's drop counts for 127.0.0.1:8888 are the Windows build's.
    void SetUp() override { start(); }

    // Sends `count` datagrams of the mix, `per_ms` of them each millisecond (0: as fast as
    // possible), then waits until the bridge has worked off what it received. With a `window`,
    // the sender also waits while that many datagrams are sent and not yet taken in (as the
    // frames at the device show), as a controller that keeps its requests in step does.
    FloodFigures flood(std::size_t count, std::size_t per_ms, std::size_t window = 0)
    {
        FloodFigures f;
        const long drops_before = socket_drops();
        const long errors_before = rcvbuf_errors();
        const Millis cpu_before = cpu_time(bridge->pid());
        std::atomic<bool> sending{true};
        std::atomic<bool> reading{true};
        std::atomic<long> last_taken{-1};  // the datagram of the last frame at the device
        Bytes at_device;
        // Reads until the sentinel frame has come, or nothing has for the patience once the
        // sending is over.
        std::thread reader([&] {
            Clock::time_point progress = Clock::now();
            while (!ends_with_sentinel(at_device)) {
                const bool sent_all = !sending.load();
                const Bytes got = device->read(4096, Millis(sent_all ? 100 : 1));
                if (!got.empty()) {
                    progress = Clock::now();
                } else if (sent_all && Clock::now() - progress > launch().patience) {
                    return;
                }
                at_device.insert(at_device.end(), got.begin(), got.end());
                if (at_device.size() >= 4) {
                    last_taken.store(frame_index(at_device, (at_device.size() / 4 - 1) * 4));
                }
            }
        });
        std::thread printer([&] {
            while (reading.load()) {
                (void)bridge->output();
                usleep(2000);
            }
        });

        const Clock::time_point start = Clock::now();
        Clock::time_point next = start;
        for (std::size_t i = 0; i < count; ++i) {
            if (per_ms != 0 && i % per_ms == 0) {
                std::this_thread::sleep_until(next);
                next += Millis(1);
            }
            if (window != 0 && !wait_for_room(i, window, last_taken, f)) {
                f.stalled = true;
                break;
            }
            controller->send(mix_datagram(i));
            f.valid += kind_of(i) == Kind::VALID ? 1U : 0U;
            f.sent = i + 1;
        }
        f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sending.store(false);
        // With the queue empty the sentinel cannot be dropped for want of room.
        EXPECT_TRUE(socket_queue_empty(launch().patience)) << "the bridge stopped taking datagrams in";
        controller->send(datagram(SENTINEL_FRAME));
        reader.join();
        reading.store(false);
        printer.join();
        EXPECT_TRUE(ends_with_sentinel(at_device)) << "the frame sent behind the rest never reached the device";
        if (ends_with_sentinel(at_device)) {
            at_device.resize(at_device.size() - SENTINEL_FRAME.size());
        }
        f.cpu = cpu_time(bridge->pid()) - cpu_before;
        f.kernel_drops = socket_drops() - drops_before;
        f.rcvbuf_errors = rcvbuf_errors() - errors_before;

        const std::string& printed = bridge->output();
        f.reported = count_of(printed, "Recieved wrong CRC") + count_of(printed, "no operation byte\n") +
                     count_of(printed, "of more than 1024 bytes\n");
        const std::string notice = "Console output stalled: ";
        for (std::size_t at = printed.find(notice); at != std::string::npos; at = printed.find(notice, at + 1)) {
            f.console_dropped += std::stoull(printed.substr(at + notice.size()));
        }

        // Every frame at the device is a valid datagram's, whole, once, in the order sent.
        EXPECT_EQ(at_device.size() % 4, 0U) << "a frame reached the device cut short";
        long previous = -1;
        for (std::size_t at = 0; at + 4 <= at_device.size(); at += 4) {
            const long i = frame_index(at_device, at);
            EXPECT_EQ(at_device[at], 0x00) << "at byte " << at;
            EXPECT_TRUE(i < static_cast<long>(f.sent) && kind_of(static_cast<std::size_t>(i)) == Kind::VALID)
                << "datagram " << i << " was not a valid frame";
            EXPECT_GT(i, previous) << "frames repeated or out of order";
            previous = i;
        }
        f.reached = at_device.size() / 4;
        return f;
    }

    // The datagram whose set frame starts at `at`.
    static long frame_index(const Bytes& frames, std::size_t at)
    {
        return (long{frames[at + 1]} << 16) | (long{frames[at + 2]} << 8) | frames[at + 3];
    }

    // Waits (at most the patience) until fewer than `window` datagrams before datagram `next`
    // are still to be taken in by the bridge.
    static bool wait_for_room(std::size_t next, std::size_t window, const std::atomic<long>& last_taken,
                              FloodFigures& f)
    {
        const auto in_flight = [&] { return static_cast<long>(next) - (last_taken.load() + 1); };
        if (in_flight() < static_cast<long>(window)) {
            return true;
        }
        const Clock::time_point since = Clock::now();
        long taken = last_taken.load();
        Clock::time_point progress = since;
        while (in_flight() >= static_cast<long>(window)) {
            if (last_taken.load() != taken) {
                taken = last_taken.load();
                progress = Clock::now();
            } else if (Clock::now() - progress > launch().patience) {
                return false;
            }
            usleep(100);
        }
        f.held_back += std::chrono::duration<double>(Clock::now() - since).count();
        return true;
    }

    // Each datagram the socket took in had exactly one effect: a frame or a report. A report
    // the console dropped, for want of a reader as fast as the bridge, is one of the bytes it
    // said it dropped: each report is a line of 42 to 49 bytes, so the bytes bound their number.
    static void every_datagram_accounted_for(const FloodFigures& f)
    {
        constexpr unsigned long long SHORTEST_REPORT = 42;
        constexpr unsigned long long LONGEST_REPORT = 49;
        const long unaccounted = static_cast<long>(f.sent) - static_cast<long>(f.reached + f.reported) - f.kernel_drops;
        ASSERT_GE(unaccounted, 0);
        const auto lost = static_cast<unsigned long long>(unaccounted);
        EXPECT_LE(lost * SHORTEST_REPORT, f.console_dropped);
        EXPECT_GE(lost * LONGEST_REPORT, f.console_dropped);
    }

    void report(const char* name, const FloodFigures& f) const
    {
        std::printf("%s: %zu datagrams (%zu valid) in %.2f s, %.0f a second\n"
                    "  frames at the device %zu, valid lost %zu; reported dropped by the bridge %zu\n"
                    "  dropped by the kernel at the bridge's socket %ld (machine's receive-buffer errors %ld)\n"
                    "  unaccounted %ld (bytes of reports the console dropped %llu); bridge CPU %lld ms;"
                    " sender held back %.2f s%s\n",
                    name, f.sent, f.valid, f.seconds, static_cast<double>(f.sent) / f.seconds, f.reached,
                    f.valid - f.reached, f.reported, f.kernel_drops, f.rcvbuf_errors,
                    static_cast<long>(f.sent) - static_cast<long>(f.reached + f.reported) - f.kernel_drops,
                    f.console_dropped, static_cast<long long>(f.cpu.count()), f.held_back,
                    f.stalled ? "; the bridge stopped taking datagrams in" : "");
        std::fflush(stdout);
    }

    // After it all, the bridge still runs and answers a fresh controller read.
    void answers_a_fresh_read()
    {
        ASSERT_FALSE(bridge->wait_exit(Millis(0))) << bridge->output().substr(0, 200);
        read_round_trip();
    }
};

TEST_F(Flooded, AsFastAsPossibleEveryLossIsTheKernels)
{
    const FloodFigures f = flood(100000, 0);
    report("flood", f);
    every_datagram_accounted_for(f);
    EXPECT_LE(static_cast<long>(f.valid - f.reached), f.kernel_drops);
    answers_a_fresh_read();
}

// The same mix paced at 20 000 a second, from a controller that also keeps no more than 32
// datagrams unanswered: far less than the socket's receive buffer holds, so that whatever the
// machine's load, the kernel has no cause to drop any, and every valid frame must arrive. On a
// quiet machine the window never holds the sender back; the figures say when it did.
TEST_F(Flooded, PacedAt20000ASecondNoValidFrameIsLost)
{
    const FloodFigures f = flood(40000, 20, 32);
    report("paced flood", f);
    EXPECT_FALSE(f.stalled);
    EXPECT_EQ(f.sent, 40000U);
    EXPECT_EQ(f.reached, f.valid);
    EXPECT_EQ(f.kernel_drops, 0);
    every_datagram_accounted_for(f);
    answers_a_fresh_read();
}

// A controller that sends a thousand datagrams a second, evenly, as a polling controller does, and
// never waits for the bridge: a bridge that does not keep pace makes the kernel drop them at its
// socket. The socket's receive buffer holds a couple of hundred of these, so only a bridge that
// falls that far behind (a fifth of a second) loses any.
TEST_F(Flooded, PacedAt1000ASecondEveryValidFrameArrives)
{
    const FloodFigures f = flood(2000, 1);
    report("paced at 1000/s", f);
    EXPECT_FALSE(f.stalled);
    EXPECT_EQ(f.sent, 2000U);
    EXPECT_EQ(f.reached, f.valid);
    EXPECT_EQ(f.kernel_drops, 0);
    every_datagram_accounted_for(f);
    answers_a_fresh_read();
}

// The device talks without pause, four times as fast as a line at 115 200 baud could: every byte
// is printed, in order, none lost or repeated. The rate is a figure, not a goal of the test. A pty
// has no baud rate, so the device paces itself: unpaced, it would hand the bridge device bytes
// faster than any console takes their text (some 45 bytes each), and the console would rightly
// drop some.
TEST_F(Flooded, EveryDeviceByteOfAStreamIsPrinted)
{
    constexpr std::size_t COUNT = 30000;
    constexpr std::size_t CHUNK = 100;
    constexpr double BYTES_PER_SECOND = 4 * 11520.0;
    const auto chunk_interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(CHUNK) / BYTES_PER_SECOND));
    // Any value but the alert byte, so that every one is printed and none is sent.
    const auto value_of = [](std::size_t i) { return static_cast<std::uint8_t>(3 + i % 250); };
    std::string expected = bridge->output();
    for (std::size_t i = 0; i < COUNT; ++i) {
        expected += "                     " + std::to_string(value_of(i)) + "                      ";
    }

    // The device writes on a thread of its own while this one reads what the bridge prints, as it
    // comes, so that a full pipe never holds the bridge back.
    const Clock::time_point start = Clock::now();
    std::thread line([&] {
        Clock::time_point next = start;
        for (std::size_t at = 0; at < COUNT; at += CHUNK) {
            Bytes chunk;
            for (std::size_t i = at; i < at + CHUNK; ++i) {
                chunk.push_back(value_of(i));
            }
            device->write(chunk);
            next += chunk_interval;
            std::this_thread::sleep_until(next);
        }
    });
    const bool whole = bridge->wait_for(expected, launch().patience * 3);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    line.join();
    const std::string& printed = bridge->output();
    std::printf("device stream: %zu bytes printed in %.2f s, %.0f bytes a second (sent at %.0f; the line carries "
                "11520)\n",
                COUNT, seconds, static_cast<double>(COUNT) / seconds, BYTES_PER_SECOND);
    std::fflush(stdout);
    const bool console_dropped = printed.find("Console output stalled") != std::string::npos;
    ASSERT_TRUE(whole) << (printed.size() < expected.size() ? "bytes lost, or not printed in time"
                                                            : "bytes repeated, out of order or altered")
                       << (console_dropped ? " (the console dropped output: read too slowly here)" : "");
    answers_a_fresh_read();
}

// Set frames at the bridge faster than it is ever asked to take them in the field, while the
// device says nothing or sends alerts as fast as its line carries them: every set reaches the
// device, or the console says how many did not, and every alert reaches the controller.
struct Load {
    const char* name;
    std::size_t sets;             // set datagrams, each its own frame at the device
    double sets_per_second;       // 0: all at once, as fast as the socket takes them
    std::size_t alerts;           // alert bytes from the device meanwhile, at the line's rate
    bool stopped = false;         // the bridge is stopped while the sets are sent, and goes on after
};

void PrintTo(const Load& c, std::ostream* os)
{
    *os << c.name;
}

// The bytes a line at 115 200 baud carries in a second; a pty has no rate, so the device paces
// its alerts to it, and the sets of the heaviest load fill it towards the device.
constexpr double LINE_BYTES_PER_SECOND = 11520.0;

// The counts N of the console's lines that begin `head` + N and go on with `tail`.
unsigned long said_count(const std::string& out, const std::string& head, const std::string& tail)
{
    unsigned long total = 0;
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + head.size())) {
        const std::size_t number = at + head.size();
        std::size_t end = number;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') {
            ++end;
        }
        if (end > number && out.compare(end, tail.size(), tail) == 0) {
            total += std::stoul(out.substr(number, end - number));
        }
    }
    return total;
}

class Loaded : public ::testing::TestWithParam<Load> {};

TEST_P(Loaded, EverySetReachesTheDeviceOrIsSaidAndEveryAlertIsSent)
{
    const Load& c = GetParam();
    Rig rig;
    rig.start(Console::PIPE, {}, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Device& device = *rig.device;
    Bridge& bridge = *rig.bridge;
    // The controller's own socket holds all the alerts of the run, so that one lost is the bridge's.
    rig::ControllerSocket controller;
    std::string error;
    ASSERT_TRUE(controller.open({true, true}, error)) << error;

    const long socket_drops_before = socket_drops();
    const long controller_drops_before = proc::udp_socket_drops(CONTROLLER_REPLY_PORT);
    const long machine_errors_before = proc::udp_counter("InErrors");
    const Millis cpu_before = cpu_time(bridge.pid());
    const Clock::time_point start = Clock::now();

    std::atomic<bool> sending{true};
    std::atomic<bool> printing{true};
    Bytes at_device;
    std::thread reader([&] {
        Clock::time_point progress = Clock::now();
        while (!ends_with_sentinel(at_device)) {
            const Bytes got = device.read(4096, Millis(sending.load() ? 1 : 100));
            if (!got.empty()) {
                progress = Clock::now();
                at_device.insert(at_device.end(), got.begin(), got.end());
            } else if (!sending.load() && Clock::now() - progress > launch().patience) {
                return;
            }
        }
    });
    std::thread printer([&] {
        while (printing.load()) {
            (void)bridge.output();
            usleep(1000);
        }
    });
    std::thread line([&] {
        constexpr std::size_t CHUNK = 64;
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(CHUNK) / LINE_BYTES_PER_SECOND));
        Clock::time_point next = start;
        for (std::size_t at = 0; at < c.alerts; at += CHUNK) {
            device.write(Bytes(std::min(CHUNK, c.alerts - at), ALERT_BYTE));
            next += interval;
            std::this_thread::sleep_until(next);
        }
    });

    if (c.stopped) {
        ASSERT_EQ(kill(bridge.pid(), SIGSTOP), 0);
        const Clock::time_point deadline = Clock::now() + launch().patience;
        while (!bridge.stopped() && Clock::now() < deadline) {
            usleep(1000);
        }
        ASSERT_TRUE(bridge.stopped()) << "the bridge did not stop";
    }
    const Bytes alert = datagram({ALERT_BYTE});
    std::size_t alerts = 0;
    std::size_t not_alerts = 0;
    const auto take_alerts = [&] {
        std::uint8_t got[LINK_BUFFER_SIZE];
        long length = 0;
        while ((length = controller.receive(got, sizeof got)) >= 0) {
            const bool is_alert = length == static_cast<long>(alert.size()) && std::equal(alert.begin(), alert.end(), got);
            (is_alert ? alerts : not_alerts) += 1;
        }
    };
    for (std::size_t i = 0; i < c.sets; ++i) {
        if (c.sets_per_second > 0) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                      static_cast<double>(i) / c.sets_per_second)));
        }
        const Bytes set = datagram({OP_SET, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(controller.send(set.data(), set.size()));
        take_alerts();
    }
    const double sending_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (c.stopped) {
        ASSERT_EQ(kill(bridge.pid(), SIGCONT), 0);
    }
    line.join();
    sending.store(false);
    // Once the socket is empty the sentinel cannot be dropped for want of room, and the bridge
    // has taken in every set before it.
    EXPECT_TRUE(socket_queue_empty(launch().patience)) << "the bridge stopped taking datagrams in";
    ASSERT_TRUE(controller.send(datagram(SENTINEL_FRAME).data(), datagram(SENTINEL_FRAME).size()));
    reader.join();
    Clock::time_point progress = Clock::now();
    while (alerts < c.alerts && Clock::now() - progress < launch().patience) {
        const std::size_t had = alerts;
        take_alerts();
        if (alerts != had) {
            progress = Clock::now();
        }
        usleep(1000);
    }
    printing.store(false);
    printer.join();
    const Millis cpu_used = cpu_time(bridge.pid()) - cpu_before;
    const long at_socket = socket_drops() - socket_drops_before;
    const long machine_errors = proc::udp_counter("InErrors") - machine_errors_before;
    ASSERT_TRUE(ends_with_sentinel(at_device)) << "the frame sent behind the rest never reached the device";
    at_device.resize(at_device.size() - SENTINEL_FRAME.size());

    // Every frame at the device is a set's, whole, once, in the order sent.
    ASSERT_EQ(at_device.size() % 4, 0U) << "a frame reached the device cut short";
    long previous = -1;
    for (std::size_t at = 0; at < at_device.size(); at += 4) {
        const long i = (long{at_device[at + 1]} << 16) | (long{at_device[at + 2]} << 8) | at_device[at + 3];
        ASSERT_EQ(at_device[at], OP_SET) << "at byte " << at;
        ASSERT_GT(i, previous) << "frames repeated or out of order";
        ASSERT_LT(i, static_cast<long>(c.sets));
        previous = i;
    }
    const std::size_t reached = at_device.size() / 4;
    unsigned long said_socket = 0;
    unsigned long said_system = 0;
    unsigned long said_old = 0;
    unsigned long said_line = 0;
    const auto read_said = [&](const std::string& out) {
        said_socket = said_count(out, "Dropped ", " datagrams from the controller: the bridge did not take them in time\n");
        said_system = said_count(out, "The system dropped ",
                                 " datagrams while the bridge did not take the controller's in time (its count for every program)\n");
        said_old = said_count(out, "Dropped ", " datagrams from the controller: they waited more than ");
        said_line = said_count(out, "Dropped ", " frames for the device: its line held them back\n");
        return reached + said_socket + said_system + said_old + said_line >= c.sets;
    };
    // What the bridge says of the last datagrams' turn may still be on its way to the console.
    const Clock::time_point said_by = Clock::now() + launch().patience;
    while (!read_said(bridge.output()) && Clock::now() < said_by) {
        usleep(10000);
    }
    const std::string& out = bridge.output();
    std::printf("%s: %zu sets in %.2f s, %zu reached the device; said dropped: at the socket %lu, by the system %lu, "
                "too old %lu, held back by the line %lu; the kernel dropped %ld at the bridge's socket (machine's "
                "receive errors %ld); alerts %zu of %zu at the controller; bridge CPU %lld ms\n",
                c.name, c.sets, sending_seconds, reached, said_socket, said_system, said_old, said_line, at_socket,
                machine_errors, alerts, c.alerts, static_cast<long long>(cpu_used.count()));
    std::fflush(stdout);

    ASSERT_EQ(out.find("Console output stalled"), std::string::npos) << "the console's lines are not all there";
    // Every alert went to the controller, and nothing else did.
    EXPECT_EQ(proc::udp_socket_drops(CONTROLLER_REPLY_PORT) - controller_drops_before, 0) << "inconclusive";
    EXPECT_EQ(alerts, c.alerts);
    EXPECT_EQ(not_alerts, 0U);
    // Each set reached the device or was said dropped, the system's drops at the socket by the
    // count the system keeps: this socket's, or where it keeps none, all sockets' together,
    // which holds this one's.
    EXPECT_EQ(c.sets - reached, static_cast<std::size_t>(at_socket) + said_old + said_line) << out.substr(0, 400);
    if (launch().wine) {
        EXPECT_EQ(said_socket, 0U);
        EXPECT_GE(said_system, static_cast<unsigned long>(at_socket));
        EXPECT_LE(said_system, static_cast<unsigned long>(machine_errors));
    } else {
        EXPECT_EQ(said_system, 0U);
        EXPECT_EQ(said_socket, static_cast<unsigned long>(at_socket));
    }
    ASSERT_FALSE(bridge.wait_exit(Millis(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, Loaded,
    ::testing::Values(Load{"five_thousand_sets_at_once_the_device_silent", 5000, 0, 0},
                      Load{"sets_filling_the_line_beside_alerts_at_its_rate", static_cast<std::size_t>(2 * LINE_BYTES_PER_SECOND / 4),
                           LINE_BYTES_PER_SECOND / 4, static_cast<std::size_t>(2 * LINE_BYTES_PER_SECOND)},
                      // More than the socket's 8 MiB hold, for a moment far shorter than a datagram
                      // may wait: the system drops some, and the bridge says how many.
                      Load{"forty_thousand_sets_at_a_stopped_bridge", 40000, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControllerAbsent, AlertsGoNowhereAndTheBridgeStaysUp)
{
    Rig rig;
    rig.start(Console::PIPE, {}, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Device& device = *rig.device;
    Bridge& bridge = *rig.bridge;
    // Nothing listens on 5555: every alert's datagram is refused by the kernel.
    const Millis cpu_before = cpu_time(bridge.pid());
    constexpr std::size_t ALERTS = 1000;
    for (std::size_t i = 0; i < ALERTS / 10; ++i) {
        device.write(Bytes(10, 0x02));
        usleep(2000);
    }
    std::string alerts;
    for (std::size_t i = 0; i < ALERTS; ++i) {
        alerts += "Alert!!!\n";
    }
    EXPECT_TRUE(bridge.wait_for(startup_text() + alerts, Millis(10000))) << bridge.output().substr(0, 300);
    const Millis cpu_used = cpu_time(bridge.pid()) - cpu_before;
    std::printf("controller absent: %zu alerts announced, bridge CPU %lld ms\n",
                count_of(bridge.output(), "Alert!!!\n"), static_cast<long long>(cpu_used.count()));
    ASSERT_FALSE(bridge.wait_exit(Millis(0))) << bridge.output().substr(bridge.output().size() - 200);
    // A controller that turns up later is served.
    Controller controller;
    device.write({0x02});
    const auto alert = controller.receive(launch().patience);
    ASSERT_TRUE(alert);
    EXPECT_EQ(hex(*alert), hex({0xB9, 0x02}));
}

TEST(SecondBridge, CannotTakeThePortAndLeavesTheFirstServing)
{
    Rig rig;
    rig.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Bridge& first = *rig.bridge;
    Bridge second;
    EXPECT_TRUE(second.wait_for("Binding error!\n", launch().patience)) << second.output();
    second.type("\n");
    const auto code = second.wait_exit(launch().patience);
    ASSERT_TRUE(code) << second.output();
    EXPECT_EQ(*code, 1);
    rig.controller_read();
    EXPECT_FALSE(first.wait_exit(Millis(0)));
}

}  // namespace
}  // namespace e2e
