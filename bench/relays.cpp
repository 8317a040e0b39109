#include "relays.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/texts.h"
#include "link/link.h"

#ifndef BENCH_BRIDGE
#error "BENCH_BRIDGE must name the bridge the benchmark measures"
#endif
#ifndef BENCH_FLOOR_RELAY
#error "BENCH_FLOOR_RELAY must name the floor relay the bridge is set against"
#endif
#ifndef BENCH_DEVICE
#error "BENCH_DEVICE must name where the benchmark links the device for that bridge to open"
#endif

namespace bench {

const char* bridge_label = "combridge";

namespace {

using std::chrono::milliseconds;

constexpr milliseconds READY_BOUND{10000};

// The bridge and the floor relay send the link's datagrams: one 2-byte datagram a device byte,
// and a datagram's frame (its bytes after the checksum) to the device. socat relays bytes raw.
bool speaks_link(Relay relay)
{
    return relay != Relay::SOCAT;
}

// Takes what the terminal holds, counting it and the stalled lines in it.
void take_terminal(Session& s)
{
    if (s.console != ConsoleKind::TERMINAL) {
        return;
    }
    static const std::string STALLED(TEXT_CONSOLE_DROPPED, std::strchr(TEXT_CONSOLE_DROPPED, '%'));
    char chunk[16384];
    ssize_t n = 0;
    while ((n = read(s.terminal.fd(), chunk, sizeof chunk)) > 0) {
        s.terminal_bytes += static_cast<std::uint64_t>(n);
        // Only a stalled line holds a ':'; the printed bytes and the alerts do not. The tail kept
        // from the last read finds a line that two reads cut in two.
        const auto length = static_cast<std::size_t>(n);
        if (std::memchr(chunk, ':', length) == nullptr && s.terminal_tail.find(':') == std::string::npos) {
            s.terminal_tail.assign(chunk + length - std::min(length, STALLED.size()), chunk + length);
            continue;
        }
        const std::string text = s.terminal_tail + std::string(chunk, length);
        std::size_t at = 0;
        std::size_t cut = std::string::npos;  // where a stalled line begins that has not ended yet
        while ((at = text.find(STALLED, at)) != std::string::npos) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                cut = at;
                break;
            }
            ++s.stalled_lines;
            s.stalled_bytes += std::strtoull(text.c_str() + at + STALLED.size(), nullptr, 10) + (end + 1 - at);
            at = end + 1;
        }
        const std::size_t from = cut != std::string::npos && text.size() - cut < 256
                                     ? cut
                                     : text.size() - std::min(text.size(), STALLED.size());
        s.terminal_tail = text.substr(from);
    }
}

// Starts `argv` with its standard output at `output`, as rig::start_quiet does otherwise.
bool start_relay(std::vector<std::string> argv, int output, rig::QuietChild& child, std::string& error)
{
    int console[2] = {-1, -1};
    if (pipe2(console, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const std::vector<char*> args = rig::exec_arguments(argv);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(console[0]);
        close(console[1]);
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        rig::exec_child(args.data(), console[0], output >= 0 ? output : null, null);
    }
    close(console[0]);
    child.pid = pid;
    child.console = console[1];
    return true;
}

// The console's end for the relay: /dev/null (-1), the write end of a pipe to a cat, or the slave
// of a terminal. The caller closes what it returns once the relay has it.
int open_console(Session& s, std::string& error)
{
    if (s.console == ConsoleKind::TERMINAL) {
        if (!s.terminal.open(error)) {
            return -1;
        }
        const int slave = ::open(s.terminal.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            error = "open " + s.terminal.slave_path() + ": " + std::strerror(errno);
        }
        return slave;
    }
    if (s.console == ConsoleKind::PIPE) {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            char cat[] = "cat";
            char* const argv[] = {cat, nullptr};
            rig::exec_child(argv, ends[0], null, null);
        }
        close(ends[0]);
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            close(ends[1]);
            return -1;
        }
        s.reader = pid;
        return ends[1];
    }
    return -1;
}

// The live view's one reader, as Wireshark's extcap is: a child of its own that connects to the
// socket and reads all it is given, as fast as it comes, until the bridge ends; on the
// benchmark's CPUs, not the relay's. Ready once the bridge has taken it in (its section's first
// bytes have come).
bool start_watcher(Session& s, std::string& error)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, live_path().c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            _exit(1);
        }
        static char bytes[65536];
        bool told = false;
        for (;;) {
            const ssize_t count = read(fd, bytes, sizeof bytes);
            if (count <= 0) {
                _exit(0);
            }
            if (!told) {
                (void)!write(ready[1], "r", 1);
                close(ready[1]);
                told = true;
            }
        }
    }
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    s.watcher = pid;
    pollfd came{ready[0], POLLIN, 0};
    char byte = 0;
    const bool taken = poll(&came, 1, static_cast<int>(READY_BOUND.count())) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!taken) {
        error = "the live view's reader was given nothing";
    }
    return taken;
}

}  // namespace

