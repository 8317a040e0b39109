#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "ports_lock.h"
#include "proc_counters.h"
#include "rig.h"

#ifndef E2E_NATIVE_BRIDGE
#error "E2E_NATIVE_BRIDGE must name the bridge of the native build"
#endif
#ifndef E2E_NATIVE_DEVICE
#error "E2E_NATIVE_DEVICE must name where the tests link the device for that bridge to open"
#endif
#ifndef E2E_NATIVE_BUILT_IN_PORT
#error "E2E_NATIVE_BUILT_IN_PORT must name the port that bridge opens when told none"
#endif

namespace e2e {

namespace {

using rig::Clock;
using rig::remaining_ms;

std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

Launch make_launch()
{
    Launch l;
    l.wine = env_or("COMBRIDGE_E2E_MODE", "native") == "wine";
    if (l.wine) {
        l.bridge = env_or("COMBRIDGE_E2E_BRIDGE", "combridge.exe");
        const char* home = std::getenv("HOME");
        l.device_link = env_or("WINEPREFIX", std::string(home != nullptr ? home : "") + "/.wine") + "/dosdevices/com5";
        l.port_name = "COM5";
        l.built_in_port = "COM5";
        l.patience = Millis(20000);
        l.console_commands = false;
    } else {
        l.bridge = env_or("COMBRIDGE_E2E_BRIDGE", E2E_NATIVE_BRIDGE);
        l.device_link = E2E_NATIVE_DEVICE;
        l.port_name = E2E_NATIVE_DEVICE;
        l.built_in_port = E2E_NATIVE_BUILT_IN_PORT;
    }
    return l;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool udp_port_free(std::uint16_t port)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    const sockaddr_in local = loopback_address(port);
    const bool bound = bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    close(sock);
    return bound;
}

bool wait_port_free(std::uint16_t port, Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    while (!udp_port_free(port)) {
        if (remaining_ms(deadline) == 0) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

// Runs a program to its end within `bound`, ended by its pid if it overruns.
void run_bounded(const char* program, const char* argument, Millis bound)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp(program, program, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (remaining_ms(deadline) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        usleep(10000);
    }
}

}  // namespace

// Wine keeps a socket in its server process, which now and then goes on holding it after the
// program that made it has ended, until the server itself ends. Real Windows closes a process's
// sockets with the process; here the server is restarted so that the next bridge can bind.
void release_bridge_port_under_wine()
{
    const std::uint16_t port = CONTROLLER_LISTEN_PORT;
    if (wait_port_free(port, Millis(2000))) {
        return;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s: 127.0.0.1:%u still held by %s after the bridge ended; restarting wine's server\n",
                 test != nullptr ? test->name() : "", static_cast<unsigned>(port), udp_port_holders(port).c_str());
    restart_wine_server();
    if (!wait_port_free(port, Millis(5000))) {
        ADD_FAILURE() << "127.0.0.1:" << port << " still held by " << udp_port_holders(port);
    }
}

namespace {

void write_all(int fd, const void* data, std::size_t length)
{
    std::string error;
    if (!rig::write_all(fd, data, length, Millis(2000), error)) {
        ADD_FAILURE() << error;
    }
}

}  // namespace

namespace {

// Every scenario uses the fixed ports: they are held for the whole run of the program.
class PortsHeld : public ::testing::Environment {
public:
    void SetUp() override
    {
        holding_ = std::make_unique<ports_lock::Holding>(std::chrono::seconds(900));
        ASSERT_TRUE(holding_->held()) << holding_->why();
    }
    void TearDown() override { holding_.reset(); }

private:
    std::unique_ptr<ports_lock::Holding> holding_;
};

::testing::Environment* const ports_held = ::testing::AddGlobalTestEnvironment(new PortsHeld);

}  // namespace

void restart_wine_server()
{
    run_bounded("wineserver", "-k", Millis(30000));
    run_bounded("wineserver", "-p", Millis(30000));
}

std::string udp_port_holders(std::uint16_t port)
{
    const std::vector<std::string> row = proc::udp_socket_row(port);
    const std::string inode = row.size() > 9 ? row[9] : std::string();
    if (inode.empty()) {
        return "nobody";
    }
    const std::string wanted = "socket:[" + inode + "]";
    std::string holders;
    DIR* processes = opendir("/proc");
    for (const dirent* entry = processes ? readdir(processes) : nullptr; entry != nullptr;
         entry = readdir(processes)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        bool holds = false;
        for (const dirent* fd = fds ? readdir(fds) : nullptr; fd != nullptr && !holds; fd = readdir(fds)) {
            char target[64] = {};
            const std::string path = fd_dir + "/" + fd->d_name;
            holds = readlink(path.c_str(), target, sizeof target - 1) > 0 && wanted == target;
        }
        if (fds != nullptr) {
            closedir(fds);
        }
        if (holds) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            holders.append(holders.empty() ? "" : " ").append(name).append("[").append(pid).append("]");
        }
    }
    if (processes != nullptr) {
        closedir(processes);
    }
    return holders.empty() ? "an unknown process" : holders;
}


const Launch& launch()
{
    static const Launch l = make_launch();
    return l;
}

Bytes datagram(const Bytes& content)
{
    Bytes out(content.size() + 1);
    (void)build_datagram(content.data(), content.size(), out.data());
    return out;
}

Device::Device()
{
    std::string error;
    if (!pty_.open(error)) {
        ADD_FAILURE() << error;
    }
}

void Device::link_at(const std::string& path) const
{
    std::string error;
    if (!pty_.link_at(path, error)) {
        ADD_FAILURE() << error;
    }
}

void Device::write(const Bytes& bytes) const
{
    write_all(pty_.fd(), bytes.data(), bytes.size());
}

Bytes Device::read(std::size_t count, Millis bound) const
{
    Bytes got;
    const Clock::time_point deadline = Clock::now() + bound;
    while (got.size() < count) {
        std::uint8_t chunk[4096];
        const std::size_t n = pty_.read(chunk, std::min(sizeof chunk, count - got.size()), deadline);
        got.insert(got.end(), chunk, chunk + n);
        if (Clock::now() >= deadline) {
            break;
        }
    }
    return got;
}

Bytes Device::drain(Millis bound) const
{
    return read(SIZE_MAX, bound);
}

void Device::hang_up()
{
    pty_.hang_up();
}

termios Device::line_settings() const
{
    termios tio{};
    if (tcgetattr(pty_.fd(), &tio) != 0) {
        ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    }
    return tio;
}

void Device::set_line_settings(const termios& tio) const
{
    if (tcsetattr(pty_.fd(), TCSANOW, &tio) != 0) {
        ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
    }
}

bool Device::exclusive() const
{
    // Root opens an exclusive terminal all the same; anyone else is refused with EBUSY.
    const int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY;
    }
    int held = 0;
    const bool asked = ioctl(fd, TIOCGEXCL, &held) == 0;
    close(fd);
    if (!asked) {
        ADD_FAILURE() << "TIOCGEXCL: " << std::strerror(errno);
    }
    return held != 0;
}

long Device::waiting_for_bridge() const
{
    // The line discipline's input queue of the slave: what a read of the slave would return now.
    // Bytes still on their way from the master side are not in it yet.
    const int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int waiting = 0;
    const bool asked = ioctl(fd, TIOCINQ, &waiting) == 0;
    close(fd);
    return asked ? waiting : -1;
}

Controller::Controller()
{
    std::string error;
    if (!sock_.open({}, error)) {
        ADD_FAILURE() << error;
    }
}

void Controller::send(const Bytes& datagram) const
{
    EXPECT_TRUE(sock_.send(datagram.data(), datagram.size())) << std::strerror(errno);
}

std::optional<Bytes> Controller::receive(Millis bound) const
{
    std::uint8_t buffer[2048];
    const long n = sock_.receive_until(buffer, sizeof buffer, Clock::now() + bound);
    if (n < 0) {
        return std::nullopt;
    }
    return Bytes(buffer, buffer + std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer));
}

