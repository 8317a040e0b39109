#pragma once

// What the kernel counts about a relay under measurement and about the UDP sockets around it. The
// parties themselves (the pty as the device, the controller's socket, the relay as a child) are
// the end-to-end tests' own, from tests/support/rig.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "rig.h"

namespace bench {

using rig::Clock;
using rig::wait_until;

double micros(Clock::duration d);

// What the kernel counts for one process.
struct ProcessSample {
    std::int64_t cpu_ns = 0;   // user + system, from the process's CPU-time clock
    long cpu_ticks = 0;        // user + system, /proc/PID/stat, in clock ticks
    long voluntary = 0;        // voluntary_ctxt_switches: each is a sleep the process chose
    long involuntary = 0;      // nonvoluntary_ctxt_switches
    long hwm_kib = 0;          // VmHWM: peak resident set
};

bool sample_process(pid_t pid, ProcessSample& sample);

// /proc/PID/io. The kernel counts in syscr and syscw the calls of the read and write families
// (read, write, readv, writev, pread, pwrite, sendfile...), not poll, recvfrom or sendto.
struct IoSample {
    long rchar = 0;  // bytes the process read
    long wchar = 0;  // bytes it wrote
    long syscr = 0;
    long syscw = 0;
};

bool sample_io(pid_t pid, IoSample& sample);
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
