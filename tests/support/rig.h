#pragma once

// The peers around a running bridge, as the end-to-end tests and the benchmark both drive it: a
// pseudo-terminal whose master side plays the device, a UDP socket on 127.0.0.1:5555 that plays
// the controller, and the bridge (or another relay) as a child process. No test framework: each
// call reports its failure to the caller, who decides what it means.
//
// Every wait is bounded by a deadline on the monotonic clock; every child is ended by its pid.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rig {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Waits on `fds` until one is ready or `deadline` passes, with the clock's resolution rather than
// poll's milliseconds. Returns poll's result (0 when the deadline passed).
int wait_until(pollfd* fds, nfds_t count, Clock::time_point deadline);

// What is left of the time to `deadline`, in whole milliseconds (0 once it has passed).
int remaining_ms(Clock::time_point deadline);

// Writes all `length` bytes to `fd` (blocking or not) within `bound`. False with `error` set when
// the write failed or did not complete in time.
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t length, Millis bound, std::string& error);

// A pseudo-terminal; this side holds the master, the bridge opens the slave by its path.
class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // False with `error` set when no pty could be had. The master is non-blocking.
    [[nodiscard]] bool open(std::string& error);
    // Links the slave at `path`, replacing what was there.
    [[nodiscard]] bool link_at(const std::string& path, std::string& error) const;
    int fd() const { return master_; }
    const std::string& slave_path() const { return slave_; }
    // Reads into `out` until `count` bytes are there or `deadline` passes; returns how many came.
    std::size_t read(std::uint8_t* out, std::size_t count, Clock::time_point deadline) const;
    // Closes the master side: the line hangs up.
    void hang_up();

private:
    int master_ = -1;
    std::string slave_;
};

struct ControllerMode {
    bool nonblocking = false;
    // A receive buffer as large as the kernel allows, so that a loss seen here is the relay's.
    bool large_receive_buffer = false;
};

// The controller's socket: bound to 127.0.0.1:5555, sends to the bridge on 127.0.0.1:8888.
class ControllerSocket {
public:
    ControllerSocket() = default;
    ~ControllerSocket();
    ControllerSocket(const ControllerSocket&) = delete;
    ControllerSocket& operator=(const ControllerSocket&) = delete;

    [[nodiscard]] bool open(ControllerMode mode, std::string& error);
    int fd() const { return sock_; }
    // True when the whole datagram was handed to the kernel.
    [[nodiscard]] bool send(const std::uint8_t* data, std::size_t length) const;
    // The length of the next datagram (its whole length, though only `capacity` bytes of it are
    // kept), or -1 when none is waiting. It does not wait.
    long receive(std::uint8_t* buffer, std::size_t capacity) const;
    // The same, waiting until `deadline` for one to come.
    long receive_until(std::uint8_t* buffer, std::size_t capacity, Clock::time_point deadline) const;

private:
    int sock_ = -1;
};

// The words of a command line, as execvp takes them: pointers into `words`, ending in nullptr.
std::vector<char*> exec_arguments(std::vector<std::string>& words);

// In a forked child: `input`, `output` and `error` become its standard streams and `argv` runs in
// its place (found on PATH). Ends the child with 127 if it cannot be run.
[[noreturn]] void exec_child(char* const* argv, int input, int output, int error);

// The command line of the bridge: under `wrap` (a profiler, say), and under wine when `wine`;
// `arguments`, then `port` as the PORT the bridge opens, last, after "--" when it begins with '-'
// (it would be taken for an option otherwise). An empty `port` names none: the bridge opens its
// built-in one.
std::vector<std::string> bridge_command(const std::vector<std::string>& wrap, bool wine, const std::string& program,
                                        const std::vector<std::string>& arguments, const std::string& port);

// Whether child `pid` has ended, reaping it if it has; `wait_status` then holds its wait status.
[[nodiscard]] bool reaped(pid_t pid, int& wait_status);
// The exit code of a wait status: the program's own, or 128 plus the signal that ended it.
int exit_code(int wait_status);
// Asks child `pid` to end: SIGTERM, and SIGCONT, as a stopped child takes the SIGTERM only once
// it goes on.
void ask_to_end(pid_t pid);

// A relay running quietly as a child: standard input a pipe held open that carries nothing (an
// operator who types nothing), standard output and error /dev/null.
struct QuietChild {
    pid_t pid = -1;
    int console = -1;  // write end of the child's standard input
};

[[nodiscard]] bool start_quiet(std::vector<std::string> argv, QuietChild& child, std::string& error);
// True while the child has not ended (reaps it if it has; `wait_status` then holds its status).
bool running(QuietChild& child, int& wait_status);
// Asks it to end, then SIGKILL after `bound`; reaps the child.
void stop(QuietChild& child, Millis bound);

}  // namespace rig
