// The bridge in the field: its device pulled out and put back, a line that holds frames back,
// and the line given back as it was found when the bridge is asked to end.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "fixtures.h"
#include "proc_counters.h"

namespace e2e {
namespace {

class Field : public ::testing::Test, protected Rig {
protected:
    void SetUp() override { start(); }
};

// A set frame that names its place in a run: 00 and the three low bytes of `index`.
Bytes numbered_set(unsigned index)
{
    return {0x00, static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index)};
}

// The numbers in the lines that contain `marker`, added up.
unsigned long dropped_in(const std::string& text, const std::string& marker)
{
    unsigned long total = 0;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos) {
            line_end = text.size();
        }
        const std::string line = text.substr(line_start, line_end - line_start);
        if (line.find(marker) != std::string::npos) {
            const std::string dropped = "Dropped ";
            if (line.rfind(dropped, 0) == 0) {
                const char* digits = line.c_str() + dropped.size();
                char* end = nullptr;
                const unsigned long number = std::strtoul(digits, &end, 10);
                total += end != digits ? number : 0;
            }
        }
        line_start = line_end + 1;
    }
    return total;
}

// The pty is pulled out (closed, its name removed) and later a fresh one is put at the same
// name: one report, the bridge idle and serving meanwhile, the new line found, set up and said
// as at start-up, and nothing sent while it was away reaches it.
TEST_F(Field, ADevicePulledOutAndPutBackIsFoundAgain)
{
    // Linux says EIO. Under wine the line's hang-up shows as a broken pipe (109) on the read, or,
    // when the line's status is asked first, as a port not ready (21): both are losses, and the
    // one that comes first is said.
    const std::string failure = "\nReadFile() failed. Error code = ";
    device->hang_up();
    unlink(launch().device_link.c_str());
    // The line ends with the only "\r\n" of its own the bridge prints.
    ASSERT_TRUE(bridge->wait_for_after(failure, own_crlf(), launch().patience)) << bridge->output();
    {
        const std::string& text = bridge->output();
        const std::size_t at = text.find(failure) + failure.size();
        const std::string code = text.substr(at, text.find(own_crlf(), at) - at);
        if (launch().wine) {
            EXPECT_TRUE(code == "109" || code == "21") << code;
        } else {
            EXPECT_EQ(code, "5");
        }
    }

    // Away: the controller link still answers, frames for the device are dropped and counted.
    const Millis cpu_before = cpu_time(bridge->pid());
    controller->send({0xA5, 0x01});
    EXPECT_TRUE(bridge->wait_for("Recieved wrong CRC, calculated: df, recieved: a5\n", launch().patience));
    for (unsigned i = 0; i < 200; ++i) {
        controller->send(datagram(numbered_set(i)));
        if (i % 32 == 31) {
            usleep(1000);  // keep the socket's queue short
        }
    }
    usleep(1000000);
    const Millis cpu_used = cpu_time(bridge->pid()) - cpu_before;
    std::printf("device pulled out: %zu report(s), bridge CPU %lld ms in the 1 s after\n",
                occurrences(bridge->output(), failure), static_cast<long long>(cpu_used.count()));
    std::fflush(stdout);
    EXPECT_LT(cpu_used.count(), 50) << "more than 5 % of a core while the port is away";
    EXPECT_EQ(occurrences(bridge->output(), failure), 1U) << bridge->output();
    EXPECT_EQ(occurrences(bridge->output(), "Dropping frames for the device until its port is back\n"), 1U)
        << bridge->output();

    // Put back at the same name, in a terminal's cooked mode: found within 2 s, made raw.
    Device back;
    back.link_at(launch().device_link);
    const auto put_back = std::chrono::steady_clock::now();
    const Millis found_within = launch().wine ? launch().patience : Millis(2000);
    ASSERT_TRUE(bridge->wait_for("while its port was away\n", found_within)) << bridge->output();
    std::printf("device put back: found again %lld ms later\n",
                static_cast<long long>(
                    std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - put_back).count()));
    std::fflush(stdout);
    const std::string& text = bridge->output();
    EXPECT_EQ(occurrences(text, opened_text()), 2U) << text;
    EXPECT_EQ(dropped_in(text, "while its port was away"), 200U) << text;
    // A pseudo-terminal has no identity to tell it from another line at its name: said with it.
    const std::string taken_as_it_is = "Serial port " + launch().port_name +
                                       " has no USB identity to tell it from another line at that name: taken as it is\n";
    EXPECT_EQ(text.find("Dropped 200 frames for the device while its port was away\n"),
              text.rfind(opened_text() + taken_as_it_is) + opened_text().size() + taken_as_it_is.size())
        << "the count comes right after the port's lines\n"
        << text;
    const termios line = back.line_settings();
    EXPECT_EQ(line.c_lflag & static_cast<tcflag_t>(ICANON | ECHO), 0U) << "the new line was not made raw";

    // None of the 200 reaches the new line; the round trip works.
    EXPECT_EQ(hex(back.drain(quiet())), hex({}));
    e2e::read_round_trip(back, *controller);
    EXPECT_FALSE(bridge->wait_exit(Millis(0)));
}

