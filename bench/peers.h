#pragma once

// The parties around a relay under measurement: a pseudo-terminal whose master side plays the
// device, a UDP socket on 127.0.0.1:5555 that plays the controller, the relay as a child process,
// and what the kernel counts about each of them.
//
// Every wait is bounded by a deadline on the monotonic clock; every child is ended by its pid.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Waits on `fds` until one is ready or `deadline` passes, with the clock's resolution rather than
// poll's milliseconds. Returns poll's result (0 when the deadline passed).
int wait_until(pollfd* fds, nfds_t count, Clock::time_point deadline);

double micros(Clock::duration d);

// A pseudo-terminal; the benchmark holds the master, the relay opens the slave by its path.
class PtyDevice {
public:
    PtyDevice() = default;
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // False with `error` set when no pty could be had.
    bool open(std::string& error);
    // Links the slave at `path`, replacing what was there.
    bool link_at(const std::string& path, std::string& error) const;
    int fd() const { return master_; }
    const std::string& slave_path() const { return slave_; }

private:
    int master_ = -1;
    std::string slave_;
};

// The controller's socket: bound to 127.0.0.1:5555, sends to 127.0.0.1:8888. Non-blocking, with a
// receive buffer as large as the kernel allows, so that a loss seen here is the relay's.
class ControllerSocket {
public:
    ControllerSocket() = default;
    ~ControllerSocket();
    ControllerSocket(const ControllerSocket&) = delete;
    ControllerSocket& operator=(const ControllerSocket&) = delete;

    bool open(std::string& error);
    int fd() const { return sock_; }
    // True when the whole datagram was handed to the kernel.
    bool send(const std::uint8_t* data, std::size_t length) const;
    // Length of the next datagram, or -1 when none is waiting.
    long receive(std::uint8_t* buffer, std::size_t capacity) const;

private:
    int sock_ = -1;
};

// A relay running as a child: standard input is a pipe held open and quiet (an operator who
// types nothing), standard output and error go to /dev/null.
struct RelayProcess {
    pid_t pid = -1;
    int console = -1;  // write end of the child's standard input
};

bool start_process(const std::vector<std::string>& argv, RelayProcess& process, std::string& error);
// True while the child has not ended (reaps it if it has; `status` then holds its wait status).
bool process_running(RelayProcess& process, int& status);
// SIGTERM, then SIGKILL after `bound`; reaps the child.
void stop_process(RelayProcess& process, std::chrono::milliseconds bound);

// What the kernel counts for one process.
struct ProcessSample {
    std::int64_t cpu_ns = 0;   // user + system, from the process's CPU-time clock
    long cpu_ticks = 0;        // user + system, /proc/PID/stat, in clock ticks
    long voluntary = 0;        // voluntary_ctxt_switches: each is a sleep the process chose
    long involuntary = 0;      // nonvoluntary_ctxt_switches
    long hwm_kib = 0;          // VmHWM: peak resident set
};

bool sample_process(pid_t pid, ProcessSample& sample);
long clock_ticks_per_second();

// The drops column of /proc/net/udp for the socket bound to 127.0.0.1:`port` (0 if there is
// none): datagrams the kernel threw away because that socket's receive buffer was full.
unsigned long udp_socket_drops(std::uint16_t port);

// The machine-wide Udp counters of /proc/net/snmp.
struct UdpTotals {
    unsigned long in_errors = 0;
    unsigned long rcvbuf_errors = 0;
};
UdpTotals udp_totals();

}  // namespace bench
