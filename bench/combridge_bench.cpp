// combridge-bench: forwarding latency, throughput, system calls and idle cost of the bridge,
// measured the same way and in the same run for socat relaying the same pseudo-terminal and ports
// raw, and for the floor relay (combridge-floor-relay, the least any relay can do). The relays
// take turns round by round, each pinned to the same CPUs, and the table quotes medians over the
// rounds (losses: totals).
//
//   combridge-bench [--rounds N] [--samples N] [--idle-seconds N] [--socat PATH] [--no-socat]
//                   [--no-floor] [--wrap "COMMAND ..."] [--wine COMBRIDGE.EXE] [--csv FILE]
//                   [--turns-csv FILE] [--no-trace] [--trace-to FILE] [--no-capture] [--baseline PATH]
//
// The bridge is also measured keeping a trace (--trace, into a file beside its device link, or
// --trace-to FILE), and
// a second table sets those figures beside the plain ones; and keeping a trace and a capture
// (--trace and --capture, both beside its device link), which a third table sets beside the
// traced ones: what capturing costs on top of the trace. --baseline PATH measures another build
// of the bridge as well (one that takes its port on the command line), for a before-and-after.
// --wrap runs the bridge under another program (a profiler, say): "valgrind --tool=callgrind".
// --csv writes every latency sample, one line each: relay,round,direction,microseconds.
// --turns-csv writes what a turn costs against how much is ready: relay,round,run,CPU per byte.
// --wine measures the Windows build in place of the Linux one: COMBRIDGE.EXE runs under wine in
// the prefix WINEPREFIX names, on COM5, which is linked to the pty there (scripts/bench --windows
// sets it all up). Wine's own server then stands between the bridge and every handle, so those figures
// are wine's as much as the bridge's, not those of Windows.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/texts.h"
#include "link/link.h"
#include "peers.h"
#include "ports_lock.h"

#ifndef BENCH_BRIDGE
#error "BENCH_BRIDGE must name the bridge the benchmark measures"
#endif
#ifndef BENCH_FLOOR_RELAY
#error "BENCH_FLOOR_RELAY must name the floor relay the bridge is set against"
#endif
#ifndef BENCH_DEVICE
#error "BENCH_DEVICE must name where the benchmark links the device for that bridge to open"
#endif

