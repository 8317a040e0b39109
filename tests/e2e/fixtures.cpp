/*
 * Most helpers here serve one path. A test names a scratch file, starts the bridge writing its
 * trace there, drives frames through controller and device, ends the bridge by signal and checks
 * its exit code. The trace is then read back in stages, from raw text to lines to events stripped
 * of their times, ready for comparison. Beside that path are a paced load check, a bound UDP
 * socket and a runner for external programs such as tshark. The launch settings decide where Wine
 * and native runs differ.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef E2E_DISSECTOR
#error "E2E_DISSECTOR must name contrib/wireshark/combridge.lua"
#endif

namespace e2e {

Millis quiet()
{
    return launch().wine ? Millis(1500) : Millis(300);
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string opened_text(const std::string& name)
{
    const std::string startup = startup_text(name);
    // The result begins with the newline itself. If the start-up text had no such line, find would
    // give npos and substr would throw.
    return startup.substr(startup.find("\nBaudRate"));
}

// Never more than 100 are sent and not yet at the device, far fewer than the socket's receive
// buffer holds, so a slow machine cannot make the kernel drop one.
void paced_frames_reach_the_line(const Device& device, const Controller& controller)
{
    constexpr std::size_t FRAMES = 500;
    constexpr std::size_t IN_FLIGHT = 100;
    Bytes sent;
    Bytes at_device;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < FRAMES; ++i) {
        // The counter in the middle bytes makes each frame distinct (i = 499 gives 01 f3), so a
        // lost or swapped frame shows in the final comparison.
        const Bytes frame{0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x5A};
        // Both sides are in bytes: 100 frames of 4 make a limit of 400. Sending pauses here until
        // the device has caught up.
        while (sent.size() - at_device.size() >= IN_FLIGHT * frame.size()) {
            const Bytes got = device.read(SIZE_MAX, launch().patience);
            ASSERT_FALSE(got.empty()) << "frames stopped reaching the line after " << at_device.size() / 4;
            at_device.insert(at_device.end(), got.begin(), got.end());
        }
        controller.send(datagram(frame));
        sent.insert(sent.end(), frame.begin(), frame.end());
        // The deadline moves on from the last deadline, not from the current time, so a late round
        // is made up by rounds that wait 0 ms and the average rate holds.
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

BoundSocket::BoundSocket(std::uint16_t port)
{
    const sockaddr_in address = loopback_address(port);
    // The constructor does not throw: a failed socket() or bind() shows only as bound being false,
    // which the user has to check.
    bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void BoundSocket::release()
{
    if (fd >= 0) {
        close(fd);
        // The destructor calls this again, so the reset keeps a descriptor number that has since
        // been reused from being closed.
        fd = -1;
    }
}

std::uint16_t BoundSocket::port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Gives 0 on failure, which includes a socket already released.
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

TestFile test_file(const std::string& name)
{
    TestFile file;
    file.path = std::string(E2E_NATIVE_DEVICE) + "-" + name;
    file.for_bridge = file.path;
    if (launch().wine) {
        // For example, /tmp/dev-a.trace becomes Z:\tmp\dev-a.trace, while path keeps the Linux
        // form for the test's own reading and unlinking.
        std::replace(file.for_bridge.begin(), file.for_bridge.end(), '/', '\\');
        file.for_bridge = "Z:" + file.for_bridge;
    }
    unlink(file.path.c_str());
    return file;
}

std::string read_text(const std::string& path)
{
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_in(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lines_of(const std::string& path)
{
    return lines_in(read_text(path));
}

bool starts_with_utc(const std::string& line)
{
    // The size test comes first because it guards the indexing. The stamp and its space fill 28
    // characters, and at least one more must follow.
    return line.size() > 28 && line[4] == '-' && line[7] == '-' && line[10] == 'T' && line[19] == '.' &&
           line[26] == 'Z' && line[27] == ' ';
}

std::string without_time(const std::string& full, long long& micros)
{
    micros = -1;
    if (!starts_with_utc(full)) {
        return full;
    }
    std::string line = full.substr(28);
    const std::size_t space = line.find(' ');
    const std::size_t point = line.find('.');
    // The time must be digits, a point, six digits and a space. In "12.000345 ctl>dev" the point
    // is at 2 and the space at 9, 7 apart, which gives 12000345 microseconds. A line that does not
    // fit loses only its wall clock.
    if (space == std::string::npos || point == std::string::npos || point > space || space - point != 7 ||
        line.find_first_not_of("0123456789.") < space) {
        return line;
    }
    micros = std::stoll(line.substr(0, point)) * 1000000 + std::stoll(line.substr(point + 1, 6));
    return line.substr(space + 1);
}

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
        // A line without a time carries -1, so it fails here too when it follows a timed line or
        // comes first.
        EXPECT_GE(micros, previous) << "line " << i << ": " << lines[i];
        previous = micros;
    }
    return events;
}

std::vector<std::string> printed_one_a_line(const std::vector<std::string>& events)
{
    const std::string tag = "dev>op ";
    std::vector<std::string> lines;
    for (const std::string& event : events) {
        if (event.rfind(tag, 0) != 0) {
            lines.push_back(event);
            continue;
        }
        // "dev>op 41 42 43": two hex digits a byte, a space between.
        for (std::size_t at = tag.size(); at < event.size(); at += 3) {
            lines.push_back(tag + event.substr(at, 2));
        }
    }
    return lines;
}

std::string trace_hex(const Bytes& bytes)
{
    const std::string text = hex(bytes);
    return bytes.empty() ? "-" : text.substr(1, text.size() - 2);
}

std::string trace_header()
{
    return "# combridge " E2E_VERSION " trace of " + launch().port_name + ", started ";
}

int ended_by(int signal_number)
{
    // The low byte of 0xC000013A is 0x3A, so 58 is expected under Wine; natively SIGTERM gives 128
    // + 15 = 143.
    return launch().wine ? static_cast<int>(0xC000013AU & 0xFFU) : 128 + signal_number;
}

Console recorded_console()
{
    return launch().wine ? Console::TERMINAL : Console::PIPE;
}

void end_by_request(Bridge& bridge)
{
    const int signal_number = launch().wine ? SIGINT : SIGTERM;
    ASSERT_EQ(kill(bridge.pid(), signal_number), 0);
    const auto code = bridge.wait_exit(launch().patience);
    // A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, ended_by(signal_number));
}

ProgramRun run_program(const std::vector<std::string>& command, const std::string& scratch, Millis bound)
{
    // The bound is cut to whole seconds (1500 ms gives 1), so it must be at least 1000: timeout
    // takes 0 as no limit.
    std::vector<std::string> words = {"timeout", std::to_string(bound.count() / 1000)};
    words.insert(words.end(), command.begin(), command.end());
    ProgramRun result;
    const std::string out_path = scratch + ".out";
    const std::string err_path = scratch + ".err";
    // With /dev/null as its input, the program meets end of file at once and cannot wait on the
    // test's terminal.
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (null_in < 0 || out < 0 || err < 0) {
        result.errors = std::string("cannot open the scratch files: ") + std::strerror(errno);
        return result;
    }
    // Built before the fork, so that the child has nothing left to do but exec.
    std::vector<char*> argv = rig::exec_arguments(words);
    const pid_t pid = fork();
    if (pid == 0) {
        rig::exec_child(argv.data(), null_in, out, err);
    }
    close(null_in);
    close(out);
    close(err);
    if (pid < 0) {
        result.errors = "fork failed";
        return result;
    }
    int status = 0;
    // The output files are read only after this wait, when the program has finished writing. If
    // the wait fails, status stays -1 and the reason heads the errors.
    if (waitpid(pid, &status, 0) != pid) {
        result.errors = std::string("waitpid failed: ") + std::strerror(errno) + "\n";
    } else {
        result.status = rig::exit_code(status);
    }
    result.output = read_text(out_path);
    std::istringstream lines(read_text(err_path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Running as user \"root\"") == std::string::npos) {
            result.errors += line + "\n";
        }
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

ProgramRun run_tshark(const std::string& capture, const std::vector<std::string>& arguments)
{
    const std::string dissector = std::string("lua_script:") + E2E_DISSECTOR;
    std::vector<std::string> words = {"tshark", "-n", "-X", dissector, "-o", "ip.check_checksum:TRUE",
                                      "-o", "udp.check_checksum:TRUE", "-r", capture};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The scratch files are named after the capture, so two runs on the same capture must not
    // overlap.
    return run_program(words, capture, Millis(60000));
}

bool have_tshark()
{
    // A missing tshark needs no case of its own: timeout then exits with 127, which is not 0.
    return run_program({"tshark", "--version"}, std::string(E2E_NATIVE_DEVICE) + "-tshark-version", Millis(60000))
               .status == 0;
}

void Traced::SetUp()
{
    // The test's name goes into the path unchanged, so it must not contain a '/'.
    file = test_file(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".trace");
    start(recorded_console(), {"--trace", file.for_bridge});
    if (launch().wine) {
        // A fatal failure in SetUp keeps the test body from running; TearDown still removes the
        // file.
        ASSERT_TRUE(bridge->wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    }
}

void Traced::barrier(std::uint8_t value)
{
    controller->send(datagram({0x00, 0x01, 0x00, value}));
    // Compares the next four bytes at the device, so the test must already have read all that
    // earlier frames sent there.
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x01, 0x00, value}));
}

}  // namespace e2e
