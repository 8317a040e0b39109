// combridge-bench: forwarding latency, throughput and idle cost of the bridge, measured the same
// way and in the same run for socat relaying the same pseudo-terminal and ports raw. The relays
// take turns, the run is repeated, and the table quotes medians over the rounds (losses: totals).
//
//   combridge-bench [--rounds N] [--samples N] [--idle-seconds N] [--socat PATH] [--no-socat]
//                   [--wrap "COMMAND ..."] [--wine COMBRIDGE.EXE] [--csv FILE] [--no-trace]
//                   [--trace-to FILE] [--baseline PATH]
//
// The bridge is also measured keeping a trace (--trace, into a file beside its device link, or
// --trace-to FILE), and
// a second table sets those figures beside the plain ones. --baseline PATH measures another build
// of the bridge as well (one that takes its port on the command line), for a before-and-after.
// --wrap runs the bridge under another program (a profiler, say): "valgrind --tool=callgrind".
// --csv writes every latency sample, one line each: relay,round,direction,microseconds.
// --wine measures the Windows build in place of the Linux one: COMBRIDGE.EXE runs under wine in
// the prefix WINEPREFIX names, on COM5, which is linked to the pty there (scripts/bench --windows
// sets it all up). Wine's own server then stands between the bridge and every handle, so those figures
// are wine's as much as the bridge's, not those of Windows.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/link.h"
#include "peers.h"
#include "ports_lock.h"

#ifndef BENCH_BRIDGE
#error "BENCH_BRIDGE must name the bridge the benchmark measures"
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
constexpr double DUPLEX_SECONDS = 3.0;
// Set frames are 4 bytes: 2880 of them a second fill the line towards the device.
constexpr double DUPLEX_DATAGRAM_RATE = LINE_RATE / 4.0;

struct Options {
    int rounds = 3;
    int samples = 2000;
    int idle_seconds = 10;
    std::string socat = "socat";
    bool with_socat = true;
    std::vector<std::string> wrap;
    std::string wine;  // the Windows build to measure under wine, in place of the Linux one
    std::string csv;
    bool with_trace = true;
    std::string trace_to;  // where the traced bridge writes; default beside its device link
    std::string baseline;
};

// The bridge's name in the table: the Linux build or the Windows one.
const char* bridge_label = "combridge";

// The bridge as built here, the same keeping a trace, another build of it, and socat.
enum class Relay { COMBRIDGE, TRACED, BASELINE, SOCAT };
constexpr int RELAY_COUNT = 4;

const char* relay_name(Relay relay)
{
    switch (relay) {
    case Relay::COMBRIDGE:
        return bridge_label;
    case Relay::TRACED:
        return "combridge --trace";
    case Relay::BASELINE:
        return "baseline";
    case Relay::SOCAT:
        return "socat";
    }
    return "?";
}

bool is_bridge(Relay relay)
{
    return relay != Relay::SOCAT;
}

// Where the traced bridge writes its trace: beside its device link, in the build tree, unless
// --trace-to names another file.
std::string trace_path(const Options& options)
{
    return options.trace_to.empty() ? std::string(BENCH_DEVICE) + ".trace" : options.trace_to;
}

// Everything one relay run measures. Doubles throughout, so that one table of rows reads them;
// the latency samples themselves are kept for the CSV.
struct Figures {
    double c2d_p50 = 0;
    double c2d_p99 = 0;
    double d2c_p50 = 0;
    double d2c_p99 = 0;
    double latency_lost = 0;
    double burst_rate = 0;
    double burst_lost = 0;
    double alert_burst_rate = 0;
    double alert_burst_lost = 0;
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
    double idle_cpu_pct = 0;
    double idle_ticks = 0;
    double idle_wakeups = 0;
    double idle_involuntary = 0;
    double hwm_kib = 0;
    double drops_relay = 0;
    double drops_controller = 0;
    double udp_rcvbuf_errors = 0;
    double trace_kib = 0;  // the size of the trace file at the end (traced bridge only)
    std::vector<double> c2d_samples;
    std::vector<double> d2c_samples;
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
    return is_bridge(relay) ? 1 : 0;
}