namespace {

using namespace bench;
using std::chrono::milliseconds;

// 115200 bits per second, 8N1: ten bits a byte.
constexpr double LINE_RATE = 11520.0;
// The byte the device answers a read with; not the alert byte, so only a pending read forwards it.
constexpr std::uint8_t REPLY_BYTE = 7;

// Quiet time between the steps of one latency sample, so that each relay is back in its wait.
constexpr auto SAMPLE_GAP = std::chrono::microseconds(200);
constexpr milliseconds STEP_BOUND{1000};
constexpr milliseconds READY_BOUND{10000};
constexpr milliseconds STOP_BOUND{2000};

constexpr std::size_t DEVICE_BURST_BYTES = 20000;
constexpr std::size_t CONTROLLER_BURST_DATAGRAMS = 20000;
// Datagrams sent but not yet seen at the device: well inside the relay's default receive buffer,
// so the rate found is the relay's, without loss.
constexpr std::size_t CONTROLLER_WINDOW = 32;
constexpr double DUPLEX_SECONDS = 2.0;
// A USB serial adapter hands the line over in runs: about 12 bytes a millisecond at this rate.
constexpr std::size_t ADAPTER_RUN = 12;
// The console keeping up at ten times the line rate: printed bytes paced so, for this long.
constexpr double PACED_RATE = 10 * LINE_RATE;
constexpr double PACED_SECONDS = 1.0;
// What a turn costs against how much is ready: printed bytes handed to the pty in runs of these
// sizes, each run's last byte an alert, whose datagram shows the run was taken.
constexpr std::size_t TURN_RUNS[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr std::size_t TURN_BYTES = 16384;  // bytes of each run size
// Set frames are 4 bytes: 2880 of them a second fill the line towards the device.
constexpr double DUPLEX_DATAGRAM_RATE = LINE_RATE / 4.0;

struct Options {
    int rounds = 3;
    int samples = 2000;
    int idle_seconds = 20;
    std::string socat = "socat";
    bool with_socat = true;
    bool with_floor = true;
    std::vector<std::string> wrap;
    std::string wine;  // the Windows build to measure under wine, in place of the Linux one
    std::string csv;
    std::string turns_csv;
    bool with_trace = true;
    std::string trace_to;  // where the traced bridge writes; default beside its device link
    bool with_capture = true;
    std::string baseline;
};

// The bridge's name in the table: the Linux build or the Windows one.
const char* bridge_label = "combridge";

// The bridge as built here, the same keeping a trace, another build of it, socat, and the floor.
enum class Relay { COMBRIDGE, TRACED, CAPTURED, BASELINE, SOCAT, FLOOR };
constexpr int RELAY_COUNT = 6;

// Where the bridge's standard output goes: /dev/null, a pipe that `cat >/dev/null` reads, or a
// terminal (a pty whose master the benchmark drains).
enum class ConsoleKind { DEV_NULL, PIPE, TERMINAL };

const char* relay_name(Relay relay)
{
    switch (relay) {
    case Relay::COMBRIDGE:
        return bridge_label;
    case Relay::TRACED:
        return "combridge --trace";
    case Relay::CAPTURED:
        return "combridge --trace --capture";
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

// The bridge and the floor relay send the link's datagrams: one 2-byte datagram a device byte,
// and a datagram's frame (its bytes after the checksum) to the device. socat relays bytes raw.
bool speaks_link(Relay relay)
{
    return relay != Relay::SOCAT;
}

// The CPUs every relay is pinned to (taskset -c), and those the benchmark itself runs on: on a
// machine of at least 6 CPUs, 2-3 for the relay and 4-5 for the benchmark and its cat; with 4 or
// 5, 2-3 for the relay and the benchmark unpinned; with fewer, nothing pinned.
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

// Where the traced bridge writes its trace: beside its device link, in the build tree, unless
// --trace-to names another file.
std::string trace_path(const Options& options)
{
    return options.trace_to.empty() ? std::string(BENCH_DEVICE) + ".trace" : options.trace_to;
}

// Where the captured bridge writes its capture, and its trace beside it.
std::string capture_path()
{
    return std::string(BENCH_DEVICE) + ".pcapng";
}

std::string captured_trace_path()
{
    return std::string(BENCH_DEVICE) + ".captured.trace";
}

// Everything one relay run measures. Doubles throughout, so that one table of rows reads them;
// the latency samples themselves are kept for the CSV.
struct Figures {
    double c2d_p50 = 0;
    double c2d_p99 = 0;
    double d2c_p50 = 0;
    double d2c_p99 = 0;
    double latency_lost = 0;
    double burst_rate = 0;  // standard output to /dev/null
    double burst_lost = 0;
    double burst_pipe_rate = std::nan("");
    double burst_pipe_lost = std::nan("");
    double burst_tty_rate = std::nan("");
    double burst_tty_lost = std::nan("");
    double alert_burst_rate = 0;
    double alert_burst_lost = 0;
    double alert_pipe_rate = std::nan("");
    double alert_pipe_lost = std::nan("");
    double alert_tty_rate = std::nan("");
    double alert_tty_lost = std::nan("");
    double paced_pipe_lost = std::nan("");
    double paced_tty_lost = std::nan("");
    double paced_pipe_rate = std::nan("");
    double paced_tty_rate = std::nan("");
    double calls_per_printed = 0;
    double calls_per_datagram = 0;
    double duplex_calls_per_byte = 0;
    double runs_calls_per_byte = 0;
    double runs_cpu_pct = 0;
    double runs_d2c_lost = 0;
    double runs_c2d_lost = 0;
    double dgram_rate = 0;
    double dgram_lost = 0;
    double duplex_d2c_rate = 0;
    double duplex_c2d_rate = 0;
    double duplex_d2c_lost = 0;
    double duplex_c2d_lost = 0;
    double bad_datagrams = 0;
    double bad_device_bytes = 0;
    double duplex_delay_p99 = 0;
    double duplex_delay_max = 0;
    double duplex_write_lag_max = 0;
    double duplex_cpu_pct = 0;
    double idle_cpu_pct = std::nan("");
    double idle_ticks = std::nan("");
    double idle_wakeups = std::nan("");
    double idle_involuntary = std::nan("");
    double hwm_kib = 0;
    double drops_relay = 0;
    double drops_controller = 0;
    double udp_rcvbuf_errors = 0;
    double trace_kib = 0;  // the size of the trace file at the end (traced bridge only)
    double capture_kib = 0;  // the size of the capture file at the end (captured bridge only)
    std::vector<double> c2d_samples;
    std::vector<double> d2c_samples;
    std::vector<double> turn_ns_per_byte;   // CPU time a byte, per run size of TURN_RUNS
    std::vector<double> turn_ticks_per_kib;  // the same from /proc/PID/stat, ticks per 1024 bytes
};

struct Datagram {
    std::uint8_t bytes[8] = {};
    std::size_t length = 0;
};

Datagram make_datagram(std::initializer_list<std::uint8_t> content)
{
    Datagram d;
    d.length = build_datagram(content.begin(), content.size(), d.bytes);
    return d;
}

// The set datagrams of the throughput runs: every target, parameter and value in turn. Built
// once, so that the benchmark's own checksums cost nothing while it measures.
constexpr std::size_t SET_PERIOD = 768;  // lcm(3 targets, 12 parameters, 256 values)

const std::vector<Datagram>& set_datagrams()
{
    static const std::vector<Datagram> table = [] {
        std::vector<Datagram> t;
        for (std::size_t i = 0; i < SET_PERIOD; ++i) {
            t.push_back(make_datagram({OP_SET, static_cast<std::uint8_t>(i % TARGET_COUNT),
                                       static_cast<std::uint8_t>(i % PARAMETER_COUNT),
                                       static_cast<std::uint8_t>(i % 256)}));
        }
        return t;
    }();
    return table;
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

// The bridge writes a datagram's frame, the bytes after its checksum; socat writes all of it.
std::size_t device_offset(Relay relay)
{
    return speaks_link(relay) ? 1 : 0;
}

// How many device bytes of value `expected` a datagram from the relay carries, or -1 if it is
// not what that relay must send: the bridge sends exactly two bytes, checksum and device byte;
// socat sends the bytes as they came.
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

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void pause_for(Clock::duration d)
{
    (void)wait_until(nullptr, 0, Clock::now() + d);
}

struct Session {
    Relay relay = Relay::COMBRIDGE;
    ConsoleKind console = ConsoleKind::DEV_NULL;
    rig::Pty device;
    rig::ControllerSocket controller;
    rig::QuietChild process;
    std::uint8_t reply_crc = 0;
    std::uint8_t alert_crc = 0;
    rig::Pty terminal;     // the console as a terminal: its master, drained here
    pid_t reader = -1;     // the cat that reads the console as a pipe
    std::uint64_t terminal_bytes = 0;  // bytes drained from the terminal so far
    std::uint64_t stalled_lines = 0;   // the bridge's "Console output stalled" lines seen there
    std::uint64_t stalled_bytes = 0;   // the bytes those lines say were dropped, and their own
    std::string terminal_tail;         // the end of what was drained, for a line cut in two
    int round = 0;
    ~Session()
    {
        if (reader > 0) {
            (void)kill(reader, SIGTERM);
            int status = 0;
            (void)waitpid(reader, &status, 0);
        }
    }
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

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

// What the console has received so far, in bytes: drained from the terminal, or read by the cat
// from the pipe. Nothing for /dev/null.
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

// What the bridge's text `text` becomes on the console: a terminal turns each line end into two
// bytes (ONLCR), as an operator's terminal does.
std::size_t console_length(ConsoleKind kind, const char* text)
{
    const std::size_t length = std::strlen(text);
    return kind == ConsoleKind::TERMINAL ? length + static_cast<std::size_t>(std::count(text, text + length, '\n'))
                                         : length;
}

std::string printed_text(std::uint8_t byte)
{
    char text[64];
    std::snprintf(text, sizeof text, TEXT_DEVICE_BYTE, static_cast<unsigned>(byte));
    return text;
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

// Throws away whatever either side still receives, until both have been quiet for `quiet`.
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
        } else if (relay == Relay::CAPTURED) {
            relay_argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE,
                                             {"--trace", captured_trace_path(), "--capture", capture_path()},
                                             BENCH_DEVICE);
        } else {
            relay_argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {}, BENCH_DEVICE);
        }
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
            return true;
        }
    }
    error = std::string(relay_name(relay)) + " forwarded nothing within " +
            std::to_string(READY_BOUND.count()) + " ms";
    return false;
}

// Idle is measured in the first round only: it is the longest step, and the quietest.
void measure_idle(Session& s, const Options& options, Figures& f)
{
    if (s.round != 0) {
        return;
    }
    pause_for(milliseconds(300));
    ProcessSample before;
    ProcessSample after;
    if (!sample_process(s.process.pid, before)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    if (!sample_process(s.process.pid, after)) {
        return;
    }
    const double seconds = options.idle_seconds;
    f.idle_cpu_pct = static_cast<double>(after.cpu_ns - before.cpu_ns) / (seconds * 1e9) * 100.0;
    f.idle_ticks = static_cast<double>(after.cpu_ticks - before.cpu_ticks);
    f.idle_wakeups = static_cast<double>(after.voluntary - before.voluntary) / seconds;
    f.idle_involuntary = static_cast<double>(after.involuntary - before.involuntary) / seconds;
}

// Controller -> device: sendto of a read datagram until its frame is at the pty master.
// Device -> controller: the device's one-byte answer until its datagram arrives.
void measure_latency(Session& s, const Options& options, Figures& f)
{
    const Datagram& request = read_datagram();
    const std::size_t expected = request.length - device_offset(s.relay);
    std::vector<double> c2d;
    std::vector<double> d2c;
    c2d.reserve(static_cast<std::size_t>(options.samples));
    d2c.reserve(static_cast<std::size_t>(options.samples));
    int lost = 0;
    for (int i = 0; i < options.samples; ++i) {
        pause_for(SAMPLE_GAP);
        std::uint8_t frame[8] = {};
        const Clock::time_point sent = Clock::now();
        (void)s.controller.send(request.bytes, request.length);
        const std::size_t got = s.device.read(frame, expected, sent + STEP_BOUND);
        const Clock::time_point arrived = Clock::now();
        if (got != expected || !std::equal(frame, frame + expected, request.bytes + device_offset(s.relay))) {
            ++lost;
            drain(s, milliseconds(50));
            continue;
        }
        c2d.push_back(micros(arrived - sent));

        pause_for(SAMPLE_GAP);
        const Clock::time_point written = Clock::now();
        if (write(s.device.fd(), &REPLY_BYTE, 1) != 1) {
            ++lost;
            continue;
        }
        pollfd pfd{s.controller.fd(), POLLIN, 0};
        std::uint8_t reply[LINK_BUFFER_SIZE];
        long length = -1;
        if (wait_until(&pfd, 1, written + STEP_BOUND) > 0) {
            length = s.controller.receive(reply, sizeof reply);
        }
        const Clock::time_point received = Clock::now();
        if (length < 0 || carried_bytes(s.relay, reply, length, REPLY_BYTE, s.reply_crc) != 1) {
            ++lost;
            drain(s, milliseconds(50));
            continue;
        }
        d2c.push_back(micros(received - written));
    }
    f.c2d_p50 = percentile(c2d, 0.50);
    f.c2d_p99 = percentile(c2d, 0.99);
    f.d2c_p50 = percentile(d2c, 0.50);
    f.d2c_p99 = percentile(d2c, 0.99);
    f.latency_lost = lost;
    f.c2d_samples = std::move(c2d);
    f.d2c_samples = std::move(d2c);
}

// The device writes `count` bytes as fast as the pty takes them (or, with `pace`, that many a
// second), the last an alert byte; with `alerts` all of them are. The bridge forwards the alerts
// and prints the rest; the floor relay sends every byte as a datagram; socat relays all. The end
// is the arrival of the last datagram, whose arrival shows that every byte before it was taken
// off the line, and, for bytes the bridge prints to a pipe or a terminal, the arrival of the
// last of their text there. The rate is bytes over the time from the first write to that end.
struct Burst {
    double rate = 0;
    double lost = 0;      // device bytes whose datagram did not come, and console bytes lost
    double calls = 0;     // syscr + syscw of the relay over the burst
};

Burst run_burst(Session& s, bool alerts, std::size_t count, double pace, Figures& f)
{
    constexpr std::uint8_t PRINTED_BYTE = 0x55;
    std::vector<std::uint8_t> line(count, alerts ? ALERT_BYTE : PRINTED_BYTE);
    if (!line.empty()) {
        line.back() = ALERT_BYTE;
    }
    const std::uint8_t printed_crc = reply_checksum(PRINTED_BYTE);
    const std::size_t expected = s.relay == Relay::SOCAT || s.relay == Relay::FLOOR || alerts ? count : 1;
    // The console's share: the text of every printed byte and of the last alert.
    const bool console_counted = is_bridge(s.relay) && !alerts && s.console != ConsoleKind::DEV_NULL;
    const std::uint64_t console_expected =
        console_counted ? (count - 1) * console_length(s.console, printed_text(PRINTED_BYTE).c_str()) +
                              console_length(s.console, TEXT_ALERT)
                        : 0;
    const std::uint64_t console_base = console_received(s);
    const std::uint64_t stalled_base = s.stalled_bytes;
    std::uint64_t console_got = 0;
    IoSample io_before;
    const bool io_sampled = sample_io(s.process.pid, io_before);
    std::size_t written = 0;
    std::size_t delivered = 0;
    const Clock::time_point start = Clock::now();
    auto due = [start, pace](std::size_t k) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(k) / pace));
    };
    Clock::time_point last = start;
    Clock::time_point progress_bound = start + STEP_BOUND;
    for (;;) {
        if (console_counted) {
            const std::uint64_t now_got = console_received(s) - console_base;
            if (now_got != console_got) {
                console_got = now_got;
                last = Clock::now();
                progress_bound = last + STEP_BOUND;
            }
        }
        if (delivered >= expected && console_got >= console_expected) {
            break;
        }
        std::size_t allowed = count;
        Clock::time_point wake = progress_bound;
        if (pace > 0 && written < count) {
            const Clock::time_point now = Clock::now();
            allowed = now < start ? 0 : std::min(count, static_cast<std::size_t>(
                                                            std::chrono::duration<double>(now - start).count() * pace) + 1);
            wake = std::min(wake, due(allowed));
            progress_bound = std::max(progress_bound, now + STEP_BOUND);
        }
        // The pipe's reader tells nothing to wait on: once the line is all written, it is looked at
        // every millisecond.
        if (s.console == ConsoleKind::PIPE && console_counted && written >= count) {
            wake = std::min(wake, Clock::now() + milliseconds(1));
        }
        pollfd fds[3] = {{s.controller.fd(), POLLIN, 0},
                         {s.device.fd(), static_cast<short>(written < allowed ? POLLOUT : 0), 0},
                         {s.terminal.fd(), POLLIN, 0}};
        const nfds_t polled = s.console == ConsoleKind::TERMINAL ? 3 : 2;
        if (wait_until(fds, polled, wake) <= 0 && Clock::now() >= progress_bound) {
            break;
        }
        if (written < allowed && (fds[1].revents & POLLOUT) != 0) {
            const ssize_t n = write(s.device.fd(), line.data() + written, std::min<std::size_t>(4096, allowed - written));
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
        }
        std::uint8_t datagram[LINK_BUFFER_SIZE];
        long length = 0;
        while ((length = s.controller.receive(datagram, sizeof datagram)) >= 0) {
            bool good = true;
            if (s.relay == Relay::FLOOR) {
                good = delivered < count &&
                       carried_bytes(s.relay, datagram, length, line[delivered],
                                     line[delivered] == ALERT_BYTE ? s.alert_crc : printed_crc) == 1;
                ++delivered;
            } else if (is_bridge(s.relay)) {
                good = carried_bytes(s.relay, datagram, length, ALERT_BYTE, s.alert_crc) == 1;
                delivered += good ? 1 : 0;
            } else {
                for (long i = 0; i < length; ++i) {
                    good = good && delivered < count && datagram[i] == line[delivered];
                    ++delivered;
                }
            }
            f.bad_datagrams += good ? 0 : 1;
            last = Clock::now();
            progress_bound = last + STEP_BOUND;
        }
    }
    Burst burst;
    IoSample io_after;
    if (io_sampled && sample_io(s.process.pid, io_after)) {
        burst.calls = static_cast<double>((io_after.syscr + io_after.syscw) - (io_before.syscr + io_before.syscw));
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const bool complete = delivered == expected && console_got >= console_expected;
    burst.rate = seconds > 0 && complete ? static_cast<double>(count) / seconds : 0;
    if (console_counted && !complete && seconds > 0 && delivered == expected) {
        // The console did not keep up and the bridge dropped some of its text, as it says: the
        // rate is then what reached the console, in device bytes whose text arrived.
        const auto per_byte = static_cast<double>(console_length(s.console, printed_text(PRINTED_BYTE).c_str()));
        burst.rate = static_cast<double>(console_got) / per_byte / seconds;
    }
    burst.lost = static_cast<double>(expected > delivered ? expected - delivered : 0);
    if (console_counted) {
        // A pipe's reader is seen only as a count; a terminal's text also shows the bridge's own
        // lines that tell of output dropped, which are not the device's bytes.
        const std::uint64_t told = s.stalled_bytes - stalled_base;
        const std::uint64_t content = console_got;
        burst.lost += static_cast<double>(content > console_expected ? content - console_expected
                                                                     : console_expected - content) +
                      static_cast<double>(told);
    }
    drain(s, milliseconds(50));
    return burst;
}

