#pragma once

// What the end-to-end scenarios of bridge_e2e share, each in one place: the fixtures of a running
// bridge and of one that keeps a trace, the files a test gives the bridge, the readers of what it
// wrote there, and tshark to read a capture with.

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#ifndef E2E_VERSION
#error "E2E_VERSION must give the version the bridge was built with"
#endif

namespace e2e {

// How long to wait before concluding that something did not happen.
Millis quiet();

// A device byte as the bridge prints it.
inline std::string printed(std::uint8_t value)
{
    return std::string(21, ' ') + std::to_string(value) + std::string(22, ' ');
}

inline const std::string PRINTED_7 = printed(7);

// What the bridge prints after a command line it does not take.
inline const std::string USAGE =
    "usage: combridge [--rtscts] [--wait] [--listen-port N] [--reply-port N] [--trace FILE] "
    "[--capture FILE] [--live PATH] [--list] [-h|--help] [-V|--version] [PORT]\n";

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part);

// The two lines of a port opened (at start-up and on every return), named `name`.
std::string opened_text(const std::string& name = launch().port_name);

// 500 set frames at 1000 a second, as a polling controller sends them, all reach the device's
// line whole and in order.
void paced_frames_reach_the_line(const Device& device, const Controller& controller);

// A UDP socket of the test, closed when it goes, bound to 127.0.0.1:`port` (0: a free port the
// kernel picks).
struct BoundSocket {
    explicit BoundSocket(std::uint16_t port);
    ~BoundSocket() { release(); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    void release();
    std::uint16_t port() const;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = false;
};

// A file for a test, in the build tree beside the device's link, removed if it is there;
// `for_bridge` is the name the bridge is given (under wine, a path on the drive that maps the
// Linux root).
struct TestFile {
    std::string path;
    std::string for_bridge;
};
TestFile test_file(const std::string& name);

std::string read_text(const std::string& path);
std::vector<std::string> lines_in(const std::string& text);
std::vector<std::string> lines_of(const std::string& path);

// Whether the line begins with the wall clock as the trace writes it: "2026-12-22T08:30:00.012345Z ".
bool starts_with_utc(const std::string& line);

// A line without its times (the wall clock, then the time since start), and the time since
// start, in microseconds (-1 when it has none).
std::string without_time(const std::string& full, long long& micros);

// The lines of a trace after its header, without their times, which must not decrease; the end
// line as it is.
std::vector<std::string> events_of(const std::vector<std::string>& lines);

// The events with each dev>op line, which holds the printed bytes of one device read, as a line
// for each of its bytes, as older traces wrote them: for tests of what was printed, in which
// order, whatever the reads were.
std::vector<std::string> printed_one_a_line(const std::vector<std::string>& events);

// Bytes as the trace writes them: "df 01 00 00", "-" for none.
std::string trace_hex(const Bytes& bytes);

// The start of the trace's header for the launch's port, as at start and as after a reopen.
std::string trace_header();

// The exit code of a bridge that ended on a request: as the signal would have ended it, or, on
// Windows, as the default handler of a console event ends a process (STATUS_CONTROL_C_EXIT, of
// which a Linux parent sees the low byte).
int ended_by(int signal_number);

// The console of a bridge that keeps a record is a terminal under wine, which gives a console
// only to a program whose standard input is one, and turns a SIGINT to it into a Ctrl-C event.
Console recorded_console();

// Asks the bridge to end (Ctrl-C under wine) and waits until it has, ended as asked.
void end_by_request(Bridge& bridge);

// A program run to its end: its exit code (-1: it could not be run or waited for), what it
// printed, and what it said on standard error.
struct ProgramRun {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `command` under timeout(1), which ends it after `bound`, with its standard output and
// error in files named after `scratch`, and waits for its end; tshark's word that it runs as root
// is left out of its errors.
ProgramRun run_program(const std::vector<std::string>& command, const std::string& scratch, Millis bound);

// tshark on `capture`, with the project's dissector and the checksum checks on, and `arguments`
// after.
ProgramRun run_tshark(const std::string& capture, const std::vector<std::string>& arguments);
bool have_tshark();

// tshark's arguments for rows of `fields`, "|" between them, every occurrence of a field joined
// by ",".
template <std::size_t N>
std::vector<std::string> tshark_field_arguments(const char* const (&fields)[N])
{
    std::vector<std::string> arguments = {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
                                          "-E", "aggregator=,"};
    for (const char* field : fields) {
        arguments.emplace_back("-e");
        arguments.emplace_back(field);
    }
    return arguments;
}

// A running bridge with its device and controller.
class Running : public ::testing::Test, protected Rig {
protected:
    void SetUp() override { start(Console::PIPE); }
};

// A bridge that keeps a trace, in a file named after the test.
class Traced : public Running {
protected:
    void SetUp() override;
    void TearDown() override { unlink(file.path.c_str()); }

    // A set frame from the controller, seen at the device. A datagram is taken in one a turn, and
    // the turn writes its lines before the next begins: once a second such frame has reached the
    // device, the line of the first is in the file.
    void barrier(std::uint8_t value);

    TestFile file;
};

}  // namespace e2e
