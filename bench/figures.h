#pragma once

// What one relay's run measures, in one record that the scenarios fill (scenarios.cpp) and the
// tables read (tables.cpp), with the rates both of them count in.

#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

// 115200 bits per second, 8N1: ten bits a byte.
inline constexpr double LINE_RATE = 11520.0;

// What a turn costs against how much is ready: printed bytes handed to the pty in runs of these
// sizes, each run's last byte an alert, whose datagram shows the run was taken.
inline constexpr std::size_t TURN_RUNS[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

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
    // Under wine: wine's server over the same run, which every call on a handle goes through, and
    // the two together (NaN on Linux).
    double duplex_server_cpu_pct = std::nan("");
    double duplex_total_cpu_pct = std::nan("");
    // 1000 sets a second beside alerts at the line rate: the relay's CPU, wine's server's (NaN on
    // Linux), both, and what was lost each way.
    double steady_cpu_pct = 0;
    double steady_server_cpu_pct = std::nan("");
    double steady_total_cpu_pct = std::nan("");
    double steady_d2c_lost = 0;
    double steady_c2d_lost = 0;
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

}  // namespace bench