// A controller read sent just before the port went cannot be answered: the first byte of the
// new line is not taken for its reply.
TEST_F(Field, AReadPendingWhenThePortGoesIsForgotten)
{
    controller->send({0xDF, 0x01, 0x00, 0x00});
    ASSERT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device->hang_up();
    unlink(launch().device_link.c_str());
    ASSERT_TRUE(bridge->wait_for("ReadFile() failed", launch().patience)) << bridge->output();
    Device back;
    back.link_at(launch().device_link);
    ASSERT_TRUE(bridge->wait_for_count(opened_text(), 2, launch().patience)) << bridge->output();
    back.write({0x07});
    EXPECT_TRUE(bridge->wait_for("                     7                      ", launch().patience))
        << bridge->output();
    EXPECT_FALSE(controller->receive(quiet()));
}

// The device stops reading while 30 000 frames arrive: afterwards it has read whole frames, in
// the order sent, with none invented; what did not reach it was said dropped, or dropped by the
// kernel at the bridge's socket; and the link works. The frames come in bursts the socket holds,
// each once the bridge has taken the last in, so that what the device does not get is the
// bridge's to drop and count rather than the kernel's.
TEST_F(Field, AStalledLineGetsWholeFramesInOrderAndTheRestIsCounted)
{
    constexpr unsigned FRAMES = 30000;
    constexpr unsigned BURST = 128;
    const long kernel_before = proc::udp_socket_drops(CONTROLLER_LISTEN_PORT);
    ASSERT_GE(kernel_before, 0);
    const auto sending = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < FRAMES; ++i) {
        controller->send(datagram(numbered_set(i)));
        if (i % BURST == BURST - 1 || i == FRAMES - 1) {
            ASSERT_TRUE(socket_queue_empty(launch().patience)) << "the bridge stopped taking datagrams in";
        }
    }
    const long sent_ms = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sending).count();
    const long kernel_drops = proc::udp_socket_drops(CONTROLLER_LISTEN_PORT) - kernel_before;

    // The device reads again.
    Bytes stream;
    for (;;) {
        const Bytes more = device->drain(quiet());
        if (more.empty()) {
            break;
        }
        stream.insert(stream.end(), more.begin(), more.end());
    }
    ASSERT_EQ(stream.size() % 4, 0U) << "a frame cut short";
    std::size_t next_sent = 0;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += 4) {
        ASSERT_EQ(stream[at], 0x00) << "frame " << frames << " does not start a set";
        const unsigned index = (static_cast<unsigned>(stream[at + 1]) << 16) |
                               (static_cast<unsigned>(stream[at + 2]) << 8) | stream[at + 3];
        ASSERT_GE(index, next_sent) << "frame " << frames << " out of order";
        ASSERT_LT(index, FRAMES) << "frame " << frames << " never sent";
        next_sent = index + 1;
        ++frames;
    }
    // The pty takes 5 120 frames (20 KiB) and the queue holds 4 096: unless the kernel dropped
    // the rest at the socket first, the bridge has dropped frames, and says so once the line
    // keeps up again.
    if (frames + static_cast<std::size_t>(kernel_drops) < FRAMES) {
        ASSERT_TRUE(bridge->wait_for("its line held them back\n", launch().patience)) << bridge->output();
    }
    const unsigned long said = dropped_in(bridge->output(), "its line held them back");
    std::printf("stalled line: %zu of %u frames read whole and in order, %lu said dropped, %ld dropped by the "
                "kernel; sent in %ld ms\n",
                frames, FRAMES, said, kernel_drops, sent_ms);
    std::fflush(stdout);
    EXPECT_EQ(frames + said + static_cast<unsigned long>(kernel_drops), FRAMES)
        << frames << " frames read, " << said << " said dropped, " << kernel_drops << " dropped by the kernel";
    EXPECT_LE(occurrences(bridge->output(), "Dropped"), 3U) << bridge->output();
    read_round_trip();
}

