#pragma once

// The real bridge, started as a child process: a pseudo-terminal plays the device, UDP sockets on
// 127.0.0.1 play the controller, a pipe (or a terminal) plays the operator.
//
// The program to run comes from the environment, so that one table of scenarios runs against
// both builds:
//   COMBRIDGE_E2E_MODE    native (default) or wine
//   COMBRIDGE_E2E_BRIDGE  the executable (default: the Linux build's combridge)
//   WINEPREFIX            in wine mode: the prefix whose dosdevices/com5 is linked to the device
// The bridge is told its device port on the command line (native: a path in the build tree;
// wine: COM5), save where a scenario is about the command line itself.
// Every wait is bounded; every child is ended by its own pid.

#include <netinet/in.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/loopback_address.h"
#include "hex.h"
#include "rig.h"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

struct Launch {
    bool wine = false;
    std::string bridge;       // executable
    std::string device_link;  // where the device's pty slave is linked for the bridge to open
    std::string port_name;    // PORT on the bridge's command line, and so in its start-up text
    // The port the bridge opens when the command line names none: DEVICE_PORT_NAME of the native
    // build; under wine COM5, the Windows build's as scripts/test-steps/30-windows configures it.
    std::string built_in_port;
    Millis patience{10000};   // how long to wait for anything to happen
    bool console_commands = true;  // false where the platform gives a pipe no console
};

// The launch that the environment asks for.
const Launch& launch();

// Checksummed datagram: content placed after the checksum byte.
Bytes datagram(const Bytes& content);

// A pseudo-terminal whose master side is the device.
class Device {
public:
    Device();

    const std::string& slave_path() const { return pty_.slave_path(); }
    // Links the slave at `path` (replacing what is there).
    void link_at(const std::string& path) const;
    void write(const Bytes& bytes) const;
    // Exactly `count` bytes, or what came within `bound`.
    Bytes read(std::size_t count, Millis bound) const;
    // Whatever arrives within `bound`.
    Bytes drain(Millis bound) const;
    // Hangs up the line: closes the master side.
    void hang_up();
    // The line's settings as the slave side has them (termios requests on the master act there).
    termios line_settings() const;
    void set_line_settings(const termios& tio) const;
    // Whether the slave side is held for one opener only (TIOCEXCL).
    bool exclusive() const;
    // How many of the bytes written here wait on the slave side for the bridge to read them, or
    // -1 when the slave cannot be asked (it is held exclusive and this process is not root).
    long waiting_for_bridge() const;

private:
    rig::Pty pty_;
};

// A controller on 127.0.0.1:5555 that sends to the bridge on 8888.
class Controller {
public:
    Controller();

    void send(const Bytes& datagram) const;
    std::optional<Bytes> receive(Millis bound) const;

private:
    rig::ControllerSocket sock_;
};

enum class Console {
    PIPE,      // standard input is a pipe the test writes to
    NONBLOCKING_PIPE,  // the same, left non-blocking by whoever started the bridge
    TERMINAL,  // standard input is a terminal (a second pty) the test types into
    // The same terminal as the controlling terminal of the bridge's session, with the bridge in
    // the background: as after `combridge &` at a shell, whose own group has the foreground.
    BACKGROUND_TERMINAL,
    // Standard input and output both the terminal, as at an interactive shell: the test types
    // into it and reads what is printed from it. It neither echoes nor turns "\n" into "\r\n",
    // so that what is read is what was printed; Ctrl-S and Ctrl-Q stop and start it.
    TERMINAL_FOR_BOTH,
};

// In an entry of a bridge's `environment`, stands for the device and inode of the bridge's
// standard output, as a service manager names the journal's stream it connects ("DEV:INO").
inline constexpr char OUTPUT_STREAM_ID[] = "{output}";

