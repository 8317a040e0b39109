// The bridge as its users meet it: start-up, the controller and device links, the console, and
// the failures that end it or that it must outlive.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/texts.h"
#include "link/link.h"
#include "link/turn_bounds.h"
#include "harness.h"
#include "proc_counters.h"

namespace e2e {
namespace {

// How long to wait before concluding that something did not happen.
Millis quiet()
{
    return launch().wine ? Millis(1500) : Millis(300);
}

// A device byte as the bridge prints it.
std::string printed(std::uint8_t value)
{
    return std::string(21, ' ') + std::to_string(value) + std::string(22, ' ');
}

const std::string PRINTED_7 = printed(7);

// A running bridge with its device and controller.
class Running : public ::testing::Test, protected Rig {
protected:
    void SetUp() override { start(Console::PIPE); }

    void stopped_console_holds_neither_link(const std::function<void()>& stop, const std::function<void()>& resume);
};

TEST_F(Running, StartUpTextComesFirstAndAlone)
{
    EXPECT_EQ(bridge->output(), startup_text());
}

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

TEST_F(Running, ConsoleCommandsFromAPipe)
{
    if (!launch().console_commands) {
        // No console behind a pipe: the peek fails and no command is ever handled.
        bridge->type("A\nSLA5\n");
        EXPECT_EQ(hex(device->drain(quiet())), hex({}));
        controller_read();
        return;
    }
    // The rest of a line is served at once: the help, then the set, with no more input.
    bridge->type("HSLA5\n");
    EXPECT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x05}));
    EXPECT_TRUE(bridge->wait_for("Help menu\n", launch().patience));
    bridge->type("SRL\n300\n");
    EXPECT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x01, 0x0B, 0x2C}));
    bridge->type("a\n");
    EXPECT_EQ(hex(device->read(1, launch().patience)), hex({0x02}));
    // A read typed here is answered on the console, not to the controller.
    bridge->type("rla\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device->write({0x07});
    EXPECT_TRUE(bridge->wait_for(PRINTED_7, launch().patience)) << bridge->output();
    EXPECT_FALSE(controller->receive(quiet()));
    // Stray letters stay silent and write nothing.
    bridge->type("xyz\n S L\n");
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
}

TEST_F(Running, EndOfConsoleInputLeavesTheBridgeServing)
{
    bridge->close_console();
    const Millis before = cpu_time(bridge->pid());
    usleep(500000);
    const Millis used = cpu_time(bridge->pid()) - before;
    EXPECT_LT(used.count(), 200) << "the bridge spins on an ended console";
    controller_read();
    EXPECT_FALSE(bridge->wait_exit(Millis(0)));
}

TEST_F(Running, OutputNobodyReadsLeavesTheBridgeServing)
{
    bridge->close_output();
    // Each of these prints a line that goes nowhere.
    controller->send({0x00, 0x01, 0x00, 0x00});
    device->write({7});
    EXPECT_FALSE(bridge->wait_exit(quiet())) << "ended when its output lost its reader";
    controller_read();
    device->write({5});
    const auto reply = controller->receive(launch().patience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(datagram({0x05})));
}

// 500 set frames at 1000 a second, as a polling controller sends them, all reach the device's
// line whole and in order. Never more than 100 are sent and not yet at the device, far fewer than
// the socket's receive buffer holds, so a slow machine cannot make the kernel drop one.
void paced_frames_reach_the_line(const Device& device, const Controller& controller)
{
    constexpr std::size_t FRAMES = 500;
    constexpr std::size_t IN_FLIGHT = 100;
    Bytes sent;
    Bytes at_device;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < FRAMES; ++i) {
        const Bytes frame{0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x5A};
        while (sent.size() - at_device.size() >= IN_FLIGHT * frame.size()) {
            const Bytes got = device.read(SIZE_MAX, launch().patience);
            ASSERT_FALSE(got.empty()) << "frames stopped reaching the line after " << at_device.size() / 4;
            at_device.insert(at_device.end(), got.begin(), got.end());
        }
        controller.send(datagram(frame));
        sent.insert(sent.end(), frame.begin(), frame.end());
        next += Millis(1);
        // Waits out the millisecond on the device, taking what arrives meanwhile.
        const auto left = std::chrono::duration_cast<Millis>(next - std::chrono::steady_clock::now());
        const Bytes got = device.read(SIZE_MAX, std::max(left, Millis(0)));
        at_device.insert(at_device.end(), got.begin(), got.end());
    }
    const Bytes rest = device.read(sent.size() - at_device.size(), launch().patience);
    at_device.insert(at_device.end(), rest.begin(), rest.end());
    EXPECT_EQ(hex(at_device), hex(sent));
}

// A console that stops taking text for a while (a pipe nobody reads, a stuck pager, a terminal
// paused with Ctrl-S, a console window frozen by a selection) holds neither link: the device's
// bytes are taken off the line as they come, a controller read is answered with the byte the
// device answered it with, and datagrams reach the line. Once it takes text again, it shows what
// was kept, whole texts in order, and one line says how many bytes were dropped in their place.
void Running::stopped_console_holds_neither_link(const std::function<void()>& stop,
                                                 const std::function<void()>& resume)
{
    // Everything the bridge prints, were it all read, and where each text of it ends.
    std::string all = startup_text();
    std::vector<std::size_t> text_ends{all.size()};
    constexpr std::size_t VALUES = 4000;  // some 180 000 bytes printed: more than a pipe holds
    Bytes values;
    for (std::size_t i = 0; i < VALUES; ++i) {
        values.push_back(static_cast<std::uint8_t>(3 + i % 250));  // never the alert byte
        all += printed(values.back());
        text_ends.push_back(all.size());
    }
    // The alert's datagram shows that every byte before it was taken off the line.
    values.push_back(ALERT_BYTE);
    all += "Alert!!!\n";
    text_ends.push_back(all.size());

    stop();
    device->write(values);
    const auto alert = controller->receive(launch().patience);
    ASSERT_TRUE(alert) << "the device's bytes stayed on the line";
    EXPECT_EQ(hex(*alert), hex(datagram({ALERT_BYTE})));

    controller_read();
    device->write({0x01});
    const auto reply = controller->receive(launch().patience);
    ASSERT_TRUE(reply) << "the controller read went unanswered";
    EXPECT_EQ(hex(*reply), hex(datagram({0x01})));

    paced_frames_reach_the_line(*device, *controller);
    if (HasFatalFailure()) {
        return;
    }

    // Taking text again: the notice comes, and the console works.
    resume();
    const std::string notice = "Console output stalled: ";
    ASSERT_TRUE(bridge->wait_for(" bytes dropped\n", launch().patience)) << bridge->output().size() << " bytes read";
    // 0 is a value the device has not printed yet.
    const std::string last = printed(0);
    device->write({0});
    ASSERT_TRUE(bridge->wait_for(last, launch().patience));
    const std::string out = bridge->output();
    const std::size_t at = out.find(notice);
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() - 200);
    const std::size_t notice_end = out.find('\n', at) + 1;
    const unsigned long long dropped = std::stoull(out.substr(at + notice.size()));
    EXPECT_EQ(out.substr(at, notice_end - at), notice + std::to_string(dropped) + " bytes dropped\n");
    EXPECT_EQ(out.find(notice, notice_end), std::string::npos) << "more than one notice";

    // Before the notice, what was printed up to the end of a text; the notice on a line of its
    // own; after it, the texts that came once the console took text again, then the 0.
    std::size_t kept = at;
    if (kept > 0 && out[kept - 1] == '\n' && (kept > all.size() || all[kept - 1] != '\n')) {
        --kept;  // the line end put before the notice
    }
    EXPECT_EQ(all.compare(0, kept, out, 0, kept), 0) << "the kept text is not what was printed";
    EXPECT_NE(std::find(text_ends.begin(), text_ends.end(), kept), text_ends.end()) << "a text was cut at " << kept;
    const std::string after = out.substr(notice_end, out.size() - notice_end - last.size());
    EXPECT_TRUE(all.ends_with(after)) << after.substr(0, 200);
    EXPECT_NE(std::find(text_ends.begin(), text_ends.end(), all.size() - after.size()), text_ends.end());
    EXPECT_EQ(dropped, all.size() - kept - after.size());
    EXPECT_TRUE(out.ends_with(last));

    if (launch().console_commands) {
        bridge->type("H\n");
        EXPECT_TRUE(bridge->wait_for(last + TEXT_HELP_MENU, launch().patience)) << out.substr(out.size() - 200);
    }
}