void measure_printed_burst(Session& s, const Options&, Figures& f)
{
    const Burst burst = run_burst(s, false, DEVICE_BURST_BYTES, 0, f);
    switch (s.console) {
    case ConsoleKind::DEV_NULL:
        f.burst_rate = burst.rate;
        f.burst_lost = burst.lost;
        f.calls_per_printed = burst.calls / static_cast<double>(DEVICE_BURST_BYTES);
        break;
    case ConsoleKind::PIPE:
        f.burst_pipe_rate = burst.rate;
        f.burst_pipe_lost = burst.lost;
        break;
    case ConsoleKind::TERMINAL:
        f.burst_tty_rate = burst.rate;
        f.burst_tty_lost = burst.lost;
        break;
    }
}

void measure_alert_burst(Session& s, const Options&, Figures& f)
{
    const Burst burst = run_burst(s, true, DEVICE_BURST_BYTES, 0, f);
    double& rate = s.console == ConsoleKind::DEV_NULL ? f.alert_burst_rate
                   : s.console == ConsoleKind::PIPE   ? f.alert_pipe_rate
                                                      : f.alert_tty_rate;
    double& lost = s.console == ConsoleKind::DEV_NULL ? f.alert_burst_lost
                   : s.console == ConsoleKind::PIPE   ? f.alert_pipe_lost
                                                      : f.alert_tty_lost;
    rate = burst.rate;
    lost = burst.lost;
}

// Printed bytes at ten times the line rate, to a console that keeps up: nothing may be lost.
void measure_paced(Session& s, const Options&, Figures& f)
{
    const auto count = static_cast<std::size_t>(PACED_RATE * PACED_SECONDS);
    const Burst burst = run_burst(s, false, count, PACED_RATE, f);
    (s.console == ConsoleKind::PIPE ? f.paced_pipe_lost : f.paced_tty_lost) = burst.lost;
    (s.console == ConsoleKind::PIPE ? f.paced_pipe_rate : f.paced_tty_rate) = burst.rate;
}

// Checks device bytes against the stream of set datagrams the controller sent, from position
// `position` on. Returns the number of bytes that differ.
std::size_t check_device_stream(Relay relay, const std::uint8_t* bytes, std::size_t count, std::size_t position)
{
    const std::vector<Datagram>& sets = set_datagrams();
    const std::size_t offset = device_offset(relay);
    const std::size_t unit = sets[0].length - offset;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = position + i;
        if (bytes[i] != sets[(at / unit) % SET_PERIOD].bytes[offset + at % unit]) {
            ++wrong;
        }
    }
    return wrong;
}