// How many device bytes of value `expected` a datagram from the relay carries, or -1 if it is
// not what that relay must send: the bridge sends exactly two bytes, checksum and device byte;
// socat sends the bytes as they came.
long carried_bytes(Relay relay, const std::uint8_t* datagram, long length, std::uint8_t expected,
                   std::uint8_t expected_checksum)
{
    if (is_bridge(relay)) {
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
    rig::Pty device;
    rig::ControllerSocket controller;
    rig::QuietChild process;
    std::uint8_t reply_crc = 0;
    std::uint8_t alert_crc = 0;
};

// Throws away whatever either side still receives, until both have been quiet for `quiet`.
void drain(Session& s, milliseconds quiet)
{
    const Clock::time_point bound = Clock::now() + milliseconds(2000);
    std::uint8_t scratch[4096];
    while (Clock::now() < bound) {
        pollfd fds[2] = {{s.device.fd(), POLLIN, 0}, {s.controller.fd(), POLLIN, 0}};
        if (wait_until(fds, 2, Clock::now() + quiet) <= 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            (void)read(s.device.fd(), scratch, sizeof scratch);
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            pause_for(milliseconds(1));
        }
        while (s.controller.receive(scratch, sizeof scratch) >= 0) {
        }
    }
}

bool start_session(Relay relay, const Options& options, Session& s, std::string& error)
{
    s.relay = relay;
    s.reply_crc = reply_checksum(REPLY_BYTE);
    s.alert_crc = reply_checksum(ALERT_BYTE);
    // Non-blocking, with a receive buffer as large as the kernel allows, so that a loss seen at
    // the controller is the relay's.
    if (!s.device.open(error) || !s.controller.open({.nonblocking = true, .large_receive_buffer = true}, error)) {
        return false;
    }
    std::vector<std::string> argv;
    if (relay == Relay::COMBRIDGE && !options.wine.empty()) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == '\0') {
            error = "--wine needs WINEPREFIX";
            return false;
        }
        if (!s.device.link_at(std::string(prefix) + "/dosdevices/com5", error)) {
            return false;
        }
        argv = rig::bridge_command(options.wrap, true, options.wine, {}, "COM5");
    } else if (is_bridge(relay)) {
        if (!s.device.link_at(BENCH_DEVICE, error)) {
            return false;
        }
        if (relay == Relay::BASELINE) {
            argv = rig::bridge_command(options.wrap, false, options.baseline, {}, BENCH_DEVICE);
        } else if (relay == Relay::TRACED) {
            argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {"--trace", trace_path(options)}, BENCH_DEVICE);
        } else {
            argv = rig::bridge_command(options.wrap, false, BENCH_BRIDGE, {}, BENCH_DEVICE);
        }
    } else {
        argv = {options.socat, "-b", "1024", "FILE:" + s.device.slave_path() + ",raw,echo=0",
                "UDP4-DATAGRAM:127.0.0.1:5555,bind=127.0.0.1:8888"};
    }
    if (!rig::start_quiet(argv, s.process, error)) {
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
            drain(s, milliseconds(100));
            return true;
        }
    }
    error = std::string(relay_name(relay)) + " forwarded nothing within " +
            std::to_string(READY_BOUND.count()) + " ms";
    return false;
}