TEST_F(Running, AConsoleNobodyReadsHoldsNeitherLink)
{
    // The test reads nothing the bridge prints until it waits for the notice.
    stopped_console_holds_neither_link([] {}, [] {});
}

// Some 90 000 bytes printed while the test reads nothing: more than the pipe holds, so that the
// rest waits in the bridge, and less than the two hold together, so that nothing is dropped.
// Returns everything the bridge has printed, the start-up text included.
std::string print_more_than_a_pipe_holds(Device& device, Controller& controller)
{
    constexpr std::size_t VALUES = 2000;
    std::string all = startup_text();
    Bytes values;
    for (std::size_t i = 0; i < VALUES; ++i) {
        values.push_back(static_cast<std::uint8_t>(3 + i % 250));
        all += printed(values.back());
    }
    // The alert's datagram shows that every byte before it was taken off the line.
    values.push_back(ALERT_BYTE);
    all += "Alert!!!\n";
    device.write(values);
    EXPECT_TRUE(controller.receive(launch().patience)) << "the device's bytes stayed on the line";
    return all;
}

// Asked to end while text waits for a console that is slow to take it, the bridge writes that
// text out first (it waits up to a second for the console): everything printed reaches the
// console, and then the signal ends the bridge.
TEST_F(Running, AnEndSignalFirstWritesWhatWaitsForTheConsole)
{
    if (launch().wine) {
        GTEST_SKIP() << "POSIX signals; the Windows build ends on console events";
    }
    const std::string all = print_more_than_a_pipe_holds(*device, *controller);
    bridge->hold_output(true);
    ASSERT_EQ(kill(bridge->pid(), SIGTERM), 0);
    // Nothing read meanwhile: a bridge that let the waiting text go would end now.
    EXPECT_FALSE(bridge->wait_exit(quiet())) << "ended with text still waiting for the console";
    bridge->hold_output(false);
    EXPECT_TRUE(bridge->wait_for(all, launch().patience)) << bridge->output().size() << " of " << all.size();
    const auto code = bridge->wait_exit(launch().patience);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGTERM);
    EXPECT_EQ(bridge->output(), all);
}

// A console that takes nothing does not keep the bridge from ending when asked to.
TEST_F(Running, AnEndSignalIsNotHeldByAConsoleThatTakesNothing)
{
    if (launch().wine) {
        GTEST_SKIP() << "POSIX signals; the Windows build ends on console events";
    }
    (void)print_more_than_a_pipe_holds(*device, *controller);
    bridge->hold_output(true);
    ASSERT_EQ(kill(bridge->pid(), SIGTERM), 0);
    const auto code = bridge->wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still waiting for a console that takes nothing";
    EXPECT_EQ(*code, 128 + SIGTERM);
}

class OnATerminal : public Running {
protected:
    // Wine gives a program whose standard input is a terminal a console of its own.
    void SetUp() override
    {
        start(Console::TERMINAL);
        if (launch().wine) {
            ASSERT_TRUE(bridge->wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
        }
    }
};

TEST_F(OnATerminal, TypedLinesBecomeFrames)
{
    bridge->type("RHB\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x02, 0x01}));
    bridge->type("SLA\n100\n");
    EXPECT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x64}));
}

// After a command, nothing is left to wait for at the console: the bridge goes on serving the
// controller and prints the answer to a typed read without more typing.
TEST_F(OnATerminal, ACommandLeavesTheBridgeServing)
{
    bridge->type("RLA\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device->write({0x07});
    EXPECT_TRUE(bridge->wait_for(PRINTED_7, launch().patience)) << bridge->output();
    controller_read();
    device->write({0x09});
    const auto reply = controller->receive(launch().patience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(datagram({0x09})));
}

// A line longer than the program reads at once is served to its end without more typing.
TEST_F(OnATerminal, ALongLineIsServedToItsEnd)
{
    bridge->type(std::string(299, ' ') + "A\n");
    EXPECT_EQ(hex(device->read(1, launch().patience)), hex({0x02}));
}

// Wine's console, as Windows', recalls the last line with the Up arrow; the bridge must leave
// that key to it.
TEST_F(OnATerminal, TheLastLineIsRecalledWithUpArrow)
{
    if (!launch().wine) {
        GTEST_SKIP() << "a Linux terminal keeps no line history";
    }
    bridge->type("RLA\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    // Let the console see the Enter's release before the next key.
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
    bridge->type("\x1b[A\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
}

// A key that the console's line editor does nothing with (F12), pressed on its own, must not
// hold the bridge waiting for a line.
TEST_F(OnATerminal, AKeyTheLineEditorIgnoresLeavesTheBridgeServing)
{
    bridge->type("\x1b[24~");
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
    controller_read();
}

// Standard output on the terminal, as at an interactive shell, paused with Ctrl-S.
class OnATerminalForBoth : public Running {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "wine's console draws what is printed with a terminal's control sequences";
        }
        start(Console::TERMINAL_FOR_BOTH);
    }
};

TEST_F(OnATerminalForBoth, PausedWithCtrlSItHoldsNeitherLink)
{
    stopped_console_holds_neither_link([this] { bridge->type("\x13"); }, [this] { bridge->type("\x11"); });
}

// Started in the background of an interactive shell (`combridge &`), the bridge leaves the
// terminal alone until it is brought to the foreground: a read from the background would stop
// it, and both links with it (SIGTTIN).
class InTheBackground : public Running {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "a Windows console has no background";
        }
        start(Console::BACKGROUND_TERMINAL);
    }
};