// The controller sends set datagrams as fast as they are forwarded, keeping a bounded number on
// the way, and every frame must reach the device in order.
void measure_controller_burst(Session& s, const Options&, Figures& f)
{
    const std::vector<Datagram>& sets = set_datagrams();
    const std::size_t unit = sets[0].length - device_offset(s.relay);
    std::size_t sent = 0;
    std::size_t received = 0;  // device bytes
    IoSample io_before;
    const bool io_sampled = sample_io(s.process.pid, io_before);
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    while (received < CONTROLLER_BURST_DATAGRAMS * unit) {
        while (sent < CONTROLLER_BURST_DATAGRAMS && sent - received / unit < CONTROLLER_WINDOW) {
            if (!s.controller.send(sets[sent % SET_PERIOD].bytes, sets[sent % SET_PERIOD].length)) {
                break;
            }
            ++sent;
        }
        pollfd pfd{s.device.fd(), POLLIN, 0};
        if (wait_until(&pfd, 1, Clock::now() + STEP_BOUND) <= 0) {
            break;
        }
        std::uint8_t chunk[4096];
        const ssize_t n = read(s.device.fd(), chunk, sizeof chunk);
        if (n > 0) {
            f.bad_device_bytes +=
                static_cast<double>(check_device_stream(s.relay, chunk, static_cast<std::size_t>(n), received));
            received += static_cast<std::size_t>(n);
            last = Clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const std::size_t frames = received / unit;
    f.dgram_rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
    f.dgram_lost = static_cast<double>(CONTROLLER_BURST_DATAGRAMS - frames);
    IoSample io_after;
    if (io_sampled && sample_io(s.process.pid, io_after) && frames > 0) {
        f.calls_per_datagram = static_cast<double>((io_after.syscr + io_after.syscw) - (io_before.syscr + io_before.syscw)) /
                               static_cast<double>(frames);
    }
    drain(s, milliseconds(50));
}

// Both directions at the line rate at once: the device writes an alert byte every 1/11520 s (or,
// with `run` above 1, `run` of them every run/11520 s, as an adapter hands them over) and the
// controller sends a 4-byte set frame every 4/11520 s, each on its own schedule.
struct Duplex {
    double d2c_lost = 0;
    double c2d_lost = 0;
    double cpu_pct = 0;
    double calls_per_byte = 0;  // syscr + syscw over the run, per device byte
};

Duplex run_duplex(Session& s, std::size_t run, Figures& f)
{
    const std::vector<Datagram>& sets = set_datagrams();
    const std::size_t unit = sets[0].length - device_offset(s.relay);
    const auto device_total = static_cast<std::size_t>(DUPLEX_SECONDS * LINE_RATE);
    const auto datagram_total = static_cast<std::size_t>(DUPLEX_SECONDS * DUPLEX_DATAGRAM_RATE);
    const Clock::time_point start = Clock::now() + milliseconds(1);
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(DUPLEX_SECONDS + 2.0));
    auto due = [start](std::size_t k, double rate) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(k) / rate));
    };
    auto due_by = [start](Clock::time_point now, double rate, std::size_t total) {
        if (now < start) {
            return std::size_t{0};
        }
        const auto k = static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * rate) + 1;
        return std::min(k, total);
    };
    std::uint8_t line[64];
    std::memset(line, ALERT_BYTE, sizeof line);
    std::size_t written = 0;
    std::size_t sent = 0;
    std::size_t delivered = 0;
    std::size_t received = 0;  // device bytes
    std::vector<double> delays;
    delays.reserve(device_total);
    double write_lag = 0;
    ProcessSample cpu_before;
    const bool cpu_sampled = sample_process(s.process.pid, cpu_before);
    IoSample io_before;
    const bool io_sampled = sample_io(s.process.pid, io_before);
    const Clock::time_point cpu_from = Clock::now();
    Clock::time_point last_delivery = start;
    Clock::time_point last_frame = start;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        bool line_full = false;
        std::size_t device_due = due_by(now, LINE_RATE, device_total);
        if (device_due < device_total) {
            device_due = (device_due + run - 1) / run * run;  // the run that is due, whole
        }
        if (written < device_due) {
            const ssize_t n = write(s.device.fd(), line, std::min(sizeof line, device_due - written));
            if (n > 0) {
                write_lag = std::max(write_lag, micros(now - due(written, LINE_RATE)));
                written += static_cast<std::size_t>(n);
            }
            line_full = written < device_due;
        }
        const std::size_t datagrams_due = due_by(now, DUPLEX_DATAGRAM_RATE, datagram_total);
        while (sent < datagrams_due && s.controller.send(sets[sent % SET_PERIOD].bytes, sets[sent % SET_PERIOD].length)) {
            ++sent;
        }
        std::uint8_t datagram[LINK_BUFFER_SIZE];
        long length = 0;
        while ((length = s.controller.receive(datagram, sizeof datagram)) >= 0) {
            const long carried = carried_bytes(s.relay, datagram, length, ALERT_BYTE, s.alert_crc);
            if (carried < 0) {
                f.bad_datagrams += 1;
                continue;
            }
            now = Clock::now();
            for (long i = 0; i < carried; ++i) {
                delays.push_back(micros(now - due(delivered, LINE_RATE)));
                ++delivered;
            }
            last_delivery = now;
        }
        std::uint8_t chunk[4096];
        ssize_t n = 0;
        while ((n = read(s.device.fd(), chunk, sizeof chunk)) > 0) {
            f.bad_device_bytes +=
                static_cast<double>(check_device_stream(s.relay, chunk, static_cast<std::size_t>(n), received));
            received += static_cast<std::size_t>(n);
            last_frame = Clock::now();
        }
        if (delivered >= device_total && received >= datagram_total * unit) {
            break;
        }
        Clock::time_point wake = end;
        if (written < device_total) {
            wake = std::min(wake, due(written, LINE_RATE));
        }
        if (sent < datagram_total) {
            wake = std::min(wake, due(sent, DUPLEX_DATAGRAM_RATE));
        }
        pollfd fds[2] = {{s.controller.fd(), POLLIN, 0}, {s.device.fd(), static_cast<short>(line_full ? POLLIN | POLLOUT : POLLIN), 0}};
        if (wait_until(fds, 2, wake) > 0 && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            pause_for(milliseconds(1));
        }
    }
    Duplex result;
    ProcessSample cpu_after;
    if (cpu_sampled && sample_process(s.process.pid, cpu_after)) {
        const double busy_seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
        result.cpu_pct = static_cast<double>(cpu_after.cpu_ns - cpu_before.cpu_ns) / (busy_seconds * 1e9) * 100.0;
    }
    IoSample io_after;
    if (io_sampled && sample_io(s.process.pid, io_after) && written > 0) {
        result.calls_per_byte = static_cast<double>((io_after.syscr + io_after.syscw) - (io_before.syscr + io_before.syscw)) /
                                static_cast<double>(written);
    }
    result.d2c_lost = static_cast<double>(device_total - delivered);
    const std::size_t whole_frames = received / unit;
    result.c2d_lost = static_cast<double>(datagram_total - whole_frames);
    if (run > 1) {
        drain(s, milliseconds(50));
        return result;
    }
    const double d2c_seconds = std::chrono::duration<double>(last_delivery - start).count();
    const double c2d_seconds = std::chrono::duration<double>(last_frame - start).count();
    f.duplex_d2c_rate = d2c_seconds > 0 ? static_cast<double>(delivered) / d2c_seconds : 0;
    const std::size_t frames = received / unit;  // whole frames, one a datagram
    f.duplex_c2d_rate = c2d_seconds > 0 ? static_cast<double>(frames * 4) / c2d_seconds : 0;
    f.duplex_d2c_lost = static_cast<double>(device_total - delivered);
    f.duplex_c2d_lost = static_cast<double>(datagram_total - frames);
    f.duplex_delay_p99 = percentile(delays, 0.99);
    f.duplex_delay_max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    f.duplex_write_lag_max = write_lag;
    drain(s, milliseconds(50));
    return result;
}