// The bridge process.
class Bridge {
public:
    // With a `controlling_terminal`, the bridge runs in a process group of its own that no
    // shell controls any more (an orphaned background group) in a session whose controlling
    // terminal that is: the terminal then refuses the group new settings (EIO).
    // `arguments` follow the program's name on its command line, then `port` as its PORT (by
    // default the launch's port_name; empty: none, so that the bridge opens its built-in one).
    // `wrap` goes before the program's name: a program that sets up the bridge's surroundings
    // and then execs it, keeping its pid. `environment` ("NAME=VALUE" each) is added to this
    // process's for the bridge.
    explicit Bridge(Console console = Console::PIPE, const std::string& controlling_terminal = {},
                    const std::vector<std::string>& arguments = {}, const std::string& port = launch().port_name,
                    const std::vector<std::string>& wrap = {}, const std::vector<std::string>& environment = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    pid_t pid() const { return pid_; }
    // Types text at the console.
    void type(const std::string& text) const;
    // Ends standard input.
    void close_console();
    // Stops reading what the bridge prints: its output becomes a pipe with no reader.
    void close_output();
    // While held, nothing the bridge prints is read, not even by the waits that read it
    // otherwise (wait_exit): the pipe fills and stays full, as behind a reader that hangs.
    void hold_output(bool held) { output_held_ = held; }
    // On a BACKGROUND_TERMINAL: gives the bridge's group the terminal's foreground, as `fg` does.
    void bring_to_foreground() const;
    // True while the bridge is stopped by a signal (SIGTTIN, SIGSTOP).
    bool stopped() const;
    // True once the program has taken its terminal over (line editing off) within `bound`, as
    // wine's console does a moment after the program starts; what is typed before that is
    // edited by the terminal instead.
    bool wait_for_raw_terminal(Millis bound);
    // True once `text` has appeared in the output within `bound`.
    bool wait_for(const std::string& text, Millis bound);
    // True once `text` has appeared, and `then` after it, within `bound`.
    bool wait_for_after(const std::string& text, const std::string& then, Millis bound);
    // True once `text` has appeared `count` times in the output within `bound`.
    bool wait_for_count(const std::string& text, std::size_t count, Millis bound);
    // Everything printed so far (reads what is waiting first). Under wine each "\r\n" reads
    // as "\n": the Windows build ends every line so, and the texts are those of both builds.
    const std::string& output();
    // The exit code, if the bridge ended within `bound`.
    std::optional<int> wait_exit(Millis bound);
    // Ends the bridge (if it still runs) and reaps it.
    void stop();

private:
    void pump(Millis bound);
    template <typename Exec>
    void start_orphaned(const std::string& controlling_terminal, const Exec& exec_bridge);
    template <typename Exec>
    void start_in_background(int terminal, const Exec& exec_bridge);

    pid_t pid_ = -1;
    pid_t leader_ = -1;  // the session leader that holds the controlling terminal, if any
    // Whose exit status is the bridge's: the bridge itself, or the session leader that is its
    // parent and ends as it ends (BACKGROUND_TERMINAL).
    pid_t waited_ = -1;
    int input_ = -1;
    int output_ = -1;
    int terminal_ = -1;
    bool output_held_ = false;
    std::string printed_;
    std::optional<int> status_;
};

// The set-up of most scenarios: the device linked where the bridge opens it, a controller, and
// the bridge, started and seen to have printed its start-up text. Its parts end in the reverse
// order: the bridge first.
struct Rig {
    // Starts it all. Under wine, a bridge that printed nothing at all is started once more on a
    // fresh wine server. `with_controller` false leaves the reply port free (5555) for the
    // scenario to fill.
    void start(Console console = Console::PIPE, const std::vector<std::string>& arguments = {},
               bool with_controller = true);
    // A controller read of target L, parameter A, as the device sees it arrive.
    void controller_read() const;
    // That read, answered by the device and the answer seen at the controller.
    void read_round_trip() const;

    std::unique_ptr<Device> device;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<Bridge> bridge;
};

// A controller read of target L, parameter A, through `device` and `controller`: the frame seen
// at the device, its answer 7 at the controller as a checksummed reply.
void read_round_trip(const Device& device, const Controller& controller);

// Whether the bridge has taken in every datagram sent to it (its socket's queue at
// 127.0.0.1:8888 is empty) within `bound`.
bool socket_queue_empty(Millis bound);
// Whether a datagram waits in the bridge's socket's queue within `bound`.
bool socket_queue_holds_some(Millis bound);

// Ends wine's server, and every program it runs, and starts a fresh one (for WINEPREFIX).
void restart_wine_server();

// Under wine, after a bridge that bound 127.0.0.1:8888 has ended: waits for the port to be free,
// restarting wine's server where it stays held. A Bridge does so itself when it goes, where its
// output (standard output and error) said it bound the port.
void release_bridge_port_under_wine();

// Which processes hold the UDP socket bound to 127.0.0.1:`port`, as "name[pid]" words.
std::string udp_port_holders(std::uint16_t port);

// How Bridge::output shows the end of a line that a text ends in "\r\n" of its own (the
// failure of a read or a write of the port): as it stands natively, as "\n" under wine, where
// every line ends so.
std::string own_crlf();

// The start-up text of a bridge that opened its port, named `port_name` (by default the launch's,
// which every bridge started with its default `port` is told).
std::string startup_text();
std::string startup_text(const std::string& port_name);

// CPU time (user + system) the process has used so far.
Millis cpu_time(pid_t pid);

}  // namespace e2e