TEST_F(InTheBackground, LeavesTheTerminalAloneUntilBroughtToTheForeground)
{
    bridge->type("A\n");
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
    EXPECT_FALSE(bridge->stopped()) << "stopped for reading the terminal from the background";
    controller_read();
    device->write({0x09});
    const auto reply = controller->receive(launch().patience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(datagram({0x09})));

    // In the foreground, what waits on the terminal is read, and what is typed then.
    bridge->bring_to_foreground();
    EXPECT_EQ(hex(device->read(1, launch().patience)), hex({0x02}));
    bridge->type("RLA\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    EXPECT_FALSE(bridge->stopped());
}

// Whoever starts the bridge may leave its standard input non-blocking: a command whose number
// comes later must wait for it, not take the empty read for the end of input.
class OnANonBlockingPipe : public Running {
protected:
    void SetUp() override
    {
        if (!launch().console_commands) {
            GTEST_SKIP() << "no console commands from a pipe on this platform";
        }
        start(Console::NONBLOCKING_PIPE);
    }
};

TEST_F(OnANonBlockingPipe, ANumberTypedLaterStillCompletesTheSet)
{
    bridge->type("SLA\n");
    EXPECT_EQ(hex(device->drain(quiet())), hex({}));
    bridge->type("7\nA\n");
    EXPECT_EQ(hex(device->read(5, launch().patience)), hex({0x00, 0x00, 0x00, 0x07, 0x02}));
}

// A command that has come in part waits for the rest while both links are served: a controller
// read is answered, paced datagrams all reach the line, the device's bytes are printed; when the
// rest comes, the command sends what it would have sent had it come whole, and nothing else.
// A terminal hands over a line only at its Enter, so a command typed there without one has not
// reached the bridge at all: the bridge must not sit in a read of the terminal meanwhile.
TEST(ACommandInPart, WaitsForItsRestWhileBothLinksAreServed)
{
    if (!launch().console_commands) {
        GTEST_SKIP() << "no console commands from a pipe on this platform, and a Windows console hands "
                        "the bridge whole lines only";
    }
    struct Case {
        const char* name;
        Console console;
        std::string first;  // a command not yet whole
        std::string rest;   // what completes it
        Bytes frame;        // what the command sends the device once whole
    };
    const Case cases[] = {
        {"pipe: S, then LA 5", Console::PIPE, "S", "LA 5\n", {0x00, 0x00, 0x00, 0x05}},
        {"pipe: SL, then A 5", Console::PIPE, "SL", "A 5\n", {0x00, 0x00, 0x00, 0x05}},
        {"terminal: SLA Enter, then 5", Console::TERMINAL, "SLA\n", "5\n", {0x00, 0x00, 0x00, 0x05}},
        {"terminal: SL with no Enter, then A 7", Console::TERMINAL, "SL", "A 7\n", {0x00, 0x00, 0x00, 0x07}},
        // A paste cut in the middle of the number: the digits that come later belong to it.
        {"non-blocking pipe: SLA 1, then 2", Console::NONBLOCKING_PIPE, "SLA 1", "2\n", {0x00, 0x00, 0x00, 0x0C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start(c.console);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        rig.bridge->type(c.first);

        paced_frames_reach_the_line(*rig.device, *rig.controller);
        rig.read_round_trip();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        // Device bytes with no read waiting are printed, each as it comes; none is the alert.
        std::string expected = startup_text();
        Bytes values;
        for (std::uint8_t value = 3; value < 53; ++value) {
            values.push_back(value);
            expected += printed(value);
        }
        rig.device->write(values);
        EXPECT_TRUE(rig.bridge->wait_for(expected, launch().patience)) << rig.bridge->output();
        EXPECT_EQ(hex(rig.device->drain(quiet())), hex({})) << "the part of the command sent something";

        rig.bridge->type(c.rest);
        EXPECT_EQ(hex(rig.device->read(c.frame.size(), launch().patience)), hex(c.frame));
        EXPECT_EQ(hex(rig.device->drain(quiet())), hex({}));
        // The command prints nothing; the controller heard only its read's answer.
        EXPECT_EQ(rig.bridge->output(), expected);
        EXPECT_FALSE(rig.controller->receive(Millis(0)));
        EXPECT_FALSE(rig.bridge->wait_exit(Millis(0)));
    }
}

// Set-up failures: each ends the bridge with its message and exit code.
struct StartupFailure {
    const char* name;
    bool native_only;
    std::function<void(const Device&, const std::string& link)> arrange;
    std::string last_line;
    int exit_code;
    bool port_is_controlling_terminal = false;  // see Bridge's constructor
};

void PrintTo(const StartupFailure& c, std::ostream* os)
{
    *os << c.name;
}

class StartupFailures : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(StartupFailures, EndWithTheirMessageAndCode)
{
    const StartupFailure& c = GetParam();
    if (c.native_only && launch().wine) {
        GTEST_SKIP() << "needs the Linux build";
    }
    Device device;
    c.arrange(device, launch().device_link);
    Bridge bridge(Console::PIPE, c.port_is_controlling_terminal ? device.slave_path() : std::string());
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, c.exit_code);
    EXPECT_EQ(bridge.output(), "UDP socket binded\n" + c.last_line);
}

int held_fd = -1;

INSTANTIATE_TEST_SUITE_P(
    Bridge, StartupFailures,
    ::testing::Values(
        StartupFailure{"missing_port", false,
                       [](const Device&, const std::string& link) { unlink(link.c_str()); },
                       "CreateFile failed with error 2.\n", 1},
        StartupFailure{"not_a_terminal", true,
                       [](const Device&, const std::string& link) {
                           unlink(link.c_str());
                           ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
                       },
                       "GetCommState failed with error 25.\n", 2},
        StartupFailure{"port_held_by_another_program", true,
                       [](const Device& device, const std::string& link) {
                           device.link_at(link);
                           // Another serial program's lock (root passes TIOCEXCL, not the lock).
                           if (held_fd >= 0) {
                               close(held_fd);
                           }
                           held_fd = open(device.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                           ASSERT_GE(held_fd, 0);
                           ASSERT_EQ(flock(held_fd, LOCK_EX | LOCK_NB), 0);
                       },
                       "CreateFile failed with error 11.\n", 1},
        // A terminal keeps its settings from a process group that no shell controls any more.
        StartupFailure{"settings_refused", true,
                       [](const Device& device, const std::string& link) { device.link_at(link); },
                       "SetCommState failed with error 5.\n", 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BindFailure, WaitsForOneCharacterThenEnds)
{
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    Device device;
    device.link_at(launch().device_link);
    Bridge bridge;
    EXPECT_TRUE(bridge.wait_for("Binding error!\n", launch().patience)) << bridge.output();
    EXPECT_FALSE(bridge.wait_exit(quiet())) << "ended without waiting for the operator";
    bridge.type("\n");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(bridge.output(), "Binding error!\n");
    close(squatter);
}

// The command line: a port named at run time, other UDP ports, and the answers that start
// nothing.

#ifndef E2E_VERSION
#error "E2E_VERSION must give the version the bridge was built with"
#endif

const std::string USAGE = "usage: combridge [--rtscts] [--wait] [--listen-port N] [--reply-port N] [--trace FILE] "
                          "[--capture FILE] [--list] [-h|--help] [-V|--version] [PORT]\n";

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;  // standard output and error, as one
};

void PrintTo(const CommandLine& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLines : public ::testing::TestWithParam<CommandLine> {};

// Port 8888 is held meanwhile: a bridge that tried to bind it would say "Binding error!" and
// wait, so the answer shows that nothing was bound; and no device is linked, so nothing was
// opened either (that would end with "CreateFile failed"). The command line is each case's alone,
// with no PORT added.
TEST_P(CommandLines, AnswerWithoutOpeningAnything)
{
    const CommandLine& c = GetParam();
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    unlink(launch().device_link.c_str());
    Bridge bridge(Console::PIPE, {}, c.arguments, "");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, c.exit_code);
    // Standard error stays in text mode on Windows, where a line then ends in "\r\n".
    std::string expected;
    for (const char ch : std::string(c.output)) {
        if (ch == '\n' && launch().wine && c.exit_code != 0) {
            expected += '\r';
        }
        expected += ch;
    }
    EXPECT_EQ(bridge.output(), expected);
    close(squatter);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, CommandLines,
    ::testing::Values(
        CommandLine{"version", {"--version"}, 0, "combridge " E2E_VERSION "\n"},
        CommandLine{"version_short", {"-V"}, 0, "combridge " E2E_VERSION "\n"},
        CommandLine{"repeated_option", {"--trace", "a.trace", "--trace=b.trace"}, 4,
                    "combridge: --trace is given more than once\n" + USAGE},
        CommandLine{"unknown_option", {"--bogus"}, 4, "combridge: unknown option '--bogus'\n" + USAGE},
        CommandLine{"second_name", {"COM7", "COM8"}, 4, "combridge: one port only, 'COM8' is a second\n" + USAGE},
        CommandLine{"missing_value", {"--listen-port"}, 4, "combridge: --listen-port needs a value\n" + USAGE},
        CommandLine{"bad_port_number", {"--reply-port", "70000"}, 4,
                    "combridge: --reply-port takes a UDP port from 1 to 65535, not '70000'\n" + USAGE},
        CommandLine{"bad_port_number_after_equals", {"--listen-port=abc"}, 4,
                    "combridge: --listen-port takes a UDP port from 1 to 65535, not 'abc'\n" + USAGE},
        CommandLine{"same_ports", {"--listen-port", "5555"}, 4,
                    "combridge: the listen port and the reply port must differ\n" + USAGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHelp, ListsTheOptionsAndEnds)
{
    Bridge bridge(Console::PIPE, {}, {"--help"}, "");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 0);
    const std::string& text = bridge.output();
    ASSERT_EQ(text.rfind(USAGE, 0), 0U) << text;
    // And the port it opens when told none: the one this build was configured with.
    const std::string built_in = "PORT (default: " + launch().built_in_port + ")";
    EXPECT_NE(text.find(built_in), std::string::npos) << built_in << " missing from:\n" << text;
    // Each option is explained after the usage line, which names them all.
    const std::string explained = text.substr(USAGE.size());
    for (const char* option : {"--rtscts", "--wait", "--listen-port N", "--reply-port N", "--trace FILE",
                               "--capture FILE", "--list", "-h, --help", "-V, --version"}) {
        EXPECT_NE(explained.find(option), std::string::npos) << option << " missing from:\n" << text;
    }
    // Windows programs take "/?" for their help, and so does the bridge there; elsewhere it is a
    // path, named as the port.
    const bool slash_help = launch().wine;
    EXPECT_EQ(explained.find("/?") != std::string::npos, slash_help) << text;

    // The short forms print the same and end the same way.
    std::vector<std::string> short_forms = {"-h"};
    if (slash_help) {
        short_forms.emplace_back("/?");
    }
    for (const std::string& form : short_forms) {
        Bridge again(Console::PIPE, {}, {form}, "");
        const auto again_code = again.wait_exit(launch().patience);
        ASSERT_TRUE(again_code) << form << " still running: " << again.output();
        EXPECT_EQ(*again_code, 0) << form;
        EXPECT_EQ(again.output(), text) << form;
    }
}

// Where the device's line is found under wine: a COM name is a link in the prefix's dosdevices.
struct NamedPort {
    std::string name;  // as given on the command line
    std::string link;  // where the test links the device for it
};

// Under wine a one-digit and a two-digit COM name: Windows opens COM10 and above only by their
// device form (\\.\COM12), which the bridge makes of the bare name; the name is printed as given.
// Natively another path, and a name that begins with '-' (in the working directory), which the
// command line takes only after "--".
std::vector<NamedPort> other_ports()
{
    if (launch().wine) {
        const std::string& link = launch().device_link;
        const std::string devices = link.substr(0, link.rfind('/'));
        return {{"COM7", devices + "/com7"}, {"COM12", devices + "/com12"}};
    }
    return {{launch().device_link + "-other", launch().device_link + "-other"},
            {"-combridge-e2e-device", "-combridge-e2e-device"}};
}

TEST(CommandLinePort, IsOpenedInPlaceOfTheBuiltInOne)
{
    for (const NamedPort& port : other_ports()) {
        unlink(launch().device_link.c_str());
        Device device;
        device.link_at(port.link);
        Controller controller;
        Bridge bridge(Console::PIPE, {}, {}, port.name);
        ASSERT_TRUE(bridge.wait_for(startup_text(port.name), launch().patience)) << bridge.output();
        controller.send({0xDF, 0x01, 0x00, 0x00});
        ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00})) << port.name;
        device.write({0x07});
        const auto reply = controller.receive(launch().patience);
        ASSERT_TRUE(reply) << port.name;
        EXPECT_EQ(hex(*reply), hex({0x13, 0x07})) << port.name;
        bridge.stop();
        unlink(port.link.c_str());
    }
}

// Told no PORT, the bridge takes its built-in one. Port 8888 is held, so that it stops at
// "Binding error!" before it opens any port, whatever ports this machine has; the header of the
// trace, written before that (here on standard error), names the port it took. Where the built-in
// port is the launch's own (COM5 under wine), it is also seen opened and carrying a read.
TEST(CommandLinePort, NoneNamedTakesTheBuiltInOne)
{
    {
        const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
        ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        Bridge bridge(Console::PIPE, {}, {"--trace", "-"}, "");
        EXPECT_TRUE(bridge.wait_for("Binding error!", launch().patience)) << bridge.output();
        bridge.type("\n");
        const auto code = bridge.wait_exit(launch().patience);
        close(squatter);
        ASSERT_TRUE(code) << "still running: " << bridge.output();
        EXPECT_EQ(*code, 1);
        const std::string header = "# combridge " E2E_VERSION " trace of " + launch().built_in_port + ", started ";
        if (launch().wine) {
            // The trace and the console's output have a writer each there: no order between them.
            EXPECT_NE(bridge.output().find(header), std::string::npos) << bridge.output();
        } else {
            EXPECT_EQ(bridge.output().rfind(header, 0), 0U) << bridge.output();
        }
    }
    if (launch().built_in_port != launch().port_name) {
        return;  // the device cannot be put where the bridge would open it
    }
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {}, "");
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    read_round_trip(device, controller);
}

// A UDP socket of the test, closed when it goes, bound to 127.0.0.1:`port` (0: a free port the
// kernel picks).
struct BoundSocket {
    explicit BoundSocket(std::uint16_t port)
    {
        const sockaddr_in address = loopback_address(port);
        bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket() { release(); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    void release()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    std::uint16_t port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = false;
};

// Other UDP ports, so that one machine can run a bridge per device. Neither 8888 nor 5555 is
// touched: both are held by the test meanwhile. The two others are ports no one else holds: the
// reply port the test's controller is bound to, the listen port one the kernel had free a moment
// before.
TEST(CommandLinePorts, ListenAndReplyWhereTheyAreTold)
{
    BoundSocket squatters[2] = {BoundSocket(CONTROLLER_LISTEN_PORT), BoundSocket(CONTROLLER_REPLY_PORT)};
    ASSERT_TRUE(squatters[0].bound && squatters[1].bound) << std::strerror(errno);
    const BoundSocket controller_socket(0);
    ASSERT_TRUE(controller_socket.bound) << std::strerror(errno);
    const int controller = controller_socket.fd;
    const std::uint16_t REPLY = controller_socket.port();
    const std::uint16_t LISTEN = BoundSocket(0).port();
    ASSERT_NE(LISTEN, 0);
    ASSERT_NE(REPLY, 0);

    Device device;
    device.link_at(launch().device_link);
    Bridge bridge(Console::PIPE, {}, {"--listen-port", std::to_string(LISTEN), "--reply-port=" + std::to_string(REPLY)});
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();

    const Bytes read = {0xDF, 0x01, 0x00, 0x00};
    const sockaddr_in bridge_address = loopback_address(LISTEN);
    ASSERT_EQ(sendto(controller, read.data(), read.size(), 0, reinterpret_cast<const sockaddr*>(&bridge_address),
                     sizeof bridge_address),
              static_cast<ssize_t>(read.size()));
    ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device.write({0x07});
    pollfd pfd{controller, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(launch().patience.count())), 1) << "no reply on " << REPLY;
    std::uint8_t reply[8] = {};
    const ssize_t n = recv(controller, reply, sizeof reply, 0);
    EXPECT_EQ(hex(Bytes(reply, reply + std::max<ssize_t>(n, 0))), hex({0x13, 0x07}));
    bridge.stop();
    // Free before the bridge goes: under wine its going waits for 8888 to be free.
    squatters[0].release();
    squatters[1].release();
}

// The trace: what it records of a session, what a kill leaves of it, and its failures.

// The trace file for a test, in the build tree; `for_bridge` is the name the bridge is given
// (under wine, a path on the drive that maps the Linux root).
struct TraceFile {
    std::string path;
    std::string for_bridge;
};

TraceFile trace_file(const char* name)
{
    // Beside the device's link of the native build, which is in the build tree in both modes.
    TraceFile file;
    file.path = std::string(E2E_NATIVE_DEVICE) + "-" + name + ".trace";
    file.for_bridge = file.path;
    if (launch().wine) {
        std::replace(file.for_bridge.begin(), file.for_bridge.end(), '/', '\\');
        file.for_bridge = "Z:" + file.for_bridge;
    }
    unlink(file.path.c_str());
    return file;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Whether the line begins with the wall clock as the trace writes it: "2026-12-22T08:30:00.012345Z ".
bool starts_with_utc(const std::string& line)
{
    return line.size() > 28 && line[4] == '-' && line[7] == '-' && line[10] == 'T' && line[19] == '.' &&
           line[26] == 'Z' && line[27] == ' ';
}

// A line without its times (the wall clock, then the time since start), and the time since
// start, in microseconds (-1 when it has none).
std::string without_time(const std::string& full, long long& micros)
{
    micros = -1;
    if (!starts_with_utc(full)) {
        return full;
    }
    std::string line = full.substr(28);
    const std::size_t space = line.find(' ');
    const std::size_t point = line.find('.');
    if (space == std::string::npos || point == std::string::npos || point > space || space - point != 7 ||
        line.find_first_not_of("0123456789.") < space) {
        return line;
    }
    micros = std::stoll(line.substr(0, point)) * 1000000 + std::stoll(line.substr(point + 1, 6));
    return line.substr(space + 1);
}

// The lines of a trace after its header, without their times, which must not decrease; the end
// line as it is.
std::vector<std::string> events_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> events;
    long long previous = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("# end at ", 0) == 0) {
            events.push_back(lines[i]);
            continue;
        }
        long long micros = 0;
        events.push_back(without_time(lines[i], micros));
        EXPECT_GE(micros, previous) << "line " << i << ": " << lines[i];
        previous = micros;
    }
    return events;
}