void measure_duplex(Session& s, const Options&, Figures& f)
{
    const Duplex single = run_duplex(s, 1, f);
    f.duplex_cpu_pct = single.cpu_pct;
    f.duplex_calls_per_byte = single.calls_per_byte;
}

void measure_duplex_runs(Session& s, const Options&, Figures& f)
{
    const Duplex runs = run_duplex(s, ADAPTER_RUN, f);
    f.runs_cpu_pct = runs.cpu_pct;
    f.runs_calls_per_byte = runs.calls_per_byte;
    f.runs_d2c_lost = runs.d2c_lost;
    f.runs_c2d_lost = runs.c2d_lost;
}

// What a turn costs against how much is ready: for each run size of TURN_RUNS, runs of printed
// bytes handed to the pty in one write, the last byte of each an alert, and the next run written
// once its datagram (for socat and the floor, all the run's bytes) came. The relay's CPU time
// over them, per byte: from its CPU-time clock, and from utime + stime of /proc/PID/stat.
void measure_turns(Session& s, const Options&, Figures& f)
{
    constexpr std::uint8_t PRINTED_BYTE = 0x55;
    const std::uint8_t printed_crc = reply_checksum(PRINTED_BYTE);
    f.turn_ns_per_byte.clear();
    f.turn_ticks_per_kib.clear();
    for (const std::size_t run : TURN_RUNS) {
        std::vector<std::uint8_t> bytes(run, PRINTED_BYTE);
        bytes.back() = ALERT_BYTE;
        const std::size_t runs = std::max<std::size_t>(32, TURN_BYTES / run);
        const std::size_t expected = is_bridge(s.relay) ? 1 : run;
        ProcessSample before;
        ProcessSample after;
        if (!sample_process(s.process.pid, before)) {
            return;
        }
        std::size_t done = 0;
        for (; done < runs; ++done) {
            std::string error;
            if (!rig::write_all(s.device.fd(), bytes.data(), run, STEP_BOUND, error)) {
                break;
            }
            std::size_t carried = 0;
            while (carried < expected) {
                std::uint8_t datagram[LINK_BUFFER_SIZE];
                const long length =
                    s.controller.receive_until(datagram, sizeof datagram, Clock::now() + STEP_BOUND);
                if (length < 0) {
                    break;
                }
                if (s.relay == Relay::SOCAT) {
                    carried += static_cast<std::size_t>(length);
                } else if (s.relay == Relay::FLOOR) {
                    const std::uint8_t want = carried + 1 == run ? ALERT_BYTE : PRINTED_BYTE;
                    f.bad_datagrams +=
                        carried_bytes(s.relay, datagram, length, want, want == ALERT_BYTE ? s.alert_crc : printed_crc) == 1
                            ? 0
                            : 1;
                    ++carried;
                } else {
                    f.bad_datagrams += carried_bytes(s.relay, datagram, length, ALERT_BYTE, s.alert_crc) == 1 ? 0 : 1;
                    ++carried;
                }
            }
            if (carried < expected) {
                break;
            }
        }
        if (done < runs || !sample_process(s.process.pid, after)) {
            f.turn_ns_per_byte.push_back(std::nan(""));
            f.turn_ticks_per_kib.push_back(std::nan(""));
            drain(s, milliseconds(50));
            continue;
        }
        const auto total = static_cast<double>(runs * run);
        f.turn_ns_per_byte.push_back(static_cast<double>(after.cpu_ns - before.cpu_ns) / total);
        f.turn_ticks_per_kib.push_back(static_cast<double>(after.cpu_ticks - before.cpu_ticks) / total * 1024.0);
    }
    drain(s, milliseconds(50));
}