// Hardware flow control is what the command line asks for, whatever the last program left: a
// terminal program's CRTSCTS is turned off at open, and --rtscts turns it on.
TEST(FieldLine, FlowControlIsSetAsAskedWhateverWasLeft)
{
    struct Case {
        const char* name;
        bool left_on;
        std::vector<std::string> arguments;
        bool on;
    };
    const Case cases[] = {
        {"left on, not asked for", true, {}, false},
        {"left off, --rtscts", false, {"--rtscts"}, true},
    };
    for (const Case& c : cases) {
        Device device;
        termios left = device.line_settings();
        if (c.left_on) {
            left.c_cflag |= CRTSCTS;
        } else {
            left.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        }
        device.set_line_settings(left);
        ASSERT_EQ(device.line_settings().c_cflag & CRTSCTS, c.left_on ? CRTSCTS : 0U) << "the pty does not keep it";
        device.link_at(launch().device_link);
        Controller controller;
        Bridge bridge(Console::PIPE, {}, c.arguments);
        ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << c.name << ":\n" << bridge.output();
        EXPECT_EQ((device.line_settings().c_cflag & CRTSCTS) != 0, c.on) << c.name;
        controller.send({0xB9, 0x02});
        EXPECT_EQ(hex(device.read(1, launch().patience)), hex({0x02})) << c.name;
        bridge.stop();
    }
}

// Leaves the device's line as a terminal program might: flow control on, at 9600 bits per second.
// Returns the line's settings as they then stand.
termios leave_flow_control_at_9600(const Device& device)
{
    termios found = device.line_settings();
    found.c_cflag |= CRTSCTS;
    cfsetispeed(&found, B9600);
    cfsetospeed(&found, B9600);
    device.set_line_settings(found);
    return device.line_settings();
}