// The end line's counters, after its time.
std::string counters_of(const std::string& end_line)
{
    const std::size_t colon = end_line.find(": ");
    return end_line.rfind("# end at ", 0) == 0 && colon != std::string::npos ? end_line.substr(colon + 2)
                                                                              : "not an end line: " + end_line;
}

// The exit code of a bridge that ended on a request: as the signal would have ended it, or, on
// Windows, as the default handler of a console event ends a process (STATUS_CONTROL_C_EXIT, of
// which a Linux parent sees the low byte).
int ended_by(int signal_number)
{
    return launch().wine ? static_cast<int>(0xC000013AU & 0xFFU) : 128 + signal_number;
}

// The console of a traced bridge is a terminal under wine, which gives a console only to a
// program whose standard input is one, and turns a SIGINT to it into a Ctrl-C event.
Console traced_console()
{
    return launch().wine ? Console::TERMINAL : Console::PIPE;
}

// A bridge that keeps a trace.
class Traced : public Running {
protected:
    void SetUp() override
    {
        file = trace_file(::testing::UnitTest::GetInstance()->current_test_info()->name());
        start(traced_console(), {"--trace", file.for_bridge});
        if (launch().wine) {
            ASSERT_TRUE(bridge->wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
        }
    }

    // Asks the bridge to end (Ctrl-C under wine) and waits until it has.
    void end_by_request()
    {
        const int signal_number = launch().wine ? SIGINT : SIGTERM;
        ASSERT_EQ(kill(bridge->pid(), signal_number), 0);
        const auto code = bridge->wait_exit(launch().patience);
        ASSERT_TRUE(code) << "still running";
        EXPECT_EQ(*code, ended_by(signal_number));
    }

    void TearDown() override { unlink(file.path.c_str()); }

    // A set frame from the controller, seen at the device. A datagram is taken in one a turn, and
    // the turn writes its lines before the next begins: once a second such frame has reached the
    // device, the line of the first is in the file.
    void barrier(std::uint8_t value)
    {
        controller->send(datagram({0x00, 0x01, 0x00, value}));
        ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x01, 0x00, value}));
    }

    TraceFile file;
};

