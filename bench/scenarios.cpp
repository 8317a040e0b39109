#include "scenarios.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/texts.h"
#include "link/link.h"

namespace bench {

namespace {

using std::chrono::milliseconds;

// Quiet time between the steps of one latency sample, so that each relay is back in its wait.
constexpr auto SAMPLE_GAP = std::chrono::microseconds(200);
constexpr milliseconds STEP_BOUND{1000};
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
constexpr std::size_t TURN_BYTES = 16384;  // bytes of each run size of TURN_RUNS
// Set frames are 4 bytes: 2880 of them a second fill the line towards the device.
constexpr double DUPLEX_DATAGRAM_RATE = LINE_RATE / 4.0;
// Sets at a rate a controller keeps up, beside alerts at the line rate: the load both relays carry
// whole under wine, for their CPU to be set side by side.
constexpr double STEADY_DATAGRAM_RATE = 1000.0;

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

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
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
// Wine's server for WINEPREFIX, 0 when there is none: the one whose working directory is the
// prefix's server directory, which wine names by the prefix's device and inode.
pid_t wine_server_pid()
{
    const char* prefix = std::getenv("WINEPREFIX");
    struct stat at {};
    if (prefix == nullptr || stat(prefix, &at) != 0) {
        return 0;
    }
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "/server-%llx-%llx", static_cast<unsigned long long>(at.st_dev),
                  static_cast<unsigned long long>(at.st_ino));
    const std::size_t suffix_length = std::strlen(suffix);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%ld/cwd", pid);
        char cwd[4096];
        const ssize_t n = readlink(link, cwd, sizeof cwd - 1);
        if (n <= 0) {
            continue;
        }
        cwd[n] = '\0';
        const auto length = static_cast<std::size_t>(n);
        if (length >= suffix_length && std::strcmp(cwd + length - suffix_length, suffix) == 0) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

struct Duplex {
    double d2c_lost = 0;
    double c2d_lost = 0;
    double cpu_pct = 0;
    double server_cpu_pct = std::nan("");  // wine's server over the run, under wine
    double calls_per_byte = 0;  // syscr + syscw over the run, per device byte
};

Duplex run_duplex(Session& s, std::size_t run, Figures& f, pid_t server, double datagram_rate)
{
    const std::vector<Datagram>& sets = set_datagrams();
    const std::size_t unit = sets[0].length - device_offset(s.relay);
    const auto device_total = static_cast<std::size_t>(DUPLEX_SECONDS * LINE_RATE);
    const auto datagram_total = static_cast<std::size_t>(DUPLEX_SECONDS * datagram_rate);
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
    ProcessSample server_before;
    const bool server_sampled = server > 0 && sample_process(server, server_before);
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
        const std::size_t datagrams_due = due_by(now, datagram_rate, datagram_total);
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
            wake = std::min(wake, due(sent, datagram_rate));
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
    ProcessSample server_after;
    if (server_sampled && sample_process(server, server_after)) {
        const double busy_seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
        result.server_cpu_pct =
            static_cast<double>(server_after.cpu_ns - server_before.cpu_ns) / (busy_seconds * 1e9) * 100.0;
    }
    IoSample io_after;
    if (io_sampled && sample_io(s.process.pid, io_after) && written > 0) {
        result.calls_per_byte = static_cast<double>((io_after.syscr + io_after.syscw) - (io_before.syscr + io_before.syscw)) /
                                static_cast<double>(written);
    }
    result.d2c_lost = static_cast<double>(device_total - delivered);
    const std::size_t whole_frames = received / unit;
    result.c2d_lost = static_cast<double>(datagram_total - whole_frames);
    if (run > 1 || datagram_rate < DUPLEX_DATAGRAM_RATE) {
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

void measure_duplex(Session& s, const Options& options, Figures& f)
{
    const Duplex single = run_duplex(s, 1, f, options.wine.empty() ? 0 : wine_server_pid(), DUPLEX_DATAGRAM_RATE);
    f.duplex_cpu_pct = single.cpu_pct;
    f.duplex_server_cpu_pct = single.server_cpu_pct;
    f.duplex_total_cpu_pct = single.cpu_pct + single.server_cpu_pct;
    f.duplex_calls_per_byte = single.calls_per_byte;
}

void measure_steady(Session& s, const Options& options, Figures& f)
{
    const Duplex steady = run_duplex(s, 1, f, options.wine.empty() ? 0 : wine_server_pid(), STEADY_DATAGRAM_RATE);
    f.steady_cpu_pct = steady.cpu_pct;
    f.steady_server_cpu_pct = steady.server_cpu_pct;
    f.steady_total_cpu_pct = steady.cpu_pct + steady.server_cpu_pct;
    f.steady_d2c_lost = steady.d2c_lost;
    f.steady_c2d_lost = steady.c2d_lost;
}

void measure_duplex_runs(Session& s, const Options&, Figures& f)
{
    const Duplex runs = run_duplex(s, ADAPTER_RUN, f, 0, DUPLEX_DATAGRAM_RATE);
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

}  // namespace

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
        {"1000 sets/s, alerts", measure_steady},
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
        if (!options.steps.empty() &&
            std::find(options.steps.begin(), options.steps.end(), std::string(step.name)) == options.steps.end()) {
            continue;
        }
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

}  // namespace bench