bool same_line(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Asked to end by any signal that would end it and can be caught, the bridge gives the line back
// as it found it (a terminal's cooked mode, flow control on, at 9600), lets other programs open it
// again, and ends as the signal would.
TEST(FieldLine, TheLineIsGivenBackAtEachEndSignal)
{
    if (launch().wine) {
        GTEST_SKIP() << "POSIX signals; the Windows build ends on console events";
    }
    // SIGQUIT, SIGABRT, SIGXCPU and SIGXFSZ end a program with a core: none is written here.
    // Put back however the test ends: a failed assertion returns from it early.
    struct CoreLimit {
        rlimit saved{};
        ~CoreLimit() { (void)setrlimit(RLIMIT_CORE, &saved); }
    } core_limit;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core_limit.saved), 0);
    rlimit no_cores = core_limit.saved;
    no_cores.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_cores), 0);
    const int signals[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGABRT, SIGUSR2,  SIGALRM,  SIGVTALRM,
                           SIGPROF,   SIGIO,   SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1,
                           SIGRTMAX};
    for (const int signal_number : signals) {
        const std::string name = sigabbrev_np(signal_number) != nullptr
                                     ? std::string("SIG") + sigabbrev_np(signal_number)
                                     : "signal " + std::to_string(signal_number);
        SCOPED_TRACE(name);
        Device device;
        const termios found = leave_flow_control_at_9600(device);
        device.link_at(launch().device_link);
        Bridge bridge;
        ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
        EXPECT_FALSE(same_line(device.line_settings(), found));
        EXPECT_TRUE(device.exclusive());

        ASSERT_EQ(kill(bridge.pid(), signal_number), 0);
        const auto code = bridge.wait_exit(launch().patience);
        ASSERT_TRUE(code) << "still running";
        EXPECT_EQ(*code, 128 + signal_number) << "not ended by the signal";
        EXPECT_TRUE(same_line(device.line_settings(), found)) << "line not given back";
        EXPECT_FALSE(device.exclusive()) << "still exclusive";
    }
}

// Under wine a SIGINT to a program with a console of its own is that console's Ctrl-C event:
// the bridge gives the port back its control block (flow control on, 9600 bits per second)
// and ends as the default handler would, with STATUS_CONTROL_C_EXIT (whose low byte wine
// passes on as the exit status).
TEST(FieldLine, CtrlCGivesTheWindowsPortBackItsSettings)
{
    if (!launch().wine) {
        GTEST_SKIP() << "the Windows build's console event";
    }
    constexpr int CONTROL_C_EXIT_LOW_BYTE = 0x3A;
    Device device;
    leave_flow_control_at_9600(device);
    device.link_at(launch().device_link);
    Bridge bridge(Console::TERMINAL);
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    EXPECT_EQ(device.line_settings().c_cflag & CRTSCTS, 0U);
    ASSERT_EQ(kill(bridge.pid(), SIGINT), 0);
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, CONTROL_C_EXIT_LOW_BYTE);
    const termios after = device.line_settings();
    EXPECT_NE(after.c_cflag & CRTSCTS, 0U) << "flow control not given back";
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600)) << "speed not given back";
}

// Whether the line stands as the bridge found it: as a whole, or under wine, whose control block
// carries no terminal modes, its flow control and speed.
bool line_given_back(const termios& now, const termios& found)
{
    if (launch().wine) {
        return (now.c_cflag & CRTSCTS) == (found.c_cflag & CRTSCTS) && cfgetospeed(&now) == cfgetospeed(&found);
    }
    return same_line(now, found);
}

// A FIFO of the test's whose reader is there and never reads: what the bridge writes to it
// stays in it, and once it is full the bridge's writes wait.
struct UnreadFifo {
    explicit UnreadFifo(const std::string& name) : file(test_file(name))
    {
        EXPECT_EQ(mkfifo(file.path.c_str(), 0600), 0) << std::strerror(errno);
        reader = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0) << std::strerror(errno);
    }
    ~UnreadFifo()
    {
        if (reader >= 0) {
            close(reader);
        }
        unlink(file.path.c_str());
    }
    UnreadFifo(const UnreadFifo&) = delete;
    UnreadFifo& operator=(const UnreadFifo&) = delete;

    // The bytes waiting in it.
    int waiting() const
    {
        int count = 0;
        return ioctl(reader, FIONREAD, &count) == 0 ? count : -1;
    }

    TestFile file;
    int reader = -1;
};