TEST_F(Traced, ASessionGivesExactlyItsLinesAndAKillLosesNone)
{
    // A controller read and its reply.
    controller_read();
    device->write({0x07});
    ASSERT_TRUE(controller->receive(launch().patience));
    // A bad checksum.
    controller->send({0xA5, 0x01});
    ASSERT_TRUE(bridge->wait_for("Recieved wrong CRC", launch().patience)) << bridge->output();
    // A printed byte.
    device->write({0x07});
    ASSERT_TRUE(bridge->wait_for(PRINTED_7, launch().patience)) << bridge->output();
    // An alert.
    device->write({0x02});
    ASSERT_TRUE(controller->receive(launch().patience));
    // A set typed at the console.
    bridge->type("SLA 5\n");
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x05}));
    barrier(1);
    barrier(2);
    ASSERT_EQ(kill(bridge->pid(), SIGKILL), 0);
    ASSERT_TRUE(bridge->wait_exit(launch().patience));

    const std::vector<std::string> lines = lines_of(file.path);
    ASSERT_FALSE(lines.empty()) << file.path;
    const std::string header = "# combridge " E2E_VERSION " trace of " + launch().port_name + ", started ";
    EXPECT_EQ(lines[0].rfind(header, 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find("Z (UTC SECONDS.MICROS TAG HEX [NOTE])"), std::string::npos) << lines[0];
    std::vector<std::string> expected = {
        "ctl>dev 01 00 00 read L A",
        "dev>ctl 13 07 reply",
        "ctl-x a5 01 wrong checksum: calculated df, received a5",
        "dev>op 07",
        "dev>ctl b9 02 alert",
        "op>dev 00 00 00 05 set L A 5",
        "ctl>dev 00 01 00 01 set R A 1",
    };
    // The second barrier's line may or may not have been written before the kill; nothing more.
    if (lines.size() == expected.size() + 2) {
        expected.emplace_back("ctl>dev 00 01 00 02 set R A 2");
    }
    EXPECT_EQ(::testing::PrintToString(events_of(lines)), ::testing::PrintToString(expected));
}

// The device pulled out and put back: the loss with its error, the frame that came meanwhile and
// was not sent, the return, and all of it in the counters of the end.
TEST_F(Traced, ThePortLostAndBackAndTheFrameDroppedMeanwhile)
{
    device->hang_up();
    unlink(launch().device_link.c_str());
    ASSERT_TRUE(bridge->wait_for("ReadFile() failed", launch().patience)) << bridge->output();
    controller->send(datagram({0x00, 0x00, 0x00, 0x05}));
    ASSERT_TRUE(bridge->wait_for("Dropping frames for the device until its port is back\n", launch().patience))
        << bridge->output();
    device = std::make_unique<Device>();
    device->link_at(launch().device_link);
    ASSERT_TRUE(bridge->wait_for("while its port was away\n", launch().patience)) << bridge->output();
    barrier(1);
    end_by_request();

    const std::vector<std::string> lines = lines_of(file.path);
    ASSERT_GE(lines.size(), 2U) << file.path;
    // Under wine the loss comes with whichever of its two codes is seen first: the read's broken
    // pipe (109) or the line status's port not ready (21).
    std::vector<std::string> events = events_of(lines);
    const bool not_ready = launch().wine && !events.empty() && events[0] == "port-lost - error 21";
    const std::vector<std::string> expected = {
        std::string("port-lost - error ") + (launch().wine ? (not_ready ? "21" : "109") : "5"),
        "ctl>dev 00 00 00 05 set L A 5",
        "dev-x 00 00 00 05 port away",
        "port-back -",
        "ctl>dev 00 01 00 01 set R A 1",
    };
    const std::string end = events.back();
    events.pop_back();
    EXPECT_EQ(::testing::PrintToString(events), ::testing::PrintToString(expected));
    EXPECT_EQ(counters_of(end),
              "datagrams 2 received, 2 forwarded, 0 not forwarded (wrong checksum 0, more than 1024 bytes 0, no "
              "operation byte 0, operation ignored 0, sender not on loopback 0); frames to the device 2 (from the "
              "controller 2, from the console 0); device bytes 0 (replies 0, alerts 0, printed 0); frames the line "
              "did not send 1 (port away 1, queue full 0, too old 0, write failed 0); port lost 1, back 1; console "
              "output dropped 0 bytes");
}