Bridge::Bridge(Console console, const std::string& controlling_terminal, const std::vector<std::string>& arguments,
               const std::string& port, const std::vector<std::string>& wrap,
               const std::vector<std::string>& environment)
{
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int terminal_slave = -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const bool output_on_terminal = console == Console::TERMINAL_FOR_BOTH;
    const bool terminal =
        console == Console::TERMINAL || console == Console::BACKGROUND_TERMINAL || output_on_terminal;
    if (terminal) {
        if (openpty(&terminal_, &terminal_slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        if (output_on_terminal) {
            // What is read is what was printed: no echo, no "\r" before each "\n". IXON stays.
            termios tio{};
            tcgetattr(terminal_slave, &tio);
            tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(terminal_slave, TCSANOW, &tio);
        }
    } else if (pipe2(in_pipe, O_CLOEXEC | (console == Console::NONBLOCKING_PIPE ? O_NONBLOCK : 0)) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const Launch& l = launch();
    const int console_fd = terminal ? terminal_slave : in_pipe[0];
    const int output_fd = output_on_terminal ? console_fd : out_pipe[1];
    // Built before the fork: the child only execs.
    std::vector<std::string> words = rig::bridge_command(wrap, l.wine, l.bridge, arguments, port);
    const std::vector<char*> argv = rig::exec_arguments(words);
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        variables.emplace_back(*v);
    }
    struct stat output_status {};
    fstat(output_fd, &output_status);
    const std::string output_id =
        std::to_string(output_status.st_dev) + ":" + std::to_string(output_status.st_ino);
    for (std::string variable : environment) {
        for (std::size_t at = variable.find(OUTPUT_STREAM_ID); at != std::string::npos;
             at = variable.find(OUTPUT_STREAM_ID)) {
            variable.replace(at, std::strlen(OUTPUT_STREAM_ID), output_id);
        }
        variables.push_back(variable);
    }
    std::vector<char*> envp = rig::exec_arguments(variables);
    const auto exec_bridge = [&]() {
        environ = envp.data();
        rig::exec_child(argv.data(), console_fd, output_fd, out_pipe[1]);
    };
    if (console == Console::BACKGROUND_TERMINAL) {
        start_in_background(terminal_slave, exec_bridge);
    } else if (controlling_terminal.empty()) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            exec_bridge();
        }
        waited_ = pid_;
    } else {
        start_orphaned(controlling_terminal, exec_bridge);
        waited_ = pid_;
    }
    close(out_pipe[1]);
    output_ = out_pipe[0];
    if (output_on_terminal) {
        // Only what goes to standard error still comes through the pipe; none of it is read.
        close(out_pipe[0]);
        output_ = fcntl(terminal_, F_DUPFD_CLOEXEC, 0);
    }
    set_nonblocking(output_);
    if (terminal) {
        close(terminal_slave);
    } else {
        close(in_pipe[0]);
        input_ = in_pipe[1];
    }
}

