// The capture, as Wireshark reads it: a scripted session captured by the real bridge, then read
// by tshark with the project's dissector, field by field; a capture cut off by SIGKILL in the
// middle of a stream; the capture beside the trace, event for event and time for time; a
// capture rotated. Its failures are in records_test.cpp, beside the trace's.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

// The fields each row gives, in this order, "|" between them.
const char* const FIELDS[] = {
    "frame.interface_id", "combridge.direction", "udp.srcport", "udp.dstport", "udp.length", "ip.checksum.status",
    "udp.checksum.status", "combridge.kind", "combridge.op", "combridge.target", "combridge.param",
    "combridge.value", "combridge.byte", "combridge.crc.status", "combridge.crc.expected", "combridge.padding.zero",
    "combridge.verdict", "_ws.col.Info",
};

std::vector<std::string> field_arguments()
{
    return tshark_field_arguments(FIELDS);
}

class Captured : public ::testing::Test, protected Rig {
protected:
    void SetUp() override
    {
        if (!have_tshark()) {
            FAIL() << "tshark is not installed (scripts/install-deps installs it)";
        }
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        capture = test_file(name + ".pcapng");
        trace = test_file(name + ".trace");
        start(recorded_console(), {"--capture", capture.for_bridge, "--trace", trace.for_bridge});
        if (launch().wine) {
            ASSERT_TRUE(bridge->wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
        }
    }

    void TearDown() override
    {
        unlink(capture.path.c_str());
        unlink(trace.path.c_str());
    }

    TestFile capture;
    TestFile trace;
};

TEST_F(Captured, ASessionReadsInWiresharkAsItHappened)
{
    // A set, its datagram padded with zeros.
    controller->send(datagram({0x00, 0x00, 0x00, 0x64, 0x00, 0x00}));
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x64}));
    // A read, padded with a byte that is not zero, and its reply.
    controller->send(datagram({0x01, 0x00, 0x00, 0xEE}));
    ASSERT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device->write({0x07});
    ASSERT_TRUE(controller->receive(launch().patience));
    // A bad checksum, and a datagram too long.
    controller->send({0xA5, 0x01});
    ASSERT_TRUE(bridge->wait_for("Recieved wrong CRC", launch().patience)) << bridge->output();
    controller->send(Bytes(1100, 0x00));
    ASSERT_TRUE(bridge->wait_for("Dropped a datagram of more than 1024 bytes", launch().patience))
        << bridge->output();
    // An alert, a printed byte, a typed set.
    device->write({0x02});
    ASSERT_TRUE(controller->receive(launch().patience));
    device->write({0x07});
    ASSERT_TRUE(bridge->wait_for(printed(7), launch().patience)) << bridge->output();
    bridge->type("SLA 5\n");
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x05}));
    // The port pulled out, and a frame that comes meanwhile.
    device->hang_up();
    unlink(launch().device_link.c_str());
    ASSERT_TRUE(bridge->wait_for("ReadFile() failed", launch().patience)) << bridge->output();
    controller->send(datagram({0x00, 0x02, 0x0B, 0x64}));
    ASSERT_TRUE(bridge->wait_for("Dropping frames for the device until its port is back\n", launch().patience))
        << bridge->output();
    // An empty datagram, whose payload Wireshark hands to no dissector: its verdict is there all
    // the same.
    controller->send({});
    ASSERT_TRUE(bridge->wait_for("Dropped a datagram with no operation byte\n", launch().patience))
        << bridge->output();
    end_by_request(*bridge);

    const ProgramRun read = run_tshark(capture.path, field_arguments());
    EXPECT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    // Windows does not tell the length of a datagram that did not fit: it is said as 1025.
    const std::string too_long = launch().wine ? "1025" : "1100";
    const std::string too_long_udp = launch().wine ? "1033" : "1108";
    const std::string lost_error = launch().wine ? "109" : "5";
    const std::vector<std::string> expected = {
        "0||5555|8888|15|1|1|command|0|0|0|100||1|0x0d|1|forwarded|Command: Set parameter SLA 100",
        "1|0||||||frame|0|0|0|100|||||forwarded|Set parameter SLA 100",
        "0||5555|8888|13|1|1|command|1|0|0|||1|0x7f|0|forwarded|Command: Read parameter RLA",
        "1|0||||||frame|1|0|0||||||forwarded|Read parameter RLA",
        "1|1||||||reply|||||0x07||||reply|Device byte 7 (0x07): reply",
        "0||8888|5555|10|1|1|reply|||||0x07|1|0x13||reply|Reply: 7 (0x07)",
        std::string("0||5555|8888|10|1|1|command|1|0|0|||0|0xdf||wrong checksum|") +
            "Command: Read parameter RLA [bad checksum (expected df)]",
        "0||5555|8888|" + too_long_udp + "|1|3|command|0|0|0|0||1|0x00|1|more than 1024 bytes|Command of " +
            too_long + " bytes: too long",
        "1|1||||||alert|||||0x02||||alert|Alert!!!",
        "0||8888|5555|10|1|1|alert|||||0x02|1|0xb9||alert|Alert!!!",
        "1|1||||||printed|||||0x07||||printed|Device byte 7 (0x07): printed",
        "1|2||||||frame|0|0|0|5|||||typed|typed: Set parameter SLA 5",
        "1|4||||||line event|||||||||port lost|port lost: error " + lost_error,
        "0||5555|8888|13|1|1|command|0|2|11|100||1|0xe0||forwarded|Command: Set parameter SHL 100",
        "1|0||||||frame|0|2|11|100|||||forwarded|Set parameter SHL 100",
        "1|3||||||frame|0|2|11|100|||||dropped|Set parameter SHL 100 [dropped: port away]",
        "0||5555|8888|8|1|1|command|||||||||no operation byte|Command: empty",
    };
    EXPECT_EQ(::testing::PrintToString(lines_in(read.output)), ::testing::PrintToString(expected));

    // The expert warnings, each where it belongs, and no packet malformed.
    const ProgramRun experts =
        run_tshark(capture.path, {"-Y", "combridge && _ws.expert.severity >= warning", "-T", "fields", "-e",
                                  "frame.number", "-e", "_ws.expert.message", "-E", "occurrence=l"});
    EXPECT_EQ(experts.errors, "");
    const std::vector<std::string> warnings = {
        "7\tBad checksum: a5, expected df",
        "8\tMore than 1024 bytes: " + too_long,
        "13\tport lost: error " + lost_error,
        "16\tdropped: port away",
        "17\tNo operation byte: the bridge drops it",
    };
    EXPECT_EQ(::testing::PrintToString(lines_in(experts.output)), ::testing::PrintToString(warnings));
    const ProgramRun malformed = run_tshark(capture.path, {"-Y", "_ws.malformed || _ws.expert.severity == error"});
    EXPECT_EQ(malformed.output, "");
    EXPECT_EQ(malformed.errors, "");

    // The trace's lines and the capture's packets: the same events at the same times, each
    // packet's time the wall clock of its trace line, to the microsecond. A trace line is one
    // packet, or two where the event passed both links (a forwarded datagram and its frame, a
    // device byte and the datagram that took it on), and printed bytes of one time are one packet.
    const ProgramRun times = run_tshark(capture.path, {"-T", "fields", "-e", "frame.time_epoch"});
    std::vector<long long> capture_micros;
    for (const std::string& line : lines_in(times.output)) {
        const std::size_t point = line.find('.');
        ASSERT_NE(point, std::string::npos) << line;
        capture_micros.push_back(std::stoll(line.substr(0, point)) * 1000000 + std::stoll(line.substr(point + 1, 6)));
    }
    std::vector<long long> trace_micros;
    long long last_printed = -1;
    for (const std::string& line : lines_in(read_text(trace.path))) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // "2026-12-22T08:30:00.512034Z 0.512034 TAG ...": the wall clock in UTC, first.
        std::tm utc{};
        ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr) << line;
        const long long micros = static_cast<long long>(timegm(&utc)) * 1000000 + std::stoll(line.substr(20, 6));
        const std::size_t tag_at = line.find(' ', line.find(' ') + 1) + 1;
        const std::string tag = line.substr(tag_at, line.find(' ', tag_at) - tag_at);
        if (tag == "dev>op" && last_printed == micros) {
            continue;
        }
        last_printed = tag == "dev>op" ? micros : -1;
        trace_micros.push_back(micros);
        if (tag == "dev>ctl" || tag == "ctl>dev") {
            trace_micros.push_back(micros);
        }
    }
    EXPECT_EQ(::testing::PrintToString(capture_micros), ::testing::PrintToString(trace_micros))
        << read_text(trace.path) << times.output;
}

