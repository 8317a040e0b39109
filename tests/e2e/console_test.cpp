// The console and its terminal: commands from a pipe or a terminal, a command that comes in
// part, a console that stops taking text, the bridge in the background of its terminal, the
// end signals that meet text waiting for the console, and the journal's priorities on standard
// output and standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/texts.h"
#include "link/link.h"
#include "fixtures.h"

namespace e2e {
namespace {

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

// A console that stops taking text for a while (a pipe nobody reads, a stuck pager, a terminal
// paused with Ctrl-S, a console window frozen by a selection) holds neither link: the device's
// bytes are taken off the line as they come, a controller read is answered with the byte the
// device answered it with, and datagrams reach the line. Once it takes text again, it shows what
// was kept, whole texts in order, and one line says how many bytes were dropped in their place.
void stopped_console_holds_neither_link(Rig& rig, const std::function<void()>& stop,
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
    rig.device->write(values);
    const auto alert = rig.controller->receive(launch().patience);
    ASSERT_TRUE(alert) << "the device's bytes stayed on the line";
    EXPECT_EQ(hex(*alert), hex(datagram({ALERT_BYTE})));

    rig.controller_read();
    rig.device->write({0x01});
    const auto reply = rig.controller->receive(launch().patience);
    ASSERT_TRUE(reply) << "the controller read went unanswered";
    EXPECT_EQ(hex(*reply), hex(datagram({0x01})));

    paced_frames_reach_the_line(*rig.device, *rig.controller);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }

    // Taking text again: the notice comes, and the console works.
    resume();
    const std::string notice = "Console output stalled: ";
    ASSERT_TRUE(rig.bridge->wait_for(" bytes dropped\n", launch().patience))
        << rig.bridge->output().size() << " bytes read";
    // 0 is a value the device has not printed yet.
    const std::string last = printed(0);
    rig.device->write({0});
    ASSERT_TRUE(rig.bridge->wait_for(last, launch().patience));
    const std::string out = rig.bridge->output();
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
        rig.bridge->type("H\n");
        EXPECT_TRUE(rig.bridge->wait_for(last + TEXT_HELP_MENU, launch().patience)) << out.substr(out.size() - 200);
    }
}

TEST_F(Running, AConsoleNobodyReadsHoldsNeitherLink)
{
    // The test reads nothing the bridge prints until it waits for the notice.
    stopped_console_holds_neither_link(*this, [] {}, [] {});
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

// Letters outside ASCII, of two and of four bytes (a surrogate pair where the console hands
// over UTF-16), are no command, and end neither the input nor the line's commands after them.
TEST_F(OnATerminal, LettersOutsideAsciiEndNothing)
{
    bridge->type("\xC5\x81\xC3\xB3\x64\xC5\xBA \xF0\x9F\x98\x80\n");
    bridge->type("RHB\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x02, 0x01})) << bridge->output();
    bridge->type("\xE6\x97\xA5 RHB\n");
    EXPECT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x02, 0x01})) << bridge->output();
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
    stopped_console_holds_neither_link(*this, [this] { bridge->type("\x13"); }, [this] { bridge->type("\x11"); });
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
        ASSERT_TRUE(bridge.wait_for_after("ReadFile() failed. Error code = ", own_crlf(), launch().patience))
            << bridge.output();
        const std::string& text = bridge.output();
        // Up to the loss; what the bridge says of the port it then waits for follows.
        EXPECT_EQ(text.rfind(c.prefixed ? prefixed : plain, 0), 0U) << text;
    }
}

// Where standard error is the journal's stream, what the bridge says there as it fails to start
// (a command line it does not take, a trace it cannot write) begins each line with its priority,
// `<3>`, as standard output's lines do. Standard error is looked at on its own: named alone
// (standard output elsewhere, as with StandardOutput=null) its lines have their priority; with
// standard output alone named (standard error sent to a file), and with another stream named,
// they go out byte for byte as ever. The Windows build has no journal.
TEST(JournalStream, StandardErrorCarriesItsPriorityOnlyWhereItIsTheStream)
{
    // Standard error in a file of its own, made first so that its device and inode can be named.
    const TestFile errors = test_file("journal-errors");
    const int made = open(errors.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(fstat(made, &status), 0);
    close(made);
    const std::string errors_id = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const std::vector<std::string> errors_apart = {"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.path};

    struct Streams {
        const char* name;
        std::string journal_stream;
        bool apart;  // standard error in the file, standard output the pipe
        bool prefixed;
    };
    const Streams streams[] = {
        {"both, one stream, as a unit has them", OUTPUT_STREAM_ID, false, !launch().wine},
        {"standard error alone", errors_id, true, !launch().wine},
        {"standard output alone", OUTPUT_STREAM_ID, true, false},
        {"another stream", std::string(OUTPUT_STREAM_ID) + "1", false, false},
    };
    const TestFile trace = test_file("no-such-directory/journal.trace");
    struct Failure {
        const char* name;
        std::vector<std::string> arguments;
        int code;
        std::vector<std::string> lines;  // what is said, a line each
    };
    const Failure failures[] = {
        {"an unknown option", {"--bogus"}, 4, {"combridge: unknown option '--bogus'\n", USAGE}},
        {"a trace that cannot be written", {"--trace", trace.for_bridge}, 5,
         {"combridge: cannot write the trace file '" + trace.for_bridge + "': No such file or directory (error 2)\n"}},
    };
    for (const Streams& s : streams) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(s.name) + ", " + f.name);
            std::string expected;
            for (const std::string& line : f.lines) {
                expected += (s.prefixed ? "<3>" : "") + line;
            }
            const std::vector<std::string> wrap = s.apart ? errors_apart : std::vector<std::string>{};
            Bridge bridge(Console::PIPE, {}, f.arguments, launch().port_name, wrap,
                          {"JOURNAL_STREAM=" + s.journal_stream});
            EXPECT_EQ(bridge.wait_exit(launch().patience), std::optional<int>(f.code)) << bridge.output();
            std::string said = s.apart ? read_text(errors.path) : bridge.output();
            if (s.apart) {
                EXPECT_EQ(bridge.output(), "") << "standard output";
            }
            // Under wine standard error ends its lines in "\r\n"; a file of it is read as it
            // stands.
            said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
            EXPECT_EQ(said, expected);
        }
    }
    unlink(errors.path.c_str());
}

}  // namespace
}  // namespace e2e