// Console output dropped while nobody read it: the trace says how much, in one line, when the
// console says it, and counts it at the end. Every printed byte is in the trace all the same.
TEST_F(Traced, ConsoleOutputDroppedIsToldOnceAndCounted)
{
    constexpr std::size_t VALUES = 4000;  // some 180 000 bytes printed: more than a pipe holds
    Bytes values;
    for (std::size_t i = 0; i < VALUES; ++i) {
        values.push_back(static_cast<std::uint8_t>(3 + i % 250));  // never the alert byte
    }
    // The alert's datagram shows that every byte before it was taken off the line.
    values.push_back(ALERT_BYTE);
    device->write(values);
    ASSERT_TRUE(controller->receive(launch().patience)) << "the device's bytes stayed on the line";
    const std::string notice = "Console output stalled: ";
    ASSERT_TRUE(bridge->wait_for(" bytes dropped\n", launch().patience)) << bridge->output().size() << " bytes read";
    const std::string out = bridge->output();
    const std::size_t at = out.find(notice);
    ASSERT_NE(at, std::string::npos);
    const std::string dropped = std::to_string(std::stoull(out.substr(at + notice.size())));
    barrier(1);
    end_by_request();

    const std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    std::size_t printed_lines = 0;
    std::vector<std::string> told;
    for (const std::string& event : events) {
        printed_lines += event.rfind("dev>op ", 0) == 0 ? 1U : 0U;
        if (event.rfind("con-x ", 0) == 0) {
            told.push_back(event);
        }
    }
    EXPECT_EQ(printed_lines, VALUES);
    EXPECT_EQ(::testing::PrintToString(told), ::testing::PrintToString(std::vector<std::string>{
                                                  "con-x - " + dropped + " bytes dropped"}));
    EXPECT_TRUE(events.back().ends_with("; console output dropped " + dropped + " bytes")) << events.back();
}

// A bridge asked to end while its console still takes nothing: the output dropped that the
// console has not told of yet is in the trace all the same, in one line and in the end line.
TEST_F(Traced, ConsoleOutputDroppedAndNotYetToldIsCountedAtTheEnd)
{
    Bytes values(4000, 0x07);  // some 180 000 bytes printed, and the test reads none of them yet
    values.push_back(ALERT_BYTE);
    device->write(values);
    ASSERT_TRUE(controller->receive(launch().patience)) << "the device's bytes stayed on the line";
    barrier(1);
    end_by_request();

    const std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    std::vector<std::string> told;
    for (const std::string& event : events) {
        if (event.rfind("con-x ", 0) == 0) {
            told.push_back(event);
        }
    }
    ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
    const std::string count = told[0].substr(std::string("con-x - ").size());
    EXPECT_TRUE(count.ends_with(" bytes dropped")) << told[0];
    const unsigned long long dropped = std::stoull(count);
    EXPECT_GT(dropped, 0U);
    EXPECT_LT(dropped, values.size() * printed(0x07).size());
    EXPECT_TRUE(events.back().ends_with("; console output dropped " + std::to_string(dropped) + " bytes"))
        << events.back();
    // Should the console have taken enough while the bridge ended to say it, it says as much.
    const std::string notice = "Console output stalled: ";
    const std::size_t at = bridge->output().find(notice);
    if (at != std::string::npos) {
        EXPECT_EQ(std::stoull(bridge->output().substr(at + notice.size())), dropped);
    }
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

// Bytes as the trace writes them: "df 01 00 00", "-" for none.
std::string trace_hex(const Bytes& bytes)
{
    const std::string text = hex(bytes);
    return bytes.empty() ? "-" : text.substr(1, text.size() - 2);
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
            GTEST_SKIP() << "the Windows build's socket tells neither when a datagram arrived nor what the "
                            "system dropped";
        }
        // A parameter's test name holds a '/', which a file name may not.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        file = trace_file(name.c_str());
        start(traced_console(), {"--trace", file.for_bridge});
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
    end_by_request();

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
    end_by_request();

    // Every byte of the backlogs printed, each before its read went to the device.
    std::vector<std::string> events;
    for (const std::string& event : events_of(lines_of(file.path))) {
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

// A bridge with nothing to do waits without a bound: it does not wake at all, so it costs the
// machine nothing while idle. In the background of its terminal it looks once a second whether it
// has been brought to the foreground. Counted as the kernel counts the waits the bridge makes of
// its own accord (each time it goes to sleep after a wake), over two seconds; the count starts
// once it sleeps in its wait.
TEST(Idle, TheBridgeWakesOnlyToLookForTheForeground)
{
    if (launch().wine) {
        GTEST_SKIP() << "the Windows build's wait ends once a second on every console, by design";
    }
    struct Case {
        const char* name;
        Console console;
        long fewest;
        long most;
    };
    // In the background: two looks in two seconds, give or take the one that falls at the edge.
    const Case cases[] = {
        {"console a pipe", Console::PIPE, 0, 0},
        {"console a terminal", Console::TERMINAL, 0, 0},
        {"in the background of its terminal", Console::BACKGROUND_TERMINAL, 1, 3},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.start(c.console);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
        const pid_t pid = rig.bridge->pid();
        const auto deadline = std::chrono::steady_clock::now() + launch().patience;
        while (!(proc::state(pid) == 'S' && proc::wait_channel(pid).find("poll") != std::string::npos) &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        ASSERT_NE(proc::wait_channel(pid).find("poll"), std::string::npos)
            << c.name << ": not asleep in its wait but in " << proc::wait_channel(pid);
        const long before = proc::voluntary_switches(pid);
        ASSERT_GE(before, 0);
        usleep(2000000);  // the time over which the wakes are counted
        const long woke = proc::voluntary_switches(pid) - before;
        std::printf("idle, %s: %ld wakes in 2 s\n", c.name, woke);
        std::fflush(stdout);
        EXPECT_GE(woke, c.fewest) << c.name;
        EXPECT_LE(woke, c.most) << c.name;
        // And it still serves.
        rig.read_round_trip();
    }
}

// Each request to end (natively SIGTERM, SIGINT and SIGHUP; under wine a Ctrl-C) leaves the
// counters as the trace's last line.
TEST(TraceEnd, EachRequestToEndWritesTheCountersLast)
{
    std::vector<int> requests = {SIGTERM, SIGINT, SIGHUP};
    if (launch().wine) {
        requests = {SIGINT};
    }
    for (const int signal_number : requests) {
        const TraceFile file = trace_file("end");
        Device device;
        device.link_at(launch().device_link);
        Controller controller;
        Bridge bridge(traced_console(), {}, {"--trace", file.for_bridge});
        ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
        if (launch().wine) {
            ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
        }
        controller.send({0xDF, 0x01, 0x00, 0x00});
        ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
        device.write({0x07});
        ASSERT_TRUE(controller.receive(launch().patience));
        controller.send({0xA5, 0x01});
        ASSERT_TRUE(bridge.wait_for("Recieved wrong CRC", launch().patience)) << bridge.output();

        ASSERT_EQ(kill(bridge.pid(), signal_number), 0);
        const auto code = bridge.wait_exit(launch().patience);
        ASSERT_TRUE(code) << strsignal(signal_number) << ": still running";
        EXPECT_EQ(*code, ended_by(signal_number)) << strsignal(signal_number);
        const std::vector<std::string> lines = lines_of(file.path);
        ASSERT_EQ(lines.size(), 5U) << strsignal(signal_number) << ": " << ::testing::PrintToString(lines);
        EXPECT_EQ(counters_of(lines.back()),
                  "datagrams 2 received, 1 forwarded, 1 not forwarded (wrong checksum 1, more than 1024 bytes 0, no "
                  "operation byte 0, operation ignored 0, sender not on loopback 0); frames to the device 1 (from "
                  "the controller 1, from the console 0); device bytes 1 (replies 1, alerts 0, printed 0); frames "
                  "the line did not send 0 (port away 0, queue full 0, too old 0, write failed 0); port lost 0, back "
                  "0; console output dropped 0 bytes")
            << strsignal(signal_number);
        unlink(file.path.c_str());
    }
}

// Where standard output is the journal's stream (JOURNAL_STREAM names its device and inode, as a
// service manager sets it), each line begins with its priority: the faults are errors, the drops
// warnings, the rest neither; a warning printed after a device byte begins a line of its own. A
// JOURNAL_STREAM that names another stream (the same device, another inode) changes nothing,
// nor does the Windows build, which has no journal.
TEST(JournalStream, EachLineCarriesItsPriorityOnlyWhereTheStreamIsNamed)
{
    struct Case {
        const char* name;
        std::string journal_stream;
        bool prefixed;
    };
    const Case cases[] = {
        {"its own stream", OUTPUT_STREAM_ID, !launch().wine},
        {"another stream", std::string(OUTPUT_STREAM_ID) + "1", false},
    };
    const std::string crc = "Recieved wrong CRC, calculated: df, recieved: a5\n";
    // What the bridge prints up to the port's loss: to the error's number where it goes
    // unchanged, and to the loss's line end where each line has its priority.
    std::string plain = startup_text();
    plain += crc;
    plain += PRINTED_7;
    plain += crc;
    plain += "\nReadFile() failed. Error code = ";
    std::string prefixed = "<6>UDP socket binded\n<6>\n<6>BaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\n";
    prefixed += "<6>Serial port " + launch().port_name;
    prefixed += " successfully reconfigured.\n<6>\n<4>";
    prefixed += crc;
    prefixed += "<6>";
    prefixed += PRINTED_7;
    prefixed += "\n<4>";
    prefixed += crc;
    prefixed += "<6>\n<3>ReadFile() failed. Error code = 5\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.link_at(launch().device_link);
        Controller controller;
        Bridge bridge(Console::PIPE, {}, {}, launch().port_name, {}, {"JOURNAL_STREAM=" + c.journal_stream});
        ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << bridge.output();
        controller.send({0xA5, 0x01});
        ASSERT_TRUE(bridge.wait_for_count(crc, 1, launch().patience)) << bridge.output();
        device.write({0x07});
        ASSERT_TRUE(bridge.wait_for(PRINTED_7, launch().patience)) << bridge.output();
        controller.send({0xA5, 0x01});
        ASSERT_TRUE(bridge.wait_for_count(crc, 2, launch().patience)) << bridge.output();
        device.hang_up();
        ASSERT_TRUE(bridge.wait_for("\r\n", launch().patience)) << bridge.output();
        const std::string& text = bridge.output();
        // Up to the loss; what the bridge says of the port it then waits for follows.
        EXPECT_EQ(text.rfind(c.prefixed ? prefixed : plain, 0), 0U) << text;
    }
}

TEST(TraceToStandardError, LinesComeWithTheConsoleOutput)
{
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {"--trace", "-"});
    ASSERT_TRUE(bridge.wait_for("UDP socket binded", launch().patience)) << bridge.output();
    const std::string header = "# combridge " E2E_VERSION " trace of ";
    if (launch().wine) {
        // The Windows build writes the trace and the console's output each by a writer of its own:
        // the header comes, but not necessarily before what was printed alongside it.
        EXPECT_TRUE(bridge.wait_for(header, launch().patience)) << bridge.output();
    } else {
        EXPECT_EQ(bridge.output().rfind(header, 0), 0U) << bridge.output();
    }
    controller.send({0xDF, 0x01, 0x00, 0x00});
    EXPECT_TRUE(bridge.wait_for(" ctl>dev 01 00 00 read L A", launch().patience)) << bridge.output();
}

// A controller read that its device never answers ends once it has waited READ_ANSWER_BOUND_MS
// (its end is in the trace, which goes with the console's output here): a read typed at the
// console after that has its answer printed, and the controller is sent nothing.
TEST(ControllerReadBound, AReadTypedAfterAnUnansweredOneHasItsAnswerPrinted)
{
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(traced_console(), {}, {"--trace", "-"});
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

// A trace that cannot be written at start: its own message and exit code, and nothing bound
// (port 8888 is held, so a bind would say "Binding error!" and wait) or opened.
TEST(TraceFailures, AFileThatCannotBeWrittenEndsTheBridgeAtOnce)
{
    struct Case {
        std::string path;  // for the bridge
        bool native_only;
        std::string reason;
    };
    const Case cases[] = {
        {trace_file("no-such-directory/x").for_bridge, false, "No such file or directory (error 2)"},
        {"/dev/full", true, "No space left on device (error 28)"},
    };
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    Device device;
    device.link_at(launch().device_link);
    for (const Case& c : cases) {
        if (c.native_only && launch().wine) {
            continue;
        }
        Bridge bridge(Console::PIPE, {}, {"--trace", c.path});
        const auto code = bridge.wait_exit(launch().patience);
        ASSERT_TRUE(code) << "still running: " << bridge.output();
        EXPECT_EQ(*code, 5) << c.path;
        const std::string message = "combridge: cannot write the trace file '" + c.path + "': " + c.reason;
        EXPECT_EQ(bridge.output().rfind(message, 0), 0U) << bridge.output();
        EXPECT_EQ(bridge.output().find("Binding error!"), std::string::npos) << bridge.output();
    }
    close(squatter);
}

// A write that fails later (the reader of a FIFO has gone): one line on the console, the trace
// stops, the bridge serves on.
TEST(TraceFailures, AFailedWriteLaterStopsTheTraceOnly)
{
    if (launch().wine) {
        GTEST_SKIP() << "a FIFO is not a file a Windows program can write under wine";
    }
    const TraceFile fifo = trace_file("fifo");
    ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {"--trace", fifo.for_bridge});
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    char header[512] = {};
    pollfd pfd{reader, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(launch().patience.count())), 1);
    ASSERT_GT(read(reader, header, sizeof header - 1), 0);
    EXPECT_EQ(std::string(header).rfind("# combridge ", 0), 0U) << header;
    close(reader);

    const std::string failure = "Trace write failed with error 32 (Broken pipe); tracing stopped.\n";
    for (int i = 0; i < 3; ++i) {
        read_round_trip(device, controller);
    }
    EXPECT_EQ(bridge.output(), startup_text() + failure);
    unlink(fifo.path.c_str());
}