// Killed in the middle of a stream both ways, the bridge leaves a capture whose every block is
// whole: tshark reads it without a word.
TEST_F(Captured, AKillMidStreamLeavesAFileThatOpens)
{
    const Bytes burst(200, 0x41);
    for (int i = 0; i < 20; ++i) {
        device->write(burst);
        controller->send(datagram({0x00, 0x01, 0x00, static_cast<std::uint8_t>(i)}));
        ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x01, 0x00, static_cast<std::uint8_t>(i)}));
    }
    // Still streaming as it is killed.
    for (int i = 0; i < 10; ++i) {
        device->write(burst);
        controller->send(datagram({0x02}));
    }
    ASSERT_EQ(kill(bridge->pid(), SIGKILL), 0);
    ASSERT_TRUE(bridge->wait_exit(launch().patience));

    const ProgramRun read = run_tshark(capture.path, {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,",
                                                  "-e", "combridge.kind", "-e", "combridge.byte"});
    EXPECT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    // Packets by kind; printed bytes one by one, several to a packet.
    std::map<std::string, std::size_t> kinds;
    for (const std::string& line : lines_in(read.output)) {
        const std::string kind = line.substr(0, line.find('\t'));
        if (kind == "printed") {
            kinds[kind] += static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
        } else {
            ++kinds[kind];
        }
    }
    // At most the last turn's packets are missing: a frame that reached the device shows that the
    // turns before its own were written, with every frame before it, and the printed bytes of the
    // bursts before the one ahead of it.
    EXPECT_GE(kinds["frame"], 19U);
    EXPECT_GE(kinds["printed"], 18U * burst.size());
}

