// combridge --list, the real program on this machine: whatever ports the machine has, every line
// keeps the documented layout, and a pseudo-terminal named on the command line is listed as one.
// The listing binds and opens nothing, so these tests need neither the UDP ports nor their lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef LIST_BRIDGE
#error "LIST_BRIDGE must name the bridge under test"
#endif

namespace {

// A listing reads a few hundred files at most; far longer is a program that hangs.
constexpr std::chrono::seconds RUN_BOUND{20};

struct BridgeRun {
    int exit_code = -1;  // -1: ended by a signal, or killed at the bound
    std::string out;
    std::string err;
};

// Runs the bridge with `arguments`, standard input closed, its output gathered until it ends or
// the bound passes (then it is killed by its pid).
BridgeRun run_bridge(const std::vector<std::string>& arguments)
{
    BridgeRun run;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    std::vector<std::string> words = {LIST_BRIDGE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + RUN_BOUND;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the bridge did not end within " << RUN_BOUND.count() << " s";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::vector<std::string>> lines_of(const std::string& out)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
        lines.push_back(fields);
    }
    return lines;
}

// Eight fields, none empty (an unknown is "-"), the USB id as vvvv:pppp.
void expect_layout(const BridgeRun& run)
{
    EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << run.out;
    for (const std::vector<std::string>& fields : lines_of(run.out)) {
        ASSERT_EQ(fields.size(), 8U) << run.out;
        for (const std::string& field : fields) {
            EXPECT_FALSE(field.empty()) << run.out;
        }
        EXPECT_TRUE(fields[1] == "-" || (fields[1].size() == 9 && fields[1][4] == ':')) << fields[1];
    }
}

// A pseudo-terminal, as a device's stand-in is; its main side is held for the test's length.
struct Pty {
    int main_fd = -1;
    std::string path;
    Pty()
    {
        main_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (main_fd >= 0 && ::grantpt(main_fd) == 0 && ::unlockpt(main_fd) == 0) {
            path = ::ptsname(main_fd);
        }
    }
    ~Pty()
    {
        if (main_fd >= 0) {
            ::close(main_fd);
        }
    }
};

// The machine's own ports, whatever they are; with UDP ports given that another socket holds,
// which a bridge that bound anything could not have.
TEST(List, MachinePortsKeepTheLayout)
{
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const BridgeRun run = run_bridge({"--list", "--listen-port", port, "--reply-port", port});
    ::close(held);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_layout(run);
}

// A pseudo-terminal named, directly or through a link, is listed by its own path as a pty, once;
// the bridge has not opened it (an open would have set its line raw).
TEST(List, NamedPseudoTerminal)
{
    const Pty pty;
    ASSERT_FALSE(pty.path.empty());
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.main_fd, &before), 0);

    const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                       ("combridge-list-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.path, link);
    for (const std::string& named : {pty.path, link.string()}) {
        const BridgeRun run = run_bridge({"--list", named});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        expect_layout(run);
        int found = 0;
        for (const std::vector<std::string>& fields : lines_of(run.out)) {
            if (fields[0] == pty.path) {
                ++found;
                EXPECT_EQ(fields[5], "pty") << named;
                EXPECT_EQ(fields[7], "-") << named;
            }
        }
        EXPECT_EQ(found, 1) << named << "\n" << run.out;
    }
    std::filesystem::remove(link);

    termios after{};
    ASSERT_EQ(::tcgetattr(pty.main_fd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// A pseudo-terminal another program has locked, as serial programs lock their port: by flock, by
// a record lock, or by a UUCP lock file in /var/lock that names it; listed as held by that
// program (this test), as the bridge takes it to be held.
TEST(List, ALockedPortShowsWhoHoldsIt)
{
    enum class Lock { FLOCK, RECORD, UUCP_FILE };
    struct Case {
        const char* name;
        Lock lock;
    };
    for (const Case& c : {Case{"flock", Lock::FLOCK}, Case{"record lock", Lock::RECORD},
                          Case{"UUCP lock file", Lock::UUCP_FILE}}) {
        const Pty pty;
        ASSERT_FALSE(pty.path.empty());
        const int held = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string lock_file = "/var/lock/LCK.." + pty.path.substr(pty.path.rfind('/') + 1);
        switch (c.lock) {
        case Lock::FLOCK:
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            break;
        case Lock::RECORD: {
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(held, F_SETLK, &whole), 0);
            break;
        }
        case Lock::UUCP_FILE: {
            const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                ::close(held);
                GTEST_SKIP() << "cannot make " << lock_file;
            }
            const std::string pid = std::to_string(::getpid());
            const std::string text = std::string(10 - pid.size(), ' ') + pid + "\n";
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
            break;
        }
        }
        const BridgeRun run = run_bridge({"--list", pty.path});
        ::close(held);
        if (c.lock == Lock::UUCP_FILE) {
            ::unlink(lock_file.c_str());
        }
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        expect_layout(run);
        const std::vector<std::vector<std::string>> lines = lines_of(run.out);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back()[0], pty.path) << c.name;
        EXPECT_EQ(lines.back()[7], "pid " + std::to_string(::getpid())) << c.name << "\n" << run.out;
    }
}

// A name with nothing behind it: the machine's ports still listed, then said on standard error,
// with the set-up failure's code.
TEST(List, NamedPortMissing)
{
    // A device's identity that no port of the machine is (no USB device has vendor id 0000).
    for (const std::string& named : {std::string("/dev/combridge-no-such-port"), std::string("usb:0000:0001")}) {
        const BridgeRun run = run_bridge({"--list", named});
        EXPECT_EQ(run.exit_code, 1) << named;
        EXPECT_EQ(run.err, "combridge: no port at '" + named + "'\n");
        expect_layout(run);
    }
}

}  // namespace
