#include "rig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/loopback_address.h"
#include "link/link.h"

namespace rig {

namespace {

// A receive buffer that holds every datagram of the longest burst the benchmark provokes.
constexpr int LARGE_RECEIVE_BUFFER = 8 * 1024 * 1024;

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void pause_until(Clock::time_point deadline)
{
    (void)wait_until(nullptr, 0, deadline);
}

}  // namespace

int wait_until(pollfd* fds, nfds_t count, Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    const long long ns = left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() : 0;
    timespec timeout{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    for (;;) {
        const int ready = ppoll(fds, count, &timeout, nullptr);
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool write_all(int fd, const void* data, std::size_t length, Millis bound, std::string& error)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const Clock::time_point deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = errno_text("write failed");
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "write did not complete within " + std::to_string(bound.count()) + " ms";
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        (void)wait_until(&pfd, 1, deadline);
    }
    return true;
}

Pty::~Pty()
{
    hang_up();
}

bool Pty::open(std::string& error)
{
    int slave = -1;
    char name[128] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        master_ = -1;
        error = errno_text("openpty");
        return false;
    }
    // The bridge opens the slave itself and must not inherit the master: the line stays up only
    // as long as this side holds it, and a hang-up reaches the bridge. Holding the slave here
    // would keep the line up after a hang-up too.
    (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
    (void)fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    close(slave);
    slave_ = name;
    return true;
}

bool Pty::link_at(const std::string& path, std::string& error) const
{
    (void)unlink(path.c_str());
    if (symlink(slave_.c_str(), path.c_str()) != 0) {
        error = errno_text("symlink " + path);
        return false;
    }
    return true;
}

std::size_t Pty::read(std::uint8_t* out, std::size_t count, Clock::time_point deadline) const
{
    std::size_t got = 0;
    while (got < count) {
        pollfd pfd{master_, POLLIN, 0};
        if (wait_until(&pfd, 1, deadline) <= 0) {
            break;
        }
        const ssize_t n = ::read(master_, out + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A hang-up stays ready for poll even once the deadline has passed.
        if (Clock::now() >= deadline) {
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // EIO while no one holds the slave: the bridge has not opened it yet, or has it
            // closed, or has ended. Poll says so at once: try again a moment later.
            pause_until(std::min(deadline, Clock::now() + Millis(1)));
        }
    }
    return got;
}

void Pty::hang_up()
{
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

ControllerSocket::~ControllerSocket()
{
    if (sock_ >= 0) {
        close(sock_);
    }
}

bool ControllerSocket::open(ControllerMode mode, std::string& error)
{
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (mode.nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (sock_ < 0) {
        error = errno_text("socket");
        return false;
    }
    if (mode.large_receive_buffer) {
        const int size = LARGE_RECEIVE_BUFFER;
        // SO_RCVBUFFORCE passes net.core.rmem_max where the caller may; elsewhere SO_RCVBUF gets
        // what rmem_max allows.
        if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            (void)setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    const int on = 1;
    (void)setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = loopback_address(CONTROLLER_REPLY_PORT);
    if (bind(sock_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = errno_text("bind 127.0.0.1:5555");
        return false;
    }
    return true;
}

bool ControllerSocket::send(const std::uint8_t* data, std::size_t length) const
{
    const sockaddr_in to = loopback_address(CONTROLLER_LISTEN_PORT);
    for (;;) {
        const ssize_t sent = sendto(sock_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == length;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

long ControllerSocket::receive(std::uint8_t* buffer, std::size_t capacity) const
{
    for (;;) {
        const ssize_t got = recv(sock_, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        // ECONNREFUSED: an earlier datagram found no bridge listening yet.
        if (errno != EINTR && errno != ECONNREFUSED) {
            return -1;
        }
    }
}

long ControllerSocket::receive_until(std::uint8_t* buffer, std::size_t capacity, Clock::time_point deadline) const
{
    pollfd pfd{sock_, POLLIN, 0};
    if (wait_until(&pfd, 1, deadline) <= 0) {
        return -1;
    }
    return receive(buffer, capacity);
}

std::vector<char*> exec_arguments(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

void exec_child(char* const* argv, int input, int output, int error)
{
    (void)dup2(input, STDIN_FILENO);
    (void)dup2(output, STDOUT_FILENO);
    (void)dup2(error, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
}

std::vector<std::string> bridge_command(const std::vector<std::string>& wrap, bool wine, const std::string& program,
                                        const std::vector<std::string>& arguments, const std::string& port)
{
    std::vector<std::string> words = wrap;
    if (wine) {
        words.emplace_back("wine");
    }
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    if (!port.empty()) {
        if (port.front() == '-') {
            words.emplace_back("--");
        }
        words.push_back(port);
    }
    return words;
}

bool reaped(pid_t pid, int& wait_status)
{
    return pid > 0 && waitpid(pid, &wait_status, WNOHANG) == pid;
}

int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

void ask_to_end(pid_t pid)
{
    if (pid > 0) {
        (void)kill(pid, SIGTERM);
        (void)kill(pid, SIGCONT);
    }
}

bool start_quiet(std::vector<std::string> argv, QuietChild& child, std::string& error)
{
    int console[2] = {-1, -1};
    if (pipe2(console, O_CLOEXEC) != 0) {
        error = errno_text("pipe");
        return false;
    }
    // Built before the fork: the child only execs.
    const std::vector<char*> args = exec_arguments(argv);
    const pid_t pid = fork();
    if (pid < 0) {
        error = errno_text("fork");
        close(console[0]);
        close(console[1]);
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        exec_child(args.data(), console[0], null, null);
    }
    close(console[0]);
    child.pid = pid;
    child.console = console[1];
    return true;
}

bool running(QuietChild& child, int& wait_status)
{
    if (child.pid < 0) {
        return false;
    }
    if (reaped(child.pid, wait_status)) {
        child.pid = -1;
        return false;
    }
    return true;
}

void stop(QuietChild& child, Millis bound)
{
    if (child.pid > 0) {
        ask_to_end(child.pid);
        const Clock::time_point deadline = Clock::now() + bound;
        int status = 0;
        while (running(child, status) && Clock::now() < deadline) {
            pause_until(Clock::now() + Millis(5));
        }
        if (child.pid > 0) {
            (void)kill(child.pid, SIGKILL);
            (void)waitpid(child.pid, &status, 0);
            child.pid = -1;
        }
    }
    if (child.console >= 0) {
        close(child.console);
        child.console = -1;
    }
}

}  // namespace rig