// The same for a file that may grow no further (as on a full disk): the size limit a process
// may write to, with its signal ignored, inherited by the bridge from this test.
TEST(TraceFailures, AFileThatCannotGrowStopsTheTraceOnly)
{
    constexpr rlim_t LIMIT = 1024;  // the header and a few lines
    const TraceFile file = trace_file("limited");
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limited = unlimited;
    limited.rlim_cur = LIMIT;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const sighandler_t before = signal(SIGXFSZ, SIG_IGN);
    Bridge bridge(traced_console(), {}, {"--trace", file.for_bridge});
    signal(SIGXFSZ, before);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();

    // Each read round trip records two lines of some 35 bytes.
    const std::string failure = "Trace write failed with error ";
    for (int i = 0; i < 100 && bridge.output().find(failure) == std::string::npos; ++i) {
        read_round_trip(device, controller);
    }
    for (int i = 0; i < 3; ++i) {
        read_round_trip(device, controller);
    }
    const std::string& text = bridge.output();
    ASSERT_EQ(text.rfind(startup_text(), 0), 0U) << text;
    const std::string rest = text.substr(startup_text().size());
    if (launch().wine) {
        // Wine's C runtime does not know the error of a file that may not grow: EINVAL.
        EXPECT_EQ(rest.rfind(failure, 0), 0U) << text;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "more than one line: " << text;
        EXPECT_NE(rest.find("; tracing stopped.\n"), std::string::npos) << text;
    } else {
        EXPECT_EQ(rest, "Trace write failed with error 27 (File too large); tracing stopped.\n");
    }
    struct stat st{};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(LIMIT));
    EXPECT_EQ(lines_of(file.path)[0].rfind("# combridge ", 0), 0U);
    unlink(file.path.c_str());
}