template <typename Exec>
void Bridge::start_orphaned(const std::string& controlling_terminal, const Exec& exec_bridge)
{
    // The bridge's group is orphaned once its parent is in another session: a middle process
    // starts it and ends, and the bridge passes to this test, which takes in orphans. The
    // session's leader stays, so that the terminal stays the session's controlling terminal.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pid_pipe[2] = {-1, -1};
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    leader_ = fork();
    if (leader_ == 0) {
        setsid();
        // The first terminal a session leader opens becomes its controlling terminal.
        if (open(controlling_terminal.c_str(), O_RDWR) < 0) {
            _exit(127);
        }
        const pid_t middle = fork();
        if (middle < 0) {
            _exit(127);
        }
        if (middle == 0) {
            const pid_t parent = getpid();
            const pid_t bridge = fork();
            if (bridge == 0) {
                setpgid(0, 0);
                for (int i = 0; i < 500 && getppid() == parent; ++i) {
                    usleep(10000);
                }
                exec_bridge();
            }
            (void)!write(pid_pipe[1], &bridge, sizeof bridge);
            _exit(0);
        }
        waitpid(middle, nullptr, 0);
        for (;;) {
            pause();
        }
    }
    close(pid_pipe[1]);
    pid_t bridge = -1;
    if (leader_ < 0 || read(pid_pipe[0], &bridge, sizeof bridge) != static_cast<ssize_t>(sizeof bridge)) {
        ADD_FAILURE() << "could not start the bridge in an orphaned process group";
        bridge = -1;
    }
    close(pid_pipe[0]);
    pid_ = bridge;
}

namespace {

// The session leader of a BACKGROUND_TERMINAL: its terminal and the bridge's group, for the
// signal that hands that group the foreground.
int leader_terminal = -1;
pid_t background_group = -1;

void hand_over_foreground(int)
{
    (void)tcsetpgrp(leader_terminal, background_group);
}

}  // namespace