// A rotation: the file moved away and the bridge asked to open its name again (SIGUSR1). Both
// files read in tshark on their own, each with what was captured while it was the capture.
TEST_F(Captured, ARotatedCaptureStartsAFileThatReadsOnItsOwn)
{
    if (launch().wine) {
        GTEST_SKIP() << "Windows has no signal to reopen a file by";
    }
    read_round_trip();
    const std::string moved = capture.path + ".1";
    ASSERT_EQ(std::rename(capture.path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(kill(bridge->pid(), SIGUSR1), 0);
    // A typed command, once the request has been taken: the next turn's blocks go to the new file.
    controller->send(datagram({0x00, 0x01, 0x00, 0x09}));
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x01, 0x00, 0x09}));
    end_by_request(*bridge);

    const std::vector<std::string> fields = {"-T", "fields", "-e", "combridge.kind", "-e", "combridge.value"};
    const ProgramRun before = run_tshark(moved, fields);
    EXPECT_EQ(before.status, 0) << before.errors;
    EXPECT_EQ(before.errors, "");
    EXPECT_EQ(::testing::PrintToString(lines_in(before.output)),
              ::testing::PrintToString(std::vector<std::string>{"command\t", "frame\t", "reply\t", "reply\t"}));
    const ProgramRun after = run_tshark(capture.path, fields);
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_EQ(after.errors, "");
    EXPECT_EQ(::testing::PrintToString(lines_in(after.output)),
              ::testing::PrintToString(std::vector<std::string>{"command\t9", "frame\t9"}));
    unlink(moved.c_str());
}

}  // namespace
}  // namespace e2e