const char* relay_name(Relay relay)
{
    switch (relay) {
    case Relay::COMBRIDGE:
        return bridge_label;
    case Relay::TRACED:
        return "combridge --trace";
    case Relay::CAPTURED:
        return "combridge --trace --capture";
    case Relay::LIVE:
        return "combridge --live";
    case Relay::WATCHED:
        return "combridge --live, 1 reader";
    case Relay::BASELINE:
        return "baseline";
    case Relay::SOCAT:
        return "socat";
    case Relay::FLOOR:
        return "floor";
    }
    return "?";
}

bool is_bridge(Relay relay)
{
    return relay != Relay::SOCAT && relay != Relay::FLOOR;
}

std::string relay_cpus()
{
    return sysconf(_SC_NPROCESSORS_ONLN) >= 4 ? "2,3" : "";
}

bool pin_benchmark()
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 6) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(4, &set);
    CPU_SET(5, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string trace_path(const Options& options)
{
    return options.trace_to.empty() ? std::string(BENCH_DEVICE) + ".trace" : options.trace_to;
}

std::string capture_path()
{
    return std::string(BENCH_DEVICE) + ".pcapng";
}

std::string captured_trace_path()
{
    return std::string(BENCH_DEVICE) + ".captured.trace";
}

std::string live_path()
{
    return std::string(BENCH_DEVICE) + ".live";
}

Datagram make_datagram(std::initializer_list<std::uint8_t> content)
{
    Datagram d;
    d.length = build_datagram(content.begin(), content.size(), d.bytes);
    return d;
}

const Datagram& read_datagram()
{
    static const Datagram d = make_datagram({OP_READ, TARGET_L, 0});
    return d;
}

std::uint8_t reply_checksum(std::uint8_t device_byte)
{
    std::uint8_t reply[REPLY_DATAGRAM_SIZE] = {};
    build_reply(device_byte, reply);
    return reply[0];
}

std::size_t device_offset(Relay relay)
{
    return speaks_link(relay) ? 1 : 0;
}

long carried_bytes(Relay relay, const std::uint8_t* datagram, long length, std::uint8_t expected,
                   std::uint8_t expected_checksum)
{
    if (speaks_link(relay)) {
        return length == 2 && datagram[0] == expected_checksum && datagram[1] == expected ? 1 : -1;
    }
    for (long i = 0; i < length; ++i) {
        if (datagram[i] != expected) {
            return -1;
        }
    }
    return length;
}

void pause_for(Clock::duration d)
{
    (void)wait_until(nullptr, 0, Clock::now() + d);
}

Session::~Session()
{
    if (watcher > 0) {
        (void)kill(watcher, SIGTERM);
        int status = 0;
        (void)waitpid(watcher, &status, 0);
    }
    if (reader > 0) {
        (void)kill(reader, SIGTERM);
        int status = 0;
        (void)waitpid(reader, &status, 0);
    }
}

std::uint64_t console_received(Session& s)
{
    if (s.console == ConsoleKind::TERMINAL) {
        take_terminal(s);
        return s.terminal_bytes;
    }
    IoSample io;
    if (s.console == ConsoleKind::PIPE && sample_io(s.reader, io)) {
        return static_cast<std::uint64_t>(io.rchar);
    }
    return 0;
}

void drain(Session& s, milliseconds quiet)
{
    const Clock::time_point bound = Clock::now() + milliseconds(2000);
    std::uint8_t scratch[4096];
    while (Clock::now() < bound) {
        pollfd fds[3] = {{s.device.fd(), POLLIN, 0}, {s.controller.fd(), POLLIN, 0}, {s.terminal.fd(), POLLIN, 0}};
        if (wait_until(fds, s.console == ConsoleKind::TERMINAL ? 3 : 2, Clock::now() + quiet) <= 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            (void)!read(s.device.fd(), scratch, sizeof scratch);
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            pause_for(milliseconds(1));
        }
        while (s.controller.receive(scratch, sizeof scratch) >= 0) {
        }
        take_terminal(s);
    }
}

bool start_session(Relay relay, ConsoleKind console, const Options& options, Session& s, std::string& error)
{
    s.relay = relay;
    s.console = console;
    s.reply_crc = reply_checksum(REPLY_BYTE);
    s.alert_crc = reply_checksum(ALERT_BYTE);
    // Non-blocking, with a receive buffer as large as the kernel allows, so that a loss seen at
    // the controller is the relay's.
    if (!s.device.open(error) || !s.controller.open({.nonblocking = true, .large_receive_buffer = true}, error)) {
        return false;
    }
    std::vector<std::string> argv;
    if (!relay_cpus().empty()) {
        argv = {"taskset", "-c", relay_cpus()};
    }
    std::vector<std::string> relay_argv;
    if (relay == Relay::COMBRIDGE && !options.wine.empty()) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == '\0') {
            error = "--wine needs WINEPREFIX";
            return false;
        }
        if (!s.device.link_at(std::string(prefix) + "/dosdevices/com5", error)) {
            return false;
        }
        relay_argv = rig::bridge_command(options.wrap, true, options.wine, {}, "COM5");
    } else if (is_bridge(relay)) {
        if (!s.device.link_at(BENCH_DEVICE, error)) {
            return false;
        }
        if (relay == Relay::BASELINE) {
            relay_argv = rig::bridge_command(options.wrap, false, options.baseline, {}, BENCH_DEVICE);
        } else if (relay == Relay::TRACED) {
            // The bridge adds to a trace that is there: each round measures one of its own (a file
            // --trace-to names is the caller's, and is left as it is).
            if (options.trace_to.empty()) {
                (void)unlink(trace_path(options).c_str());
            }
            relay_argv =
                rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {"--trace", trace_path(options)}, BENCH_DEVICE);
        } else if (relay == Relay::LIVE || relay == Relay::WATCHED) {
            relay_argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {"--live", live_path()}, BENCH_DEVICE);
        } else if (relay == Relay::CAPTURED) {
            relay_argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE,
                                             {"--trace", captured_trace_path(), "--capture", capture_path()},
                                             BENCH_DEVICE);
        } else {
            relay_argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {}, BENCH_DEVICE);
        }
    } else if (relay == Relay::FLOOR && !options.wine_floor.empty()) {
        // Under wine the Windows build is set against the floor on the same calls, on the same COM5.
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == '\0') {
            error = "--wine-floor needs WINEPREFIX";
            return false;
        }
        if (!s.device.link_at(std::string(prefix) + "/dosdevices/com5", error)) {
            return false;
        }
        relay_argv = rig::bridge_command(options.wrap, true, options.wine_floor, {}, "COM5");
    } else if (relay == Relay::FLOOR) {
        relay_argv = {BENCH_FLOOR_RELAY, s.device.slave_path()};
    } else {
        relay_argv = {options.socat, "-b", "1024", "FILE:" + s.device.slave_path() + ",raw,echo=0",
                      "UDP4-DATAGRAM:127.0.0.1:5555,bind=127.0.0.1:8888"};
    }
    argv.insert(argv.end(), relay_argv.begin(), relay_argv.end());
    const int output = open_console(s, error);
    if (output < 0 && console != ConsoleKind::DEV_NULL) {
        return false;
    }
    const bool started = start_relay(argv, output, s.process, error);
    if (output >= 0) {
        close(output);
    }
    if (!started) {
        return false;
    }
    // Ready once a read datagram comes through to the device.
    const Datagram& probe = read_datagram();
    const std::size_t expected = probe.length - device_offset(relay);
    const Clock::time_point deadline = Clock::now() + READY_BOUND;
    while (Clock::now() < deadline) {
        int status = 0;
        if (!rig::running(s.process, status)) {
            error = std::string(relay_name(relay)) + " ended at start-up with wait status " + std::to_string(status) +
                    " (is port 8888 taken?)";
            return false;
        }
        (void)s.controller.send(probe.bytes, probe.length);
        std::uint8_t got[8] = {};
        if (s.device.read(got, expected, Clock::now() + milliseconds(100)) == expected) {
            // The probe's read is answered, so that no read waits for the device when the
            // measures begin: the bridge would send the next byte as its reply.
            (void)write(s.device.fd(), &REPLY_BYTE, 1);
            drain(s, milliseconds(100));
            return relay != Relay::WATCHED || start_watcher(s, error);
        }
    }
    error = std::string(relay_name(relay)) + " forwarded nothing within " +
            std::to_string(READY_BOUND.count()) + " ms";
    return false;
}

}  // namespace bench