template <typename Exec>
void Bridge::start_in_background(int terminal, const Exec& exec_bridge)
{
    // A session whose leader has the terminal as its controlling terminal and its own group in
    // the foreground; the bridge, the leader's child, in a group of its own. The group is not
    // orphaned (its parent is in the same session), so a read of the terminal would stop it
    // with SIGTTIN. The leader waits for the bridge and ends with its exit status; SIGUSR1
    // makes it hand the bridge's group the foreground.
    int pid_pipe[2] = {-1, -1};
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    leader_ = fork();
    if (leader_ == 0) {
        setsid();
        if (ioctl(terminal, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        leader_terminal = terminal;
        const pid_t bridge = fork();
        if (bridge == 0) {
            setpgid(0, 0);
            exec_bridge();
        }
        setpgid(bridge, bridge);  // either of the two may run first
        background_group = bridge;
        signal(SIGUSR1, hand_over_foreground);
        (void)!write(pid_pipe[1], &bridge, sizeof bridge);
        int status = 0;
        while (waitpid(bridge, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(pid_pipe[1]);
    pid_t bridge = -1;
    if (leader_ < 0 || read(pid_pipe[0], &bridge, sizeof bridge) != static_cast<ssize_t>(sizeof bridge)) {
        ADD_FAILURE() << "could not start the bridge in the background of a session";
        bridge = -1;
    }
    close(pid_pipe[0]);
    pid_ = bridge;
    waited_ = leader_;
    leader_ = -1;  // ends with the bridge, and is reaped as waited_
}

void Bridge::bring_to_foreground() const
{
    if (waited_ != pid_) {
        kill(waited_, SIGUSR1);
    }
}

bool Bridge::stopped() const
{
    return proc::state(pid_) == 'T';
}

Bridge::~Bridge()
{
    stop();
    // Only a bridge that bound the port can leave it held.
    if (pid_ > 0 && launch().wine && output().find("UDP socket binded") != std::string::npos) {
        release_bridge_port_under_wine();
    }
    if (input_ >= 0) {
        close(input_);
    }
    if (output_ >= 0) {
        close(output_);
    }
    if (terminal_ >= 0) {
        close(terminal_);
    }
}

void Bridge::type(const std::string& text) const
{
    if (terminal_ >= 0) {
        // At a terminal the Enter key sends a carriage return: the terminal's line discipline
        // turns it into "\n", and wine's console takes it as the end of a line.
        std::string keys = text;
        std::replace(keys.begin(), keys.end(), '\n', '\r');
        write_all(terminal_, keys.data(), keys.size());
        return;
    }
    write_all(input_, text.data(), text.size());
}

void Bridge::close_console()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

void Bridge::close_output()
{
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

void Bridge::pump(Millis bound)
{
    if (output_ < 0 || output_held_) {
        // Nothing (more) is to be read: wait out (a slice of) the bound, so that waits do not
        // spin.
        usleep(static_cast<useconds_t>(std::min<long>(bound.count(), 10) * 1000));
        return;
    }
    pollfd pfd{output_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(bound.count())) <= 0) {
        return;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        if (!launch().wine) {
            printed_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // The Windows build ends every line in "\r\n" (seen as it stands in OutputLineEnds):
        // each reads as "\n" here, so that one table of texts serves both builds.
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n' && !printed_.empty() && printed_.back() == '\r') {
                printed_.pop_back();
            }
            printed_ += chunk[i];
        }
    }
}

bool Bridge::wait_for_raw_terminal(Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        termios tio{};
        if (terminal_ >= 0 && tcgetattr(terminal_, &tio) == 0 && (tio.c_lflag & ICANON) == 0) {
            return true;
        }
        if (remaining_ms(deadline) == 0) {
            return false;
        }
        pump(Millis(5));
    }
}

bool Bridge::wait_for(const std::string& text, Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        if (printed_.find(text) != std::string::npos) {
            return true;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return false;
        }
        pump(Millis(std::min(left, 50)));
    }
}

bool Bridge::wait_for_after(const std::string& text, const std::string& then, Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        const std::size_t at = printed_.find(text);
        if (at != std::string::npos && printed_.find(then, at + text.size()) != std::string::npos) {
            return true;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return false;
        }
        pump(Millis(std::min(left, 50)));
    }
}

bool Bridge::wait_for_count(const std::string& text, std::size_t count, Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        std::size_t seen = 0;
        for (std::size_t at = printed_.find(text); at != std::string::npos; at = printed_.find(text, at + 1)) {
            ++seen;
        }
        if (seen >= count) {
            return true;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return false;
        }
        pump(Millis(std::min(left, 50)));
    }
}