void measure_idle(Session& s, const Options& options, Figures& f)
{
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

// The device writes `count` bytes as fast as the pty takes them, the last an alert byte; with
// `alerts` all of them are. The bridge forwards the alerts and prints the rest; socat relays all.
// The rate is bytes over the time from the first write to the arrival of the last one, whose
// arrival shows that every byte before it was taken off the line.
void measure_burst(Session& s, bool alerts, double& rate, double& lost, Figures& f)
{
    constexpr std::uint8_t PRINTED_BYTE = 0x55;
    const std::size_t count = DEVICE_BURST_BYTES;
    std::vector<std::uint8_t> line(count, alerts ? ALERT_BYTE : PRINTED_BYTE);
    line.back() = ALERT_BYTE;
    const std::size_t expected = !is_bridge(s.relay) || alerts ? count : 1;
    std::size_t written = 0;
    std::size_t delivered = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    Clock::time_point progress_bound = start + STEP_BOUND;
    while (delivered < expected) {
        pollfd fds[2] = {{s.controller.fd(), POLLIN, 0}, {s.device.fd(), POLLOUT, 0}};
        const nfds_t polled = written < count ? 2 : 1;
        if (wait_until(fds, polled, progress_bound) <= 0) {
            break;
        }
        if (polled == 2 && (fds[1].revents & POLLOUT) != 0) {
            const ssize_t n = write(s.device.fd(), line.data() + written, std::min<std::size_t>(4096, count - written));
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
        }
        std::uint8_t datagram[LINK_BUFFER_SIZE];
        long length = 0;
        while ((length = s.controller.receive(datagram, sizeof datagram)) >= 0) {
            bool good = true;
            if (is_bridge(s.relay)) {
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
    const double seconds = std::chrono::duration<double>(last - start).count();
    rate = seconds > 0 && delivered == expected ? static_cast<double>(count) / seconds : 0;
    lost = static_cast<double>(expected > delivered ? expected - delivered : 0);
    drain(s, milliseconds(50));
}

void measure_printed_burst(Session& s, const Options&, Figures& f)
{
    measure_burst(s, false, f.burst_rate, f.burst_lost, f);
}

void measure_alert_burst(Session& s, const Options&, Figures& f)
{
    measure_burst(s, true, f.alert_burst_rate, f.alert_burst_lost, f);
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
    drain(s, milliseconds(50));
}

// Both directions at the line rate at once: the device writes an alert byte every 1/11520 s and
// the controller sends a 4-byte set frame every 4/11520 s, each on its own schedule.
void measure_duplex(Session& s, const Options&, Figures& f)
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
    const Clock::time_point cpu_from = Clock::now();
    Clock::time_point last_delivery = start;
    Clock::time_point last_frame = start;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        bool line_full = false;
        const std::size_t device_due = due_by(now, LINE_RATE, device_total);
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
    ProcessSample cpu_after;
    if (cpu_sampled && sample_process(s.process.pid, cpu_after)) {
        const double busy_seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
        f.duplex_cpu_pct = static_cast<double>(cpu_after.cpu_ns - cpu_before.cpu_ns) / (busy_seconds * 1e9) * 100.0;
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
}

bool run_session(Relay relay, const Options& options, Figures& f)
{
    Session s;
    std::string error;
    const UdpTotals totals_before = udp_totals();
    if (!start_session(relay, options, s, error)) {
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
    };
    for (const Step& step : STEPS) {
        const Clock::time_point began = Clock::now();
        step.run(s, options, f);
        std::fprintf(stderr, "  %-17s %6.2f s\n", step.name, std::chrono::duration<double>(Clock::now() - began).count());
    }
    ProcessSample end;
    if (sample_process(s.process.pid, end)) {
        f.hwm_kib = static_cast<double>(end.hwm_kib);
    }
    f.drops_relay = static_cast<double>(udp_socket_drops(CONTROLLER_LISTEN_PORT) - relay_drops_before);
    f.drops_controller = static_cast<double>(udp_socket_drops(CONTROLLER_REPLY_PORT));
    int status = 0;
    const bool survived = rig::running(s.process, status);
    rig::stop(s.process, STOP_BOUND);
    f.udp_rcvbuf_errors = static_cast<double>(udp_totals().rcvbuf_errors - totals_before.rcvbuf_errors);
    if (relay == Relay::TRACED && options.trace_to.empty()) {
        struct stat st{};
        f.trace_kib = stat(trace_path(options).c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024.0 : 0;
        (void)unlink(trace_path(options).c_str());
    }
    if (!survived) {
        std::fprintf(stderr, "combridge-bench: %s ended during the run (wait status %d)\n", relay_name(relay), status);
        return false;
    }
    return true;
}

enum class Aggregate { MEDIAN, TOTAL };
enum class Goal { NONE, RATIO_AT_MOST, AT_MOST, AT_LEAST, BELOW, ZERO };

struct Row {
    const char* name;
    const char* unit;
    double Figures::* field;
    Aggregate aggregate;
    int decimals;
    Goal goal;
    double target;
};

const Row ROWS[] = {
    {"controller->device latency p50", "us", &Figures::c2d_p50, Aggregate::MEDIAN, 1, Goal::RATIO_AT_MOST, 1.2},
    {"controller->device latency p99", "us", &Figures::c2d_p99, Aggregate::MEDIAN, 1, Goal::RATIO_AT_MOST, 1.5},
    {"device->controller latency p50", "us", &Figures::d2c_p50, Aggregate::MEDIAN, 1, Goal::RATIO_AT_MOST, 1.2},
    {"device->controller latency p99", "us", &Figures::d2c_p99, Aggregate::MEDIAN, 1, Goal::RATIO_AT_MOST, 1.5},
    {"latency samples lost", "", &Figures::latency_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"burst of printed bytes, taken off", "B/s", &Figures::burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 10 * LINE_RATE},
    {"burst of printed bytes, lost", "B", &Figures::burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"burst of alerts, taken off", "B/s", &Figures::alert_burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 10 * LINE_RATE},
    {"burst of alerts, lost", "B", &Figures::alert_burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"datagrams forwarded to the device", "1/s", &Figures::dgram_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"datagrams lost on the way", "", &Figures::dgram_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: device->controller", "B/s", &Figures::duplex_d2c_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: controller->device frames", "B/s", &Figures::duplex_c2d_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: device bytes lost", "B", &Figures::duplex_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: datagrams lost", "", &Figures::duplex_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: forwarding delay p99", "us", &Figures::duplex_delay_p99, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: forwarding delay max", "us", &Figures::duplex_delay_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: device writes late, max", "us", &Figures::duplex_write_lag_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: relay CPU", "% core", &Figures::duplex_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"datagrams not of the link's form", "", &Figures::bad_datagrams, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"device bytes out of order or wrong", "B", &Figures::bad_device_bytes, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"idle CPU", "% core", &Figures::idle_cpu_pct, Aggregate::MEDIAN, 4, Goal::BELOW, 0.1},
    {"idle CPU, /proc/PID/stat", "ticks", &Figures::idle_ticks, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"idle wake-ups (voluntary switches)", "1/s", &Figures::idle_wakeups, Aggregate::MEDIAN, 2, Goal::AT_MOST, 2},
    {"idle preemptions (involuntary)", "1/s", &Figures::idle_involuntary, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"peak resident memory (VmHWM)", "KiB", &Figures::hwm_kib, Aggregate::MEDIAN, 0, Goal::BELOW, 4096},
    {"UDP drops at the relay's socket", "", &Figures::drops_relay, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"UDP drops at the controller's socket", "", &Figures::drops_controller, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"Udp RcvbufErrors, whole machine", "", &Figures::udp_rcvbuf_errors, Aggregate::TOTAL, 0, Goal::NONE, 0},
};

double aggregate(const std::vector<Figures>& runs, const Row& row)
{
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Figures& f : runs) {
        values.push_back(f.*row.field);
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

const char* verdict(const Row& row, double value, double ratio)
{
    if (std::isnan(value)) {
        return "";
    }
    switch (row.goal) {
    case Goal::NONE:
        return "";
    case Goal::RATIO_AT_MOST:
        return std::isnan(ratio) ? "" : ratio <= row.target ? "met" : "MISSED";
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

void print_table(const Options& options, const std::vector<Figures>& bridge, const std::vector<Figures>& socat)
{
    utsname host{};
    (void)uname(&host);
    const bool wine = !options.wine.empty();
    std::printf("\n%s beside socat: pty as the device, UDP on 127.0.0.1:8888/5555\n",
                wine ? "combridge.exe, the Windows build under wine," : "combridge");
    std::printf("%d round(s) of each, taking turns; %d latency samples a round; idle %d s; Linux %s, %ld CPUs\n",
                options.rounds, options.samples, options.idle_seconds, host.release, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("medians over the rounds; losses and errors are totals; line rate %.0f B/s\n", LINE_RATE);
    if (wine) {
        // The goals are the Linux build's; wine's server adds its own hops to every call.
        std::printf("CPU and wake-ups are the bridge's process (all its threads), not wine's server\n");
    }
    std::printf("\n%-38s %-7s %12s %12s %7s  %-15s %s\n", "figure", "unit", bridge_label, "socat", "ratio",
                wine ? "" : "goal", "");
    std::printf("%s\n", std::string(104, '-').c_str());
    for (const Row& row : ROWS) {
        const double ours = aggregate(bridge, row);
        const double theirs = aggregate(socat, row);
        double ratio = std::nan("");
        if (!std::isnan(ours) && !std::isnan(theirs) && theirs > 0 && row.aggregate == Aggregate::MEDIAN) {
            ratio = ours / theirs;
        }
        std::printf("%-38s %-7s %12s %12s %7s  %-15s %s\n", row.name, row.unit, number(ours, row.decimals).c_str(),
                    number(theirs, row.decimals).c_str(), number(ratio, 2).c_str(),
                    wine ? "" : goal_text(row).c_str(), wine ? "" : verdict(row, ours, ratio));
    }
}

// What keeping a trace costs: the figures that could move, plain beside traced (and beside the
// baseline build, when one was given). Two goals: the latency towards the device within 10 %,
// the printed burst within 20 %.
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
        {"controller->device latency p50", Goal::RATIO_AT_MOST, 1.1},
        {"controller->device latency p99", Goal::NONE, 0},
        {"device->controller latency p50", Goal::NONE, 0},
        {"device->controller latency p99", Goal::NONE, 0},
        {"burst of printed bytes, taken off", Goal::AT_LEAST, 0.8},
        {"burst of alerts, taken off", Goal::NONE, 0},
        {"datagrams forwarded to the device", Goal::NONE, 0},
        {"duplex: forwarding delay p99", Goal::NONE, 0},
        {"duplex: relay CPU", Goal::NONE, 0},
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

void write_samples(std::FILE* csv, Relay relay, int round, const Figures& f)
{
    for (const double us : f.c2d_samples) {
        std::fprintf(csv, "%s,%d,controller->device,%.2f\n", relay_name(relay), round, us);
    }
    for (const double us : f.d2c_samples) {
        std::fprintf(csv, "%s,%d,device->controller,%.2f\n", relay_name(relay), round, us);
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
        } else if (arg == "--csv" && has_value) {
            options.csv = argv[++i];
        } else if (arg == "--no-trace") {
            options.with_trace = false;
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
                         "[--no-socat] [--wrap \"COMMAND ...\"] [--wine COMBRIDGE.EXE] [--csv FILE] [--no-trace] "
                         "[--trace-to FILE] [--baseline PATH]\n");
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

    std::FILE* csv = nullptr;
    if (!options.csv.empty()) {
        csv = std::fopen(options.csv.c_str(), "w");
        if (csv == nullptr) {
            std::fprintf(stderr, "combridge-bench: cannot write %s: %s\n", options.csv.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(csv, "relay,round,direction,us\n");
    }
    // Under wine only the Windows build is measured: its trace's cost would be wine's as much.
    std::vector<Relay> relays{Relay::COMBRIDGE};
    if (options.with_trace && options.wine.empty()) {
        relays.push_back(Relay::TRACED);
    }
    if (!options.baseline.empty() && options.wine.empty()) {
        relays.push_back(Relay::BASELINE);
    }
    if (options.with_socat) {
        relays.push_back(Relay::SOCAT);
    }
    std::vector<Figures> figures[RELAY_COUNT];
    for (int round = 0; round < options.rounds; ++round) {
        // Each round starts with the next relay, so that none is always first or last.
        std::vector<Relay> order = relays;
        std::rotate(order.begin(), order.begin() + round % static_cast<int>(order.size()), order.end());
        for (const Relay relay : order) {
            std::fprintf(stderr, "round %d/%d: %s\n", round + 1, options.rounds, relay_name(relay));
            Figures f;
            if (!run_session(relay, options, f)) {
                return 1;
            }
            if (csv != nullptr) {
                write_samples(csv, relay, round + 1, f);
            }
            figures[static_cast<int>(relay)].push_back(f);
        }
    }
    if (csv != nullptr && std::fclose(csv) != 0) {
        std::fprintf(stderr, "combridge-bench: cannot write %s\n", options.csv.c_str());
        return 1;
    }
    print_table(options, figures[static_cast<int>(Relay::COMBRIDGE)], figures[static_cast<int>(Relay::SOCAT)]);
    const std::vector<Figures>& traced = figures[static_cast<int>(Relay::TRACED)];
    if (!traced.empty()) {
        print_cost_table(figures[static_cast<int>(Relay::COMBRIDGE)], traced, figures[static_cast<int>(Relay::BASELINE)]);
    }
    print_checksum_cost();
    return 0;
}