bool run_session(Relay relay, ConsoleKind console, int round, const Options& options, Figures& f)
{
    Session s;
    s.round = round;
    std::string error;
    const UdpTotals totals_before = udp_totals();
    if (!start_session(relay, console, options, s, error)) {
        std::fprintf(stderr, "combridge-bench: %s\n", error.c_str());
        rig::stop(s.process, STOP_BOUND);
        return false;
    }
    const unsigned long relay_drops_before = udp_socket_drops(CONTROLLER_LISTEN_PORT);
    struct Step {
        const char* name;
        void (*run)(Session&, const Options&, Figures&);
    };
    static constexpr Step STEPS[] = {
        {"idle", measure_idle},
        {"latency", measure_latency},
        {"printed burst", measure_printed_burst},
        {"alert burst", measure_alert_burst},
        {"controller burst", measure_controller_burst},
        {"duplex", measure_duplex},
        {"duplex, runs", measure_duplex_runs},
        {"turn cost", measure_turns},
    };
    // With the console to a pipe or a terminal, only what printing changes.
    static constexpr Step CONSOLE_STEPS[] = {
        {"printed burst", measure_printed_burst},
        {"alert burst", measure_alert_burst},
        {"paced stream", measure_paced},
    };
    const bool on_console = console != ConsoleKind::DEV_NULL;
    for (const Step& step : on_console ? std::span<const Step>(CONSOLE_STEPS) : std::span<const Step>(STEPS)) {
        const Clock::time_point began = Clock::now();
        step.run(s, options, f);
        std::fprintf(stderr, "  %-17s %6.2f s\n", step.name, std::chrono::duration<double>(Clock::now() - began).count());
    }
    ProcessSample end;
    if (sample_process(s.process.pid, end)) {
        f.hwm_kib = std::max(f.hwm_kib, static_cast<double>(end.hwm_kib));
    }
    f.drops_relay += static_cast<double>(udp_socket_drops(CONTROLLER_LISTEN_PORT) - relay_drops_before);
    f.drops_controller += static_cast<double>(udp_socket_drops(CONTROLLER_REPLY_PORT));
    int status = 0;
    const bool survived = rig::running(s.process, status);
    rig::stop(s.process, STOP_BOUND);
    f.udp_rcvbuf_errors += static_cast<double>(udp_totals().rcvbuf_errors - totals_before.rcvbuf_errors);
    if (relay == Relay::TRACED && options.trace_to.empty() && !on_console) {
        struct stat st{};
        f.trace_kib = stat(trace_path(options).c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024.0 : 0;
        (void)unlink(trace_path(options).c_str());
    }
    if (relay == Relay::CAPTURED && !on_console) {
        struct stat st{};
        f.capture_kib = stat(capture_path().c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024.0 : 0;
        (void)unlink(capture_path().c_str());
        (void)unlink(captured_trace_path().c_str());
    }
    if (!survived) {
        std::fprintf(stderr, "combridge-bench: %s ended during the run (wait status %d)\n", relay_name(relay), status);
        return false;
    }
    return true;
}

enum class Aggregate { MEDIAN, TOTAL };
// LATENCY: at most `floor_target` times the floor relay's and `target` times socat's.
enum class Goal { NONE, RATIO_AT_MOST, AT_MOST, AT_LEAST, BELOW, ZERO, LATENCY };

struct Row {
    const char* name;
    const char* unit;
    double Figures::* field;
    Aggregate aggregate;
    int decimals;
    Goal goal;
    double target;
    double floor_target = 0;
};

constexpr double MEGABYTE = 1e6;

const Row ROWS[] = {
    {"controller->device latency p50", "us", &Figures::c2d_p50, Aggregate::MEDIAN, 1, Goal::LATENCY, 0.8, 1.1},
    {"controller->device latency p99", "us", &Figures::c2d_p99, Aggregate::MEDIAN, 1, Goal::NONE, 0},
    {"device->controller latency p50", "us", &Figures::d2c_p50, Aggregate::MEDIAN, 1, Goal::LATENCY, 0.8, 1.1},
    {"device->controller latency p99", "us", &Figures::d2c_p99, Aggregate::MEDIAN, 1, Goal::NONE, 0},
    {"latency samples lost", "", &Figures::latency_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"printed burst, console /dev/null", "B/s", &Figures::burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst, console a pipe", "B/s", &Figures::burst_pipe_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst, console a terminal", "B/s", &Figures::burst_tty_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst lost, /dev/null", "B", &Figures::burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"printed burst lost, pipe", "B", &Figures::burst_pipe_lost, Aggregate::TOTAL, 0, Goal::NONE, 0},
    {"printed burst lost, terminal", "B", &Figures::burst_tty_lost, Aggregate::TOTAL, 0, Goal::NONE, 0},
    {"alert burst, console /dev/null", "B/s", &Figures::alert_burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst, console a pipe", "B/s", &Figures::alert_pipe_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst, console a terminal", "B/s", &Figures::alert_tty_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst lost, /dev/null", "", &Figures::alert_burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"alert burst lost, pipe", "", &Figures::alert_pipe_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"alert burst lost, terminal", "", &Figures::alert_tty_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"paced 10x line rate to a pipe, taken", "B/s", &Figures::paced_pipe_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"paced 10x line rate to a pipe, lost", "B", &Figures::paced_pipe_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"paced 10x to a terminal, taken", "B/s", &Figures::paced_tty_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"paced 10x to a terminal, lost", "B", &Figures::paced_tty_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"datagrams forwarded to the device", "1/s", &Figures::dgram_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"datagrams lost on the way", "", &Figures::dgram_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: device->controller", "B/s", &Figures::duplex_d2c_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: controller->device frames", "B/s", &Figures::duplex_c2d_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: device bytes lost", "B", &Figures::duplex_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: datagrams lost", "", &Figures::duplex_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: forwarding delay p99", "us", &Figures::duplex_delay_p99, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: forwarding delay max", "us", &Figures::duplex_delay_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: device writes late, max", "us", &Figures::duplex_write_lag_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: relay CPU, single bytes", "% core", &Figures::duplex_cpu_pct, Aggregate::MEDIAN, 2, Goal::RATIO_AT_MOST, 0.5},
    {"duplex: relay CPU, 12-byte runs", "% core", &Figures::runs_cpu_pct, Aggregate::MEDIAN, 2, Goal::AT_MOST, 5},
    {"duplex, runs: device bytes lost", "B", &Figures::runs_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex, runs: datagrams lost", "", &Figures::runs_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"read+write calls per printed byte", "", &Figures::calls_per_printed, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"read+write calls per datagram", "", &Figures::calls_per_datagram, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"duplex: read+write calls/device byte", "", &Figures::duplex_calls_per_byte, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"duplex, runs: calls per device byte", "", &Figures::runs_calls_per_byte, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"datagrams not of the link's form", "", &Figures::bad_datagrams, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"device bytes out of order or wrong", "B", &Figures::bad_device_bytes, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"idle CPU", "% core", &Figures::idle_cpu_pct, Aggregate::MEDIAN, 4, Goal::BELOW, 0.1},
    {"idle CPU, /proc/PID/stat", "ticks", &Figures::idle_ticks, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"idle wake-ups (voluntary switches)", "1/s", &Figures::idle_wakeups, Aggregate::MEDIAN, 2, Goal::ZERO, 0},
    {"idle preemptions (involuntary)", "1/s", &Figures::idle_involuntary, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"peak resident memory (VmHWM)", "KiB", &Figures::hwm_kib, Aggregate::MEDIAN, 0, Goal::BELOW, 4096},
    {"UDP drops at the relay's socket", "", &Figures::drops_relay, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"UDP drops at the controller's socket", "", &Figures::drops_controller, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"Udp RcvbufErrors, whole machine", "", &Figures::udp_rcvbuf_errors, Aggregate::TOTAL, 0, Goal::NONE, 0},
};

double aggregate(const std::vector<Figures>& runs, const Row& row)
{
    // A figure a run did not take (idle after the first round, the console's for a relay that
    // prints nothing) is NaN there.
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Figures& f : runs) {
        if (!std::isnan(f.*row.field)) {
            values.push_back(f.*row.field);
        }
    }
    if (values.empty()) {
        return std::nan("");
    }
    if (row.aggregate == Aggregate::TOTAL) {
        double total = 0;
        for (const double v : values) {
            total += v;
        }
        return total;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string number(double value, int decimals)
{
    if (std::isnan(value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string goal_text(const Row& row)
{
    char text[48];
    switch (row.goal) {
    case Goal::NONE:
        return "";
    case Goal::RATIO_AT_MOST:
        std::snprintf(text, sizeof text, "<= %.1fx socat", row.target);
        return text;
    case Goal::LATENCY:
        std::snprintf(text, sizeof text, "<= %.1fx floor, %.1fx socat", row.floor_target, row.target);
        return text;
    case Goal::AT_MOST:
        return "<= " + number(row.target, 0);
    case Goal::AT_LEAST:
        return ">= " + number(row.target, 0);
    case Goal::BELOW:
        return "< " + number(row.target, row.target < 1 ? 1 : 0);
    case Goal::ZERO:
        return "0";
    }
    return "";
}

const char* verdict(const Row& row, double value, double to_socat, double to_floor)
{
    if (std::isnan(value)) {
        return "";
    }
    switch (row.goal) {
    case Goal::NONE:
        return "";
    case Goal::RATIO_AT_MOST:
        return std::isnan(to_socat) ? "" : to_socat <= row.target ? "met" : "MISSED";
    case Goal::LATENCY:
        if (std::isnan(to_socat) || std::isnan(to_floor)) {
            return "";
        }
        return to_socat <= row.target && to_floor <= row.floor_target ? "met" : "MISSED";
    case Goal::AT_MOST:
        return value <= row.target ? "met" : "MISSED";
    case Goal::AT_LEAST:
        return value >= row.target ? "met" : "MISSED";
    case Goal::BELOW:
        return value < row.target ? "met" : "MISSED";
    case Goal::ZERO:
        return value == 0 ? "met" : "MISSED";
    }
    return "";
}

double ratio_of(double ours, double theirs, const Row& row)
{
    if (!std::isnan(ours) && !std::isnan(theirs) && theirs > 0 && row.aggregate == Aggregate::MEDIAN) {
        return ours / theirs;
    }
    return std::nan("");
}

void print_table(const Options& options, const std::vector<Figures>& bridge, const std::vector<Figures>& floor,
                 const std::vector<Figures>& socat, bool benchmark_pinned)
{
    utsname host{};
    (void)uname(&host);
    const bool wine = !options.wine.empty();
    std::printf("\n%s beside the floor relay and socat: pty as the device, UDP on 127.0.0.1:8888/5555\n",
                wine ? "combridge.exe, the Windows build under wine," : "combridge");
    std::printf("%d round(s) of each, taking turns round by round; %d latency samples a round; idle %d s in the "
                "first round; Linux %s, %ld CPUs\n",
                options.rounds, options.samples, options.idle_seconds, host.release, sysconf(_SC_NPROCESSORS_ONLN));
    const std::string cpus = relay_cpus();
    std::printf("every relay pinned to CPUs %s (taskset -c); the benchmark and its cat %s\n",
                cpus.empty() ? "none (fewer than 4 CPUs)" : cpus.c_str(),
                benchmark_pinned ? "on CPUs 4,5" : "unpinned");
    std::printf("medians over the rounds; losses and errors are totals; line rate %.0f B/s; burst rates in device "
                "bytes a second\n",
                LINE_RATE);
    if (wine) {
        // The goals are the Linux build's; wine's server adds its own hops to every call.
        std::printf("wine's figures, not those of Windows: CPU, calls and wake-ups are the bridge's process (all its "
                    "threads), not wine's server\n");
    }
    std::printf("\n%-38s %-7s %12s %12s %12s %7s %7s  %-26s %s\n", "figure", "unit", bridge_label, "floor", "socat",
                "/floor", "/socat", wine ? "" : "goal", "");
    std::printf("%s\n", std::string(136, '-').c_str());
    for (const Row& row : ROWS) {
        const double ours = aggregate(bridge, row);
        const double least = aggregate(floor, row);
        const double theirs = aggregate(socat, row);
        const double to_floor = ratio_of(ours, least, row);
        const double to_socat = ratio_of(ours, theirs, row);
        std::printf("%-38s %-7s %12s %12s %12s %7s %7s  %-26s %s\n", row.name, row.unit,
                    number(ours, row.decimals).c_str(), number(least, row.decimals).c_str(),
                    number(theirs, row.decimals).c_str(), number(to_floor, 2).c_str(), number(to_socat, 2).c_str(),
                    wine ? "" : goal_text(row).c_str(), wine ? "" : verdict(row, ours, to_socat, to_floor));
    }
}

// What keeping a trace costs: the figures that could move, plain beside traced (and beside the
// baseline build, when one was given). Two goals: the latency towards the device within 5 %,
// the printed burst within 5 %.
struct CostRow {
    const char* name;  // of a row of ROWS
    Goal goal;         // of traced / plain: RATIO_AT_MOST, AT_LEAST (a ratio), or NONE
    double target;
};

const Row* row_named(const char* name)
{
    for (const Row& row : ROWS) {
        if (std::strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

void print_cost_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                      const std::vector<Figures>& baseline)
{
    const CostRow rows[] = {
        {"controller->device latency p50", Goal::RATIO_AT_MOST, 1.05},
        {"controller->device latency p99", Goal::NONE, 0},
        {"device->controller latency p50", Goal::NONE, 0},
        {"device->controller latency p99", Goal::NONE, 0},
        {"printed burst, console /dev/null", Goal::AT_LEAST, 0.95},
        {"printed burst, console a pipe", Goal::NONE, 0},
        {"printed burst, console a terminal", Goal::NONE, 0},
        {"alert burst, console /dev/null", Goal::NONE, 0},
        {"paced 10x line rate to a pipe, lost", Goal::NONE, 0},
        {"paced 10x to a terminal, lost", Goal::NONE, 0},
        {"datagrams forwarded to the device", Goal::NONE, 0},
        {"duplex: forwarding delay p99", Goal::NONE, 0},
        {"duplex: relay CPU, single bytes", Goal::NONE, 0},
        {"duplex: relay CPU, 12-byte runs", Goal::NONE, 0},
        {"read+write calls per printed byte", Goal::NONE, 0},
        {"read+write calls per datagram", Goal::NONE, 0},
        {"duplex, runs: calls per device byte", Goal::NONE, 0},
        {"idle CPU", Goal::NONE, 0},
        {"idle wake-ups (voluntary switches)", Goal::NONE, 0},
        {"peak resident memory (VmHWM)", Goal::NONE, 0},
    };
    const bool with_baseline = !baseline.empty();
    std::printf("\nthe trace's cost: the same bridge with --trace FILE%s\n\n",
                with_baseline ? ", and the baseline build without" : "");
    std::printf("%-38s %-7s %12s %12s %7s  %-15s %-6s", "figure", "unit", "plain", "traced", "ratio", "goal", "");
    if (with_baseline) {
        std::printf(" %12s %7s", "baseline", "plain/b");
    }
    std::printf("\n%s\n", std::string(with_baseline ? 126 : 104, '-').c_str());
    for (const CostRow& cost : rows) {
        const Row* found = row_named(cost.name);
        if (found == nullptr) {
            continue;
        }
        const Row& row = *found;
        const double ours = aggregate(plain, row);
        const double with_trace = aggregate(traced, row);
        const double ratio = ours > 0 ? with_trace / ours : std::nan("");
        char goal[32] = "";
        const char* met = "";
        if (cost.goal == Goal::RATIO_AT_MOST) {
            std::snprintf(goal, sizeof goal, "<= %.2fx plain", cost.target);
            met = std::isnan(ratio) ? "" : ratio <= cost.target ? "met" : "MISSED";
        } else if (cost.goal == Goal::AT_LEAST) {
            std::snprintf(goal, sizeof goal, ">= %.2fx plain", cost.target);
            met = std::isnan(ratio) ? "" : ratio >= cost.target ? "met" : "MISSED";
        }
        std::printf("%-38s %-7s %12s %12s %7s  %-15s %-6s", row.name, row.unit, number(ours, row.decimals).c_str(),
                    number(with_trace, row.decimals).c_str(), number(ratio, 2).c_str(), goal, met);
        if (with_baseline) {
            const double before = aggregate(baseline, row);
            std::printf(" %12s %7s", number(before, row.decimals).c_str(),
                        number(before > 0 ? ours / before : std::nan(""), 2).c_str());
        }
        std::printf("\n");
    }
    const Row size{"trace written in a round", "KiB", &Figures::trace_kib, Aggregate::MEDIAN, 0, Goal::NONE, 0};
    std::printf("%-38s %-7s %12s %12s\n", size.name, size.unit, "-", number(aggregate(traced, size), 0).c_str());
}

// What capturing costs on top of the trace: the same figures, traced beside traced and captured.
// The goal: within 10 % of the trace's own on the two figures the trace has goals for.
void print_capture_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                         const std::vector<Figures>& captured)
{
    const CostRow rows[] = {
        {"controller->device latency p50", Goal::RATIO_AT_MOST, 1.10},
        {"controller->device latency p99", Goal::NONE, 0},
        {"device->controller latency p50", Goal::NONE, 0},
        {"device->controller latency p99", Goal::NONE, 0},
        {"printed burst, console /dev/null", Goal::AT_LEAST, 1 / 1.10},
        {"alert burst, console /dev/null", Goal::NONE, 0},
        {"datagrams forwarded to the device", Goal::NONE, 0},
        {"duplex: forwarding delay p99", Goal::NONE, 0},
        {"duplex: relay CPU, single bytes", Goal::NONE, 0},
        {"duplex: relay CPU, 12-byte runs", Goal::NONE, 0},
        {"read+write calls per printed byte", Goal::NONE, 0},
        {"read+write calls per datagram", Goal::NONE, 0},
        {"idle CPU", Goal::NONE, 0},
        {"idle wake-ups (voluntary switches)", Goal::NONE, 0},
        {"peak resident memory (VmHWM)", Goal::NONE, 0},
    };
    std::printf("\nthe capture's cost: the same bridge with --trace FILE and --capture FILE, beside --trace FILE\n\n");
    std::printf("%-38s %-7s %12s %12s %12s %7s  %-16s %-6s\n", "figure", "unit", "plain", "traced", "captured",
                "ratio", "goal", "");
    std::printf("%s\n", std::string(118, '-').c_str());
    for (const CostRow& cost : rows) {
        const Row* found = row_named(cost.name);
        if (found == nullptr) {
            continue;
        }
        const Row& row = *found;
        const double ours = aggregate(plain, row);
        const double with_trace = aggregate(traced, row);
        const double with_capture = aggregate(captured, row);
        const double ratio = with_trace > 0 ? with_capture / with_trace : std::nan("");
        char goal[32] = "";
        const char* met = "";
        if (cost.goal == Goal::RATIO_AT_MOST) {
            std::snprintf(goal, sizeof goal, "<= %.2fx traced", cost.target);
            met = std::isnan(ratio) ? "" : ratio <= cost.target ? "met" : "MISSED";
        } else if (cost.goal == Goal::AT_LEAST) {
            std::snprintf(goal, sizeof goal, ">= %.2fx traced", cost.target);
            met = std::isnan(ratio) ? "" : ratio >= cost.target ? "met" : "MISSED";
        }
        std::printf("%-38s %-7s %12s %12s %12s %7s  %-16s %-6s\n", row.name, row.unit,
                    number(ours, row.decimals).c_str(), number(with_trace, row.decimals).c_str(),
                    number(with_capture, row.decimals).c_str(), number(ratio, 2).c_str(), goal, met);
    }
    const Row size{"capture written in a round", "KiB", &Figures::capture_kib, Aggregate::MEDIAN, 0, Goal::NONE, 0};
    std::printf("%-38s %-7s %12s %12s %12s\n", size.name, size.unit, "-", "-",
                number(aggregate(captured, size), 0).c_str());
}

void write_samples(std::FILE* csv, Relay relay, int round, const Figures& f)
{
    for (const double us : f.c2d_samples) {
        std::fprintf(csv, "%s,%d,controller->device,%.2f\n", relay_name(relay), round, us);
    }
    for (const double us : f.d2c_samples) {
        std::fprintf(csv, "%s,%d,device->controller,%.2f\n", relay_name(relay), round, us);
    }
}

void write_turns(std::FILE* csv, Relay relay, int round, const Figures& f)
{
    for (std::size_t i = 0; i < f.turn_ns_per_byte.size(); ++i) {
        std::fprintf(csv, "%s,%d,%zu,%.2f,%.4f\n", relay_name(relay), round, TURN_RUNS[i], f.turn_ns_per_byte[i],
                     f.turn_ticks_per_kib[i]);
    }
}

// The check of one received datagram as the datagram rule makes it: the checksum over the 1023
// bytes after the checksum byte, for a read frame and for a datagram of 1024 bytes with no zero
// tail, with the engine the links use and with the bit-at-a-time reference.
void print_checksum_cost()
{
    static std::uint8_t frame[LINK_BUFFER_SIZE] = {};
    static std::uint8_t full[LINK_BUFFER_SIZE] = {};
    frame[1] = OP_READ;
    for (std::size_t i = 1; i < LINK_BUFFER_SIZE; ++i) {
        full[i] = static_cast<std::uint8_t>(i | 1U);
    }
    // volatile: the results must be computed and kept, or the loop is no measure of them.
    volatile std::uint8_t sink = 0;
    auto cost = [&sink](std::uint8_t* buffer, bool reference) {
        constexpr int CALLS = 20000;
        const Clock::time_point began = Clock::now();
        for (int i = 0; i < CALLS; ++i) {
            buffer[3] = static_cast<std::uint8_t>(i | 1);
            sink = reference ? crc8_update(buffer + 1, CRC_SPAN, crc8_params(), crc8_params()->initial)
                             : link_checksum(buffer);
        }
        return micros(Clock::now() - began) / CALLS;
    };
    std::printf("\nchecksum of a received datagram (1023 bytes), in this process, us per datagram:\n");
    std::printf("  read frame (4 bytes, then zeros):  %.3f   bit by bit: %.3f\n", cost(frame, false), cost(frame, true));
    std::printf("  1024 bytes, no zero tail:          %.3f   bit by bit: %.3f\n", cost(full, false), cost(full, true));
    (void)sink;
}

// A count on the command line: at least 1, and 1 for what is not a number.
int count_at_least_1(const char* text)
{
    const long parsed = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp(parsed, 1L, long{std::numeric_limits<int>::max()}));
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) {
            options.rounds = count_at_least_1(argv[++i]);
        } else if (arg == "--samples" && has_value) {
            options.samples = count_at_least_1(argv[++i]);
        } else if (arg == "--idle-seconds" && has_value) {
            options.idle_seconds = count_at_least_1(argv[++i]);
        } else if (arg == "--socat" && has_value) {
            options.socat = argv[++i];
        } else if (arg == "--wine" && has_value) {
            options.wine = argv[++i];
            bridge_label = "combridge.exe";
        } else if (arg == "--no-socat") {
            options.with_socat = false;
        } else if (arg == "--no-floor") {
            options.with_floor = false;
        } else if (arg == "--turns-csv" && has_value) {
            options.turns_csv = argv[++i];
        } else if (arg == "--csv" && has_value) {
            options.csv = argv[++i];
        } else if (arg == "--no-trace") {
            options.with_trace = false;
        } else if (arg == "--no-capture") {
            options.with_capture = false;
        } else if (arg == "--trace-to" && has_value) {
            options.trace_to = argv[++i];
        } else if (arg == "--baseline" && has_value) {
            options.baseline = argv[++i];
        } else if (arg == "--wrap" && has_value) {
            std::istringstream words(argv[++i]);
            std::string word;
            while (words >> word) {
                options.wrap.push_back(word);
            }
        } else {
            std::fprintf(stderr,
                         "usage: combridge-bench [--rounds N] [--samples N] [--idle-seconds N] [--socat PATH] "
                         "[--no-socat] [--no-floor] [--wrap \"COMMAND ...\"] [--wine COMBRIDGE.EXE] [--csv FILE] "
                         "[--turns-csv FILE] [--no-trace] [--trace-to FILE] [--no-capture] [--baseline PATH]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    // It uses the fixed ports, as the end-to-end tests do: one user at a time.
    const ports_lock::Holding ports(std::chrono::seconds(1800));
    if (!ports.held()) {
        std::fprintf(stderr, "combridge-bench: %s\n", ports.why().c_str());
        return 1;
    }
    // Sleeps end when asked, not up to 50 us later: the pacing of the line-rate run depends on it.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Off the relay's CPUs, so that the benchmark's own work never waits for the relay's turn.
    const bool benchmark_pinned = pin_benchmark();

    std::FILE* csv = nullptr;
    if (!options.csv.empty()) {
        csv = std::fopen(options.csv.c_str(), "w");
        if (csv == nullptr) {
            std::fprintf(stderr, "combridge-bench: cannot write %s: %s\n", options.csv.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(csv, "relay,round,direction,us\n");
    }
    std::FILE* turns = nullptr;
    if (!options.turns_csv.empty()) {
        turns = std::fopen(options.turns_csv.c_str(), "w");
        if (turns == nullptr) {
            std::fprintf(stderr, "combridge-bench: cannot write %s: %s\n", options.turns_csv.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::fprintf(turns, "relay,round,run,cpu_ns_per_byte,stat_ticks_per_kib\n");
    }
    // Under wine only the Windows build is measured: its trace's cost would be wine's as much.
    std::vector<Relay> relays{Relay::COMBRIDGE};
    if (options.with_trace && options.wine.empty()) {
        relays.push_back(Relay::TRACED);
        if (options.with_capture) {
            relays.push_back(Relay::CAPTURED);
        }
    }
    if (!options.baseline.empty() && options.wine.empty()) {
        relays.push_back(Relay::BASELINE);
    }
    if (options.with_socat) {
        relays.push_back(Relay::SOCAT);
    }
    if (options.with_floor) {
        relays.push_back(Relay::FLOOR);
    }
    std::vector<Figures> figures[RELAY_COUNT];
    for (int round = 0; round < options.rounds; ++round) {
        // Each round starts with the next relay, so that none is always first or last.
        std::vector<Relay> order = relays;
        std::rotate(order.begin(), order.begin() + round % static_cast<int>(order.size()), order.end());
        for (const Relay relay : order) {
            std::fprintf(stderr, "round %d/%d: %s\n", round + 1, options.rounds, relay_name(relay));
            Figures f;
            if (!run_session(relay, ConsoleKind::DEV_NULL, round, options, f)) {
                return 1;
            }
            // A bridge's console to a pipe and to a terminal: a session of its own for each, as
            // the console is the bridge's standard output from its start. Not for the traced
            // bridge, whose cost the /dev/null figures show.
            if (is_bridge(relay) && relay != Relay::TRACED && relay != Relay::CAPTURED) {
                for (const ConsoleKind console : {ConsoleKind::PIPE, ConsoleKind::TERMINAL}) {
                    std::fprintf(stderr, "round %d/%d: %s, console %s\n", round + 1, options.rounds, relay_name(relay),
                                 console == ConsoleKind::PIPE ? "a pipe" : "a terminal");
                    if (!run_session(relay, console, round, options, f)) {
                        return 1;
                    }
                }
            }
            if (csv != nullptr) {
                write_samples(csv, relay, round + 1, f);
            }
            if (turns != nullptr) {
                write_turns(turns, relay, round + 1, f);
            }
            figures[static_cast<int>(relay)].push_back(f);
        }
    }
    if (csv != nullptr && std::fclose(csv) != 0) {
        std::fprintf(stderr, "combridge-bench: cannot write %s\n", options.csv.c_str());
        return 1;
    }
    if (turns != nullptr && std::fclose(turns) != 0) {
        std::fprintf(stderr, "combridge-bench: cannot write %s\n", options.turns_csv.c_str());
        return 1;
    }
    print_table(options, figures[static_cast<int>(Relay::COMBRIDGE)], figures[static_cast<int>(Relay::FLOOR)],
                figures[static_cast<int>(Relay::SOCAT)], benchmark_pinned);
    const std::vector<Figures>& traced = figures[static_cast<int>(Relay::TRACED)];
    if (!traced.empty() || !figures[static_cast<int>(Relay::BASELINE)].empty()) {
        print_cost_table(figures[static_cast<int>(Relay::COMBRIDGE)], traced, figures[static_cast<int>(Relay::BASELINE)]);
    }
    const std::vector<Figures>& captured = figures[static_cast<int>(Relay::CAPTURED)];
    if (!traced.empty() && !captured.empty()) {
        print_capture_table(figures[static_cast<int>(Relay::COMBRIDGE)], traced, captured);
    }
    print_checksum_cost();
    return 0;
}