// Asked to end while a trace and a capture whose readers do not read, a console that takes
// nothing, or all of them hold the bridge's last writes, the bridge gives the line back first:
// its settings are back (flow control on, 9600) while the bridge still waits for them, and the
// bridge then ends as asked, within its bound. What a reader was left without is said on standard
// error where that takes it. Under wine the request is the console's Ctrl-C, whose handler leaves
// the program two seconds before the system ends it; each case is run there ten times.
TEST(FieldLine, AnEndGivesTheLineBackBeforeItWaitsForAnyReader)
{
    struct Case {
        const char* name;
        bool records_stalled;
        bool console_stalled;
    };
    const Case cases[] = {
        {"the trace's and the capture's readers do not read", true, false},
        {"the console takes nothing", false, true},
        {"neither the records' readers nor the console read", true, true},
    };
    const int signal_number = launch().wine ? SIGINT : SIGTERM;
    const int rounds = launch().wine ? 10 : 1;
    // A pipe or a FIFO holds 64 KiB; the bridge's own buffers hold some more behind it.
    constexpr int FULL_FIFO = 32 * 1024;
    constexpr std::size_t BYTES_PER_ROUND = 256;
    for (const Case& c : cases) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
            Device device;
            const termios found = leave_flow_control_at_9600(device);
            device.link_at(launch().device_link);
            Controller controller;
            std::unique_ptr<UnreadFifo> trace;
            std::unique_ptr<UnreadFifo> capture;
            std::vector<std::string> arguments;
            if (c.records_stalled) {
                trace = std::make_unique<UnreadFifo>("end.trace");
                capture = std::make_unique<UnreadFifo>("end.pcapng");
                arguments = {"--trace", trace->file.for_bridge, "--capture", capture->file.for_bridge};
            }
            Bridge bridge(recorded_console(), {}, arguments);
            ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
            if (launch().wine) {
                ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
            }
            EXPECT_FALSE(line_given_back(device.line_settings(), found));
            bridge.hold_output(c.console_stalled);

            // Printed bytes until every stalled reader is full; each batch seen through by a read
            // round trip, which the bridge answers only once it has served the bytes before it.
            const Bytes batch(BYTES_PER_ROUND, 0x07);
            // The console's pipe is full after this many batches, each byte printed in some 45
            // characters: twice what a pipe and the bridge's console buffer hold.
            const std::size_t console_batches = (std::size_t{4} * 64 * 1024) / (BYTES_PER_ROUND * 45) + 1;
            // A FIFO is full once a batch adds nothing to it (pipe pages left part-filled keep it
            // somewhat short of its 64 KiB).
            int trace_before = -1;
            int capture_before = -1;
            const auto records_full = [&] {
                if (!c.records_stalled) {
                    return true;
                }
                const int trace_now = trace->waiting();
                const int capture_now = capture->waiting();
                const bool full = trace_now == trace_before && capture_now == capture_before &&
                                  trace_now >= FULL_FIFO && capture_now >= FULL_FIFO;
                trace_before = trace_now;
                capture_before = capture_now;
                return full;
            };
            for (std::size_t sent = 0; sent < 1000 && (!records_full() || (c.console_stalled && sent < console_batches));
                 ++sent) {
                device.write(batch);
                read_round_trip(device, controller);
            }
            if (c.records_stalled) {
                ASSERT_TRUE(records_full()) << trace->waiting() << " " << capture->waiting();
            }

            ASSERT_EQ(kill(bridge.pid(), signal_number), 0);
            bool given_back_while_running = false;
            std::optional<int> code;
            const auto deadline = std::chrono::steady_clock::now() + launch().patience;
            while (!code && std::chrono::steady_clock::now() < deadline) {
                if (!given_back_while_running && line_given_back(device.line_settings(), found)) {
                    given_back_while_running = !bridge.wait_exit(Millis(0)).has_value();
                }
                code = bridge.wait_exit(Millis(5));
            }
            ASSERT_TRUE(code) << "still running";
            EXPECT_EQ(*code, ended_by(signal_number));
            EXPECT_TRUE(line_given_back(device.line_settings(), found)) << "line not given back";
            EXPECT_TRUE(given_back_while_running) << "the line was given back only as the bridge ended";
            EXPECT_FALSE(device.exclusive()) << "still exclusive";
            bridge.hold_output(false);
            if (c.records_stalled && !c.console_stalled && !launch().wine) {
                const std::string& out = bridge.output();
                EXPECT_NE(out.find("combridge: the trace's reader did not take its last lines in time; they are lost\n"),
                          std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
                EXPECT_NE(out.find("combridge: the capture's reader did not take its last blocks in time; they are lost\n"),
                          std::string::npos);
            }
        }
    }
}

