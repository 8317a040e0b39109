// The trace: what it records of a session, what a kill or a request to end leaves of it, what it
// says of output dropped, the trace on standard error, and the trace under rotation. Its failures
// are in records_test.cpp, beside the capture's.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "fixtures.h"

namespace e2e {
namespace {

// The end line's counters, after its time.
std::string counters_of(const std::string& end_line)
{
    const std::size_t colon = end_line.find(": ");
    return end_line.rfind("# end at ", 0) == 0 && colon != std::string::npos ? end_line.substr(colon + 2)
                                                                              : "not an end line: " + end_line;
}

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
    const std::string header = trace_header();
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

// The printed bytes of a device read are one line, every byte shown, and a reply or an alert
// among them stays a line of its own, in its place: the bytes before it, it, the bytes after it.
// The end line still counts bytes.
TEST_F(Traced, PrintedBytesOfAReadShareALineAndAReplyOrAlertKeepsItsPlace)
{
    controller_read();
    device->write({0x07, 0x41, 0x42, 0x43});
    ASSERT_TRUE(controller->receive(launch().patience));
    ASSERT_TRUE(bridge->wait_for(printed(0x43), launch().patience)) << bridge->output();
    device->write({0x44, 0x45, ALERT_BYTE, 0x46});
    ASSERT_TRUE(controller->receive(launch().patience));
    ASSERT_TRUE(bridge->wait_for(printed(0x46), launch().patience)) << bridge->output();
    barrier(1);
    end_by_request(*bridge);

    std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    const std::string end = events.back();
    events.pop_back();
    const std::vector<std::string> expected = {
        "ctl>dev 01 00 00 read L A",
        "dev>ctl 13 07 reply",
        "dev>op 41 42 43",
        "dev>op 44 45",
        "dev>ctl b9 02 alert",
        "dev>op 46",
        "ctl>dev 00 01 00 01 set R A 1",
    };
    // A pty hands over what one write put there in one read; the Windows port under wine may take
    // it in smaller reads, whose bytes are then lines of their own, in the same order.
    if (launch().wine) {
        EXPECT_EQ(::testing::PrintToString(printed_one_a_line(events)),
                  ::testing::PrintToString(printed_one_a_line(expected)));
    } else {
        EXPECT_EQ(::testing::PrintToString(events), ::testing::PrintToString(expected));
    }
    EXPECT_NE(counters_of(end).find("; device bytes 8 (replies 1, alerts 1, printed 6);"), std::string::npos) << end;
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
    end_by_request(*bridge);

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
    end_by_request(*bridge);

    const std::vector<std::string> events = events_of(lines_of(file.path));
    ASSERT_FALSE(events.empty()) << file.path;
    // Every byte printed, in order, however the reads took them.
    std::vector<std::string> printed;
    for (const std::string& event : printed_one_a_line(events)) {
        if (event.rfind("dev>op ", 0) == 0) {
            printed.push_back(event);
        }
    }
    std::vector<std::string> written;
    for (std::size_t i = 0; i < VALUES; ++i) {
        written.push_back("dev>op " + trace_hex({values[i]}));
    }
    EXPECT_EQ(::testing::PrintToString(printed), ::testing::PrintToString(written));
    std::vector<std::string> told;
    for (const std::string& event : events) {
        if (event.rfind("con-x ", 0) == 0) {
            told.push_back(event);
        }
    }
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
    end_by_request(*bridge);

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

// Each request to end (natively SIGTERM, SIGINT and SIGHUP; under wine a Ctrl-C) leaves the
// counters as the trace's last line.
TEST(TraceEnd, EachRequestToEndWritesTheCountersLast)
{
    std::vector<int> requests = {SIGTERM, SIGINT, SIGHUP};
    if (launch().wine) {
        requests = {SIGINT};
    }
    for (const int signal_number : requests) {
        const TestFile file = test_file("end.trace");
        Device device;
        device.link_at(launch().device_link);
        Controller controller;
        Bridge bridge(recorded_console(), {}, {"--trace", file.for_bridge});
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
        const std::string header = trace_header();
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

// A trace on standard error that nobody reads (here the same pipe as the console's output) holds
// neither link: 500 datagrams at 1 000 a second reach the line while it is full. Once read again,
// one trace-x line says how many lines were dropped, the console's own notice says what it
// dropped, and the trace's end line counts them.
TEST(TraceToStandardError, AReaderThatStopsHoldsNeitherLink)
{
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(recorded_console(), {}, {"--trace", "-"});
    ASSERT_TRUE(bridge.wait_for("UDP socket binded", launch().patience)) << bridge.output();
    ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << bridge.output();
    if (launch().wine) {
        ASSERT_TRUE(bridge.wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    }
    bridge.hold_output(true);
    // 120 000 device bytes printed: some 5 MB of console text and, the printed bytes of a read
    // being one line of three characters a byte, some 360 000 bytes of trace, more than the pipe
    // and the console's and the trace's rings hold.
    Bytes values;
    for (std::size_t i = 0; i < 120000; ++i) {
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