const std::string& Bridge::output()
{
    pump(Millis(0));
    return printed_;
}

std::optional<int> Bridge::wait_exit(Millis bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    while (!status_ && waited_ > 0) {
        int status = 0;
        if (rig::reaped(waited_, status)) {
            status_ = rig::exit_code(status);
            break;
        }
        pump(Millis(0));
        if (remaining_ms(deadline) == 0) {
            break;
        }
        usleep(5000);
    }
    pump(Millis(0));
    return status_;
}

void Bridge::stop()
{
    if (pid_ > 0 && !status_) {
        rig::ask_to_end(pid_);
        if (!wait_exit(Millis(3000))) {
            kill(pid_, SIGKILL);
            (void)wait_exit(Millis(3000));
        }
    }
    if (leader_ > 0) {
        kill(leader_, SIGKILL);
        waitpid(leader_, nullptr, 0);
        leader_ = -1;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

std::string own_crlf()
{
    return launch().wine ? "\n" : "\r\n";
}

std::string startup_text()
{
    return startup_text(launch().port_name);
}

std::string startup_text(const std::string& port_name)
{
    return "UDP socket binded\n\nBaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\nSerial port " +
           port_name + " successfully reconfigured.\n\n";
}

Millis cpu_time(pid_t pid)
{
    const long ticks = proc::cpu_ticks(pid);
    return Millis(ticks < 0 ? 0 : ticks * 1000 / sysconf(_SC_CLK_TCK));
}

void Rig::start(Console console, const std::vector<std::string>& arguments, bool with_controller)
{
    device = std::make_unique<Device>();
    device->link_at(launch().device_link);
    if (with_controller) {
        controller = std::make_unique<Controller>();
    }
    bridge = std::make_unique<Bridge>(console, std::string(), arguments);
    if (launch().wine && !bridge->wait_for(startup_text(), launch().patience) && bridge->output().empty()) {
        // Now and then wine starts a program and never runs it (no output, no socket); a bridge
        // that fails prints why, and is not started again.
        std::fprintf(stderr, "%s: the bridge printed nothing under wine; restarting wine's server and the bridge\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        bridge.reset();
        restart_wine_server();
        bridge = std::make_unique<Bridge>(console, std::string(), arguments);
    }
    ASSERT_TRUE(bridge->wait_for(startup_text(), launch().patience))
        << bridge->output() << "(127.0.0.1:8888 is held by " << udp_port_holders(CONTROLLER_LISTEN_PORT) << ")";
}

void Rig::controller_read() const
{
    controller->send({0xDF, 0x01, 0x00, 0x00});
    ASSERT_EQ(hex(device->read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
}

void Rig::read_round_trip() const
{
    e2e::read_round_trip(*device, *controller);
}

void read_round_trip(const Device& device, const Controller& controller)
{
    controller.send({0xDF, 0x01, 0x00, 0x00});
    ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device.write({0x07});
    const auto reply = controller.receive(launch().patience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex({0x13, 0x07}));
}

namespace {

// Whether the queue of the bridge's socket turns empty (or, with `empty` false, holds a
// datagram) within `bound`. The kernel shows the queue's bytes in /proc/net/udp, whichever
// process holds the socket: the bridge, or wine on the Windows build's behalf.
bool socket_queue_turns(bool empty, Millis bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::vector<std::string> row = proc::udp_socket_row(CONTROLLER_LISTEN_PORT);
        if (row.size() > 4 && (row[4].substr(row[4].find(':') + 1) == "00000000") == empty) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(1000);
    }
}

}  // namespace

bool socket_queue_empty(Millis bound)
{
    return socket_queue_turns(true, bound);
}

bool socket_queue_holds_some(Millis bound)
{
    return socket_queue_turns(false, bound);
}

}  // namespace e2e