// Asked to end while the operator is halfway through a command, the bridge does not wait for
// the line to be finished.
TEST(FieldLine, AnEndSignalDoesNotWaitForAHalfTypedCommand)
{
    if (!launch().console_commands) {
        GTEST_SKIP() << "no console commands from a pipe on this platform";
    }
    Device device;
    device.link_at(launch().device_link);
    Bridge bridge;
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    bridge.type("SLA");
    // The bridge is now waiting in the command for the rest of its line.
    EXPECT_EQ(hex(device.drain(quiet())), hex({}));
    ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still waiting for the command's line";
    EXPECT_EQ(*code, 128 + SIGTERM);
    EXPECT_EQ(hex(device.drain(quiet())), hex({}));
}

// SIGINT while a command is half typed, on each kind of console, its part either read and kept by
// the bridge or still held by a terminal that has had no Enter: the bridge ends as the signal
// would, sends nothing for the half command, and gives the line back as it found it.
TEST(FieldLine, AnInterruptDuringAHalfTypedCommandGivesTheLineBack)
{
    if (launch().wine) {
        GTEST_SKIP() << "POSIX signals; the Windows build ends on console events";
    }
    struct Case {
        const char* name;
        Console console;
        std::string typed;
    };
    const Case cases[] = {
        {"pipe: S", Console::PIPE, "S"},
        {"terminal: SL with no Enter", Console::TERMINAL, "SL"},
        {"terminal: SLA Enter, no number", Console::TERMINAL, "SLA\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const termios found = leave_flow_control_at_9600(device);
        device.link_at(launch().device_link);
        Controller controller;
        Bridge bridge(c.console);
        ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
        EXPECT_FALSE(same_line(device.line_settings(), found));
        bridge.type(c.typed);
        // A turn after the typing: what was handed over has been seen, and the links are served.
        e2e::read_round_trip(device, controller);

        ASSERT_EQ(kill(bridge.pid(), SIGINT), 0);
        const auto code = bridge.wait_exit(launch().patience);
        ASSERT_TRUE(code) << "still waiting for the rest of the command";
        EXPECT_EQ(*code, 128 + SIGINT) << "not ended by the signal";
        EXPECT_TRUE(same_line(device.line_settings(), found)) << "line not given back";
        EXPECT_FALSE(device.exclusive()) << "still exclusive";
        EXPECT_EQ(hex(device.drain(quiet())), hex({})) << "the half command sent something";
    }
}

// With --wait, a port that is not there at start-up is waited for and then used.
TEST(FieldLine, WithWaitAMissingPortIsWaitedFor)
{
    unlink(launch().device_link.c_str());
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {"--wait"});
    ASSERT_TRUE(bridge.wait_for("UDP socket binded\nWaiting for serial port " + launch().port_name + "\n",
                                launch().patience))
        << bridge.output();
    EXPECT_FALSE(bridge.wait_exit(quiet()));
    Device device;
    device.link_at(launch().device_link);
    ASSERT_TRUE(bridge.wait_for(opened_text(), launch().patience)) << bridge.output();
    controller.send({0xB9, 0x02});
    EXPECT_EQ(hex(device.read(1, launch().patience)), hex({0x02}));
}

}  // namespace
}  // namespace e2e