// The trace under rotation. Truncated in place (logrotate's copytruncate): the next line starts at
// the file's new start, with no hole of zeros where the old lines were.
TEST_F(Traced, ATruncatedTraceGoesOnAtItsNewStart)
{
    barrier(1);
    barrier(2);
    struct stat before{};
    ASSERT_EQ(stat(file.path.c_str(), &before), 0);
    ASSERT_GT(before.st_size, 0);
    ASSERT_EQ(truncate(file.path.c_str(), 0), 0) << std::strerror(errno);
    barrier(3);
    barrier(4);
    std::ifstream in(file.path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find('\0'), std::string::npos) << "zeros in the truncated trace";
    const std::vector<std::string> lines = lines_of(file.path);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with_utc(lines[0])) << lines[0];
    // The line of the frame before the truncation may have been written after it.
    const std::string set_2 = "ctl>dev " + trace_hex({0x00, 0x01, 0x00, 0x02}) + " set R A 2";
    const std::string set_3 = "ctl>dev " + trace_hex({0x00, 0x01, 0x00, 0x03}) + " set R A 3";
    long long micros = 0;
    const std::string first = without_time(lines[0], micros);
    EXPECT_TRUE(first == set_2 || first == set_3) << text;
    // None of what was there before: the header went with the truncation. (Its size is no
    // measure: the last frame's line before it may come after it, and lines vary in length.)
    EXPECT_EQ(text.find("# combridge "), std::string::npos) << text;
}

// Moved away or deleted, as a rotation does: on SIGUSR1 at once, else within the look at the name
// once a second, the lines go on in a new file of the old name, which begins with a header that
// says so; what came before stays in the file moved away.
TEST_F(Traced, ATraceMovedAwayGoesOnInANewFileOfItsName)
{
    struct Case {
        const char* name;
        bool deleted;  // else moved to NAME.1
        bool signalled;
    };
    const Case cases[] = {
        {"moved, SIGUSR1", false, true},
        {"moved, no signal", false, false},
        {"deleted, no signal", true, false},
    };
    std::uint8_t value = 10;
    for (const Case& c : cases) {
        if (c.signalled && launch().wine) {
            continue;  // Windows has no such signal: the look at the name alone follows it there
        }
        barrier(value++);
        const std::string moved = file.path + ".1";
        if (c.deleted) {
            ASSERT_EQ(unlink(file.path.c_str()), 0) << c.name;
        } else {
            ASSERT_EQ(rename(file.path.c_str(), moved.c_str()), 0) << c.name;
        }
        const std::uint8_t first_after = value;
        if (c.signalled) {
            ASSERT_EQ(kill(bridge->pid(), SIGUSR1), 0);
            barrier(value++);
        }
        // Without the signal, turns until the name was looked at: about a second of them.
        const auto deadline = std::chrono::steady_clock::now() + launch().patience;
        struct stat status{};
        while (stat(file.path.c_str(), &status) != 0 && std::chrono::steady_clock::now() < deadline) {
            barrier(value++);
        }
        // A frame's line is in the file once a later frame has reached the device.
        const auto checked = static_cast<std::uint8_t>(value);
        barrier(value++);
        barrier(value++);
        const std::vector<std::string> lines = lines_of(file.path);
        ASSERT_FALSE(lines.empty()) << c.name << ": no new file";
        const std::string header = "# combridge " E2E_VERSION " trace of " + launch().port_name + ", started ";
        EXPECT_EQ(lines[0].rfind(header, 0), 0U) << c.name << ": " << lines[0];
        EXPECT_NE(lines[0].find(", reopened at "), std::string::npos) << c.name << ": " << lines[0];
        const std::vector<std::string> events = events_of(lines);
        const std::string last = "ctl>dev " + trace_hex({0x00, 0x01, 0x00, checked}) + " set R A " + std::to_string(checked);
        EXPECT_NE(std::find(events.begin(), events.end(), last), events.end()) << c.name;
        if (c.signalled) {
            // The signal reopened the name at once: the first frame after it is in the new file.
            const std::string first = "ctl>dev " + trace_hex({0x00, 0x01, 0x00, first_after}) + " set R A " +
                                      std::to_string(first_after);
            EXPECT_NE(std::find(events.begin(), events.end(), first), events.end()) << c.name;
        }
        if (!c.deleted) {
            const std::vector<std::string> old_lines = lines_of(moved);
            ASSERT_FALSE(old_lines.empty()) << c.name;
            EXPECT_EQ(old_lines[0].rfind(header, 0), 0U) << c.name;
            unlink(moved.c_str());
        }
    }
    EXPECT_FALSE(bridge->wait_exit(Millis(0))) << "ended: " << bridge->output();
    EXPECT_EQ(bridge->output().find("Trace"), std::string::npos) << bridge->output();
}

// A FIFO named as the trace with nobody reading it: start-up gives up within its bound (2 s), with
// the trace's exit code and nothing bound, instead of hanging.
TEST(TraceFailures, AFifoWithNoReaderEndsStartUpWithinItsBound)
{
    if (launch().wine) {
        GTEST_SKIP() << "a FIFO is not a file a Windows program can write under wine";
    }
    constexpr Millis BOUND{2000};  // RECORD_FIFO_OPEN_BOUND_MS
    const TraceFile fifo = trace_file("no-reader");
    ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0) << std::strerror(errno);
    Device device;
    device.link_at(launch().device_link);
    const auto started = std::chrono::steady_clock::now();
    Bridge bridge(Console::PIPE, {}, {"--trace", fifo.for_bridge});
    const auto code = bridge.wait_exit(BOUND + launch().patience);
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 5);
    EXPECT_GE(took, BOUND - Millis(100));
    EXPECT_EQ(bridge.output(),
              "combridge: cannot write the trace file '" + fifo.path + "': No such device or address (error 6)\n");
    unlink(fifo.path.c_str());
}

// A trace on standard error that nobody reads (here the same pipe as the console's output) holds
// neither link: 500 datagrams at 1 000 a second reach the line while it is full. Once read again,
// one trace-x line says how many lines were dropped, the console's own notice says what it
// dropped, and the trace's end line counts them.
TEST(TraceToStandardError, AReaderThatStopsHoldsNeitherLink)
{
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(traced_console(), {}, {"--trace", "-"});
    ASSERT_TRUE(bridge.wait_for("UDP socket binded", launch().patience)) << bridge.output();
    ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << bridge.output();
    if (launch().wine) {
        ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    }
    bridge.hold_output(true);
    // 8 000 device bytes, each printed and each a line of the trace: some 360 000 bytes of each,
    // more than the pipe and the console's and the trace's rings hold.
    Bytes values;
    for (std::size_t i = 0; i < 8000; ++i) {
        values.push_back(static_cast<std::uint8_t>(3 + i % 250));
    }
    values.push_back(ALERT_BYTE);
    device.write(values);
    const auto alert = controller.receive(launch().patience);
    ASSERT_TRUE(alert) << "the device's bytes stayed on the line";
    paced_frames_reach_the_line(device, controller);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    bridge.hold_output(false);
    const std::string dropped = " lines dropped (";
    ASSERT_TRUE(bridge.wait_for(dropped, launch().patience)) << bridge.output().size() << " bytes read";
    ASSERT_EQ(kill(bridge.pid(), launch().wine ? SIGINT : SIGTERM), 0);
    ASSERT_TRUE(bridge.wait_exit(launch().patience));
    const std::string out = bridge.output();
    const std::size_t at = out.find(dropped);
    const std::size_t line_start = out.rfind('\n', at) + 1;
    long long micros = 0;
    const std::string notice = without_time(out.substr(line_start, out.find('\n', at) - line_start), micros);
    EXPECT_EQ(notice.rfind("trace-x - ", 0), 0U) << notice;
    EXPECT_GT(std::stoull(notice.substr(std::string("trace-x - ").size())), 0U) << notice;
    EXPECT_EQ(out.find(dropped, at + 1), std::string::npos) << "more than one notice";
    EXPECT_NE(out.find("; trace lines its reader did not take "), std::string::npos) << out.substr(out.size() - 600);
}

}  // namespace
}  // namespace e2e
