#pragma once

// The relays the bridge is measured against, and the bridge itself: each started as a child of the
// benchmark, pinned, with a pty as its device, the controller's socket on the fixed ports, and its
// console at /dev/null, a pipe or a terminal. What each one sends, so that the scenarios can tell a
// datagram or a frame of it from a wrong one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "options.h"
#include "peers.h"

namespace bench {

// The byte the device answers a read with; not the alert byte, so only a pending read forwards it.
inline constexpr std::uint8_t REPLY_BYTE = 7;

// The bridge's name in the table: the Linux build or the Windows one (--wine sets it).
extern const char* bridge_label;

// The bridge as built here, the same keeping a trace (and a capture), offering its live view with
// no reader and with one, another build of it, socat, and the floor.
enum class Relay { COMBRIDGE, TRACED, CAPTURED, LIVE, WATCHED, BASELINE, SOCAT, FLOOR };
inline constexpr int RELAY_COUNT = 8;

// Where the bridge's standard output goes: /dev/null, a pipe that `cat >/dev/null` reads, or a
// terminal (a pty whose master the benchmark drains).
enum class ConsoleKind { DEV_NULL, PIPE, TERMINAL };

const char* relay_name(Relay relay);
bool is_bridge(Relay relay);

// The CPUs every relay is pinned to (taskset -c), and those the benchmark itself runs on: on a
// machine of at least 6 CPUs, 2-3 for the relay and 4-5 for the benchmark and its cat; with 4 or
// 5, 2-3 for the relay and the benchmark unpinned; with fewer, nothing pinned.
std::string relay_cpus();
bool pin_benchmark();

// Where the traced bridge writes its trace: beside its device link, in the build tree, unless
// --trace-to names another file.
std::string trace_path(const Options& options);
// Where the captured bridge writes its capture, and its trace beside it.
std::string capture_path();
std::string captured_trace_path();
// Where the bridge offers its live view (--live).
std::string live_path();

struct Datagram {
    std::uint8_t bytes[8] = {};
    std::size_t length = 0;
};

Datagram make_datagram(std::initializer_list<std::uint8_t> content);
// The read datagram of the probe at start-up and of the latency samples.
const Datagram& read_datagram();
std::uint8_t reply_checksum(std::uint8_t device_byte);

// The bridge writes a datagram's frame, the bytes after its checksum; socat writes all of it.
std::size_t device_offset(Relay relay);

// How many device bytes of value `expected` a datagram from the relay carries, or -1 if it is
// not what that relay must send: the bridge sends exactly two bytes, checksum and device byte;
// socat sends the bytes as they came.
long carried_bytes(Relay relay, const std::uint8_t* datagram, long length, std::uint8_t expected,
                   std::uint8_t expected_checksum);

void pause_for(Clock::duration d);

// One relay running, with the device and the controller around it and its console's reader.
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
    pid_t watcher = -1;    // the reader of the live view (WATCHED), reading all it is given
    std::uint64_t terminal_bytes = 0;  // bytes drained from the terminal so far
    std::uint64_t stalled_lines = 0;   // the bridge's "Console output stalled" lines seen there
    std::uint64_t stalled_bytes = 0;   // the bytes those lines say were dropped, and their own
    std::string terminal_tail;         // the end of what was drained, for a line cut in two
    int round = 0;
    ~Session();
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// What the console has received so far, in bytes: drained from the terminal, or read by the cat
// from the pipe. Nothing for /dev/null.
std::uint64_t console_received(Session& s);

// Throws away whatever either side still receives, until both have been quiet for `quiet`.
void drain(Session& s, std::chrono::milliseconds quiet);

// Starts `relay` with its console at `console`, and returns once a read datagram has come through
// to the device, or false with `error` saying why not.
bool start_session(Relay relay, ConsoleKind console, const Options& options, Session& s, std::string& error);

}  // namespace bench
